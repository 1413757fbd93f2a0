#include "httpserver/tls/certificates.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::httpserver {
namespace {

#ifndef _WIN32
// Keys and certificates are made fresh by the openssl command in a temporary directory, once
// for the whole suite; nothing here is a real secret.
class CertificatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velmora-certs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string mk = "openssl req -new -x509 -days 2 -subj /CN=velmora.test -key ";
    const char* commands[] = {
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.p8",
        "openssl rsa -in rsa.p8 -traditional -out rsa.p1",
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa2.p8",
        "openssl ecparam -name prime256v1 -genkey -out ec256.sec1",  // EC PARAMETERS first
        "openssl pkcs8 -topk8 -nocrypt -in ec256.sec1 -out ec256.p8",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec256b.p8",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-224 -out ec224.p8",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec384.p8",
        "openssl ec -in ec384.p8 -out ec384.sec1",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out ec521.p8",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out k256.p8",
        "openssl ec -in k256.p8 -out k256.sec1",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-192 -out ec192.p8",
        "openssl ec -in ec256b.p8 -param_enc explicit -out ec256x.sec1",
        "openssl ec -in ec256b.p8 -no_public -out ec256b_nopub.sec1",
        "openssl pkcs8 -topk8 -nocrypt -in ec256b_nopub.sec1 -out ec256b_nopub.p8",
        "openssl ec -in ec384.p8 -conv_form compressed -out ec384c.sec1",
        "openssl pkcs8 -topk8 -in rsa.p8 -v2 aes-128-cbc -passout pass:pw -out rsa_enc.p8",
        "openssl rsa -in rsa.p8 -traditional -aes128 -passout pass:pw -out rsa_enc.p1",
        "openssl genpkey -algorithm ED25519 -out ed.p8",
        "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.par",
        "openssl genpkey -paramfile dsa.par -out dsa.p8",
    };
    for (const char* c : commands) Run(c);
    for (const char* name :
         {"rsa", "rsa2", "ec256b", "ec224", "ec384", "ec521", "k256", "ed", "dsa"}) {
      Run(mk + name + ".p8 -out " + name + ".crt");
    }
    Run(mk + "ec256.sec1 -out ec256.crt");
    Run(mk + "ec384c.sec1 -out ec384c.crt");  // a compressed public point
    Run("openssl ecparam -name prime256v1 -out ec256.par");
    // Well-formed PEM around DER that has one byte too many.
    Run("openssl rsa -in rsa.p8 -traditional -outform DER -out rsa.der && printf '\\0' >> rsa.der");
    Run("openssl x509 -in rsa.crt -outform DER -out rsa.crt.der && printf '\\0' >> rsa.crt.der");
    for (const char* name : {"rsa.der", "rsa.crt.der"}) {
      const std::string type = name == std::string("rsa.der") ? "RSA PRIVATE KEY" : "CERTIFICATE";
      Run("(echo '-----BEGIN " + type + "-----' && base64 " + name + " && echo '-----END " + type +
          "-----') > " + name + ".pem");
    }
    // A CRL signed by the RSA key, for a certificate file that holds no certificate.
    Write("ca.cnf",
          "[ca]\ndefault_ca=c\n[c]\ndatabase=index.txt\ndefault_md=sha256\ndefault_crl_days=1\n");
    Write("index.txt", "");
    Run("openssl ca -config ca.cnf -gencrl -keyfile rsa.p8 -cert rsa.crt -out crl.pem");
  }

  static void TearDownTestSuite() {
    if (!dir_.empty()) Run("rm -rf " + dir_);
  }

  static void Run(const std::string& command) {
    const std::string line = "cd " + dir_ + " && (" + command + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }

  static std::string Path(const std::string& name) { return dir_ + "/" + name; }

  static std::string Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }

  // The error text of loading, or "" when the pair loads.
  static std::string LoadError(const std::string& cert, const std::string& key) {
    auto pair = LoadCertificatePair(cert, key);
    EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left behind";
    if (pair.ok()) {
      EXPECT_FALSE(pair->chain_der.empty());
      EXPECT_NE(pair->key, nullptr);
      return "";
    }
    return pair.error().text;
  }

  static inline std::string dir_;
};

TEST_F(CertificatesTest, LoadsEveryAcceptedKeyFormAndCurve) {
  struct Case {
    const char* cert;
    const char* key;
  };
  const Case cases[] = {
      {"rsa.crt", "rsa.p1"},        // PKCS #1, "RSA PRIVATE KEY"
      {"rsa.crt", "rsa.p8"},        // PKCS #8 RSA, "PRIVATE KEY"
      {"ec256.crt", "ec256.sec1"},  // SEC 1 after an EC PARAMETERS block
      {"ec256.crt", "ec256.p8"},    // PKCS #8 EC
      {"ec224.crt", "ec224.p8"},
      {"ec384.crt", "ec384.sec1"},
      {"ec521.crt", "ec521.p8"},
      {"ec256b.crt", "ec256b_nopub.sec1"},  // no public point stored: derived from the scalar
      {"ec256b.crt", "ec256b_nopub.p8"},
      {"ec384c.crt", "ec384.p8"},  // points compared by their coordinates, not their encoding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError(Path(c.cert), Path(c.key)), "") << c.cert << " " << c.key;
  }
}

// The type word of the key block does not choose the decoder; the bytes do.
TEST_F(CertificatesTest, KeyTypeWordDoesNotMatter) {
  std::string key = Read("rsa.p1");
  std::string renamed = key;
  for (auto* from : {"RSA PRIVATE KEY"}) {
    std::size_t at;
    while ((at = renamed.find(from)) != std::string::npos)
      renamed.replace(at, 15, "EC PRIVATE KEY");
  }
  EXPECT_EQ(LoadError(Path("rsa.crt"), Write("renamed.key", renamed)), "");
}

TEST_F(CertificatesTest, ChainKeepsEveryCertificateBlockInFileOrder) {
  // The second block is not a certificate at all: chain members after the first are not parsed.
  // Long notes in front make the file span many reads.
  const std::string chain = std::string(100000, '#') + "\n" + Read("rsa.crt") + "between\n" +
                            "-----BEGIN CERTIFICATE-----\nbroken*\n-----END CERTIFICATE-----\n" +
                            "-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n" +
                            Read("ec256.crt") + "trailer\n";
  auto pair = LoadCertificatePair(Write("chain.crt", chain), Path("rsa.p8"));
  ASSERT_TRUE(pair.ok()) << pair.error().text;
  ASSERT_EQ(pair->chain_der.size(), 3u);
  EXPECT_EQ(pair->chain_der[1], "hi");
  for (std::size_t i : {0u, 2u}) {
    auto data = reinterpret_cast<const unsigned char*>(pair->chain_der[i].data());
    X509* x = d2i_X509(nullptr, &data, static_cast<long>(pair->chain_der[i].size()));
    EXPECT_NE(x, nullptr) << i;
    X509_free(x);
  }
  EXPECT_EQ(EVP_PKEY_get_base_id(pair->key.get()), EVP_PKEY_RSA);
}

TEST_F(CertificatesTest, CombinedFileServesAsBoth) {
  const std::string both = Write("both.pem", Read("ec256.crt") + Read("ec256.sec1"));
  EXPECT_EQ(LoadError(both, both), "");
  const std::string key_first = Write("keyfirst.pem", Read("rsa.p8") + Read("rsa.crt"));
  EXPECT_EQ(LoadError(key_first, key_first), "");
}

TEST_F(CertificatesTest, FileErrors) {
  const std::string missing = Path("missing.pem");
  struct Case {
    std::string cert, key, want;
  };
  const Case cases[] = {
      {"", "", "open : no such file or directory"},
      {missing, Path("also-missing"), "open " + missing + ": no such file or directory"},
      {Path("rsa.crt"), missing, "open " + missing + ": no such file or directory"},
      {dir_, Path("rsa.p8"), "read " + dir_ + ": is a directory"},
      {Path("rsa.crt"), dir_, "read " + dir_ + ": is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.cert, c.key), c.want) << c.cert << "|" << c.key;
}

TEST_F(CertificatesTest, BlockChoiceErrors) {
  const std::string no_pem = Write("nopem.txt", "no blocks here\n-----BEGIN X-----\n");
  const std::string crt = Path("rsa.crt");
  const std::string key = Path("rsa.p8");
  struct Case {
    std::string cert, key, want;
  };
  const Case cases[] = {
      {no_pem, key, "tls: failed to find any PEM data in certificate input"},
      {key, crt,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {Path("rsa_enc.p8"), key,  // "ENCRYPTED PRIVATE KEY" ends in "PRIVATE KEY" too
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {Path("crl.pem"), key,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [X509 CRL]"},
      {Path("ec256.sec1"), key,  // two blocks skipped: no "switched" hint
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [EC PARAMETERS EC PRIVATE KEY]"},
      {crt, no_pem, "tls: failed to find any PEM data in key input"},
      {crt, crt, "tls: found a certificate rather than a key in the PEM for the private key"},
      {crt, Path("ec256.par"),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [EC PARAMETERS]"},
      {crt, Write("crt_par.pem", Read("rsa.crt") + Read("ec256.par")),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [CERTIFICATE EC PARAMETERS]"},
      {crt,
       Write("nospace.pem", "-----BEGIN XPRIVATE KEY-----\naGk=\n-----END XPRIVATE KEY-----\n"),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [XPRIVATE KEY]"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.cert, c.key), c.want) << c.cert << "|" << c.key;
}

TEST_F(CertificatesTest, KeyDecodingErrors) {
  const std::string kUnparsable = "tls: failed to parse private key";
  struct Case {
    const char* cert;
    std::string key;
  };
  const Case cases[] = {
      {"rsa.crt", Path("rsa_enc.p8")},  // ENCRYPTED PRIVATE KEY
      {"rsa.crt", Path("rsa_enc.p1")},  // encryption header lines
      {"k256.crt", Path("k256.p8")},    // secp256k1
      {"k256.crt", Path("k256.sec1")},
      {"rsa.crt", Path("ec192.p8")},        // P-192
      {"ec256b.crt", Path("ec256x.sec1")},  // explicit curve parameters
      {"ed.crt", Path("ed.p8")},            // Ed25519
      {"dsa.crt", Path("dsa.p8")},
      {"rsa.crt",
       Write("junk.key", "-----BEGIN PRIVATE KEY-----\naGk=\n-----END PRIVATE KEY-----\n")},
      {"rsa.crt", Path("rsa.der.pem")},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(Path(c.cert), c.key), kUnparsable) << c.key;
}

// A key whose parts were copied from `from` (all but the ones named in `replace`, taken from
// `with`), written back as PKCS #1 or SEC 1 in a PEM block.
std::string SplicedKeyPem(EVP_PKEY* from, EVP_PKEY* with, const char* key_type,
                          std::vector<const char*> bn_params, std::vector<const char*> replace) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> owned;
  for (const char* name : bn_params) {
    BIGNUM* b = nullptr;
    const bool swap =
        std::find(replace.begin(), replace.end(), std::string_view(name)) != replace.end();
    EXPECT_EQ(EVP_PKEY_get_bn_param(swap ? with : from, name, &b), 1) << name;
    OSSL_PARAM_BLD_push_BN(bld, name, b);
    owned.push_back(b);
  }
  unsigned char pub[200];
  std::size_t pub_len = 0;
  char group[64] = {};
  if (std::string_view(key_type) == "EC") {
    EXPECT_EQ(
        EVP_PKEY_get_octet_string_param(with, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pub_len),
        1);
    EXPECT_EQ(EVP_PKEY_get_group_name(from, group, sizeof group, nullptr), 1);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, key_type, nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params), 1);
  unsigned char* der = nullptr;
  const int der_len = i2d_PrivateKey(key, &der);
  EXPECT_GT(der_len, 0);
  std::string b64(4 * ((der_len + 2) / 3) + 1, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, der_len));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* b : owned) BN_free(b);
  const std::string type = std::string_view(key_type) == "EC" ? "EC" : "RSA";
  return "-----BEGIN " + type + " PRIVATE KEY-----\n" + b64 + "\n-----END " + type +
         " PRIVATE KEY-----\n";
}

// A key whose public half matches the certificate but whose private half does not fit it is
// refused at decoding, not left to fail every handshake later.
TEST_F(CertificatesTest, InconsistentKeyPartsAreRefused) {
  auto rsa = LoadCertificatePair(Path("rsa.crt"), Path("rsa.p1"));
  auto rsa2 = LoadCertificatePair(Path("rsa2.crt"), Path("rsa2.p8"));
  auto ec = LoadCertificatePair(Path("ec256.crt"), Path("ec256.p8"));
  auto ec2 = LoadCertificatePair(Path("ec256b.crt"), Path("ec256b.p8"));
  ASSERT_TRUE(rsa.ok() && rsa2.ok() && ec.ok() && ec2.ok());
  const std::vector<const char*> rsa_params = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  struct Case {
    const char* name;
    const char* cert;
    std::string key;
    const char* want;
  };
  const Case cases[] = {
      {"RSA as written", "rsa.crt",
       SplicedKeyPem(rsa->key.get(), rsa2->key.get(), "RSA", rsa_params, {}), ""},
      {"RSA with another d", "rsa.crt",
       SplicedKeyPem(rsa->key.get(), rsa2->key.get(), "RSA", rsa_params, {OSSL_PKEY_PARAM_RSA_D}),
       "tls: failed to parse private key"},
      {"RSA with other primes", "rsa.crt",
       SplicedKeyPem(
           rsa->key.get(), rsa2->key.get(), "RSA", rsa_params,
           {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2}),
       "tls: failed to parse private key"},
      {"EC as written", "ec256.crt",
       SplicedKeyPem(ec->key.get(), ec->key.get(), "EC", {OSSL_PKEY_PARAM_PRIV_KEY}, {}), ""},
      {"EC with another public point", "ec256b.crt",
       SplicedKeyPem(ec->key.get(), ec2->key.get(), "EC", {OSSL_PKEY_PARAM_PRIV_KEY}, {}),
       "tls: failed to parse private key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError(Path(c.cert), Write("spliced.key", c.key)), c.want) << c.name;
  }
}

TEST_F(CertificatesTest, KeyMustBelongToTheCertificate) {
  struct Case {
    const char* cert;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"rsa.crt", "rsa2.p8", "tls: private key does not match public key"},
      {"ec256.crt", "ec256b.p8", "tls: private key does not match public key"},
      {"ec256.crt", "ec384.p8", "tls: private key does not match public key"},
      {"rsa.crt", "ec256.sec1", "tls: private key type does not match public key type"},
      {"ec256.crt", "rsa.p1", "tls: private key type does not match public key type"},
      {"dsa.crt", "rsa.p8", "tls: unknown public key algorithm"},
      {"ed.crt", "ec256.p8", "tls: unknown public key algorithm"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError(Path(c.cert), Path(c.key)), c.want) << c.cert << " " << c.key;
  }
}

TEST_F(CertificatesTest, FirstCertificateMustParse) {
  struct Case {
    const char* name;
    std::string first;
    const char* want;
  };
  const Case cases[] = {
      {"not DER", "-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n",
       "x509: malformed certificate"},
      {"empty", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
       "x509: malformed certificate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError(Write("bad.crt", c.first + Read("rsa.crt")), Path("rsa.p8")), c.want)
        << c.name;
  }
  EXPECT_EQ(LoadError(Path("rsa.crt.der.pem"), Path("rsa.p8")),
            "x509: trailing data after certificate");
}
#else
// The fixtures above come from the openssl command and a shell; on Windows the file layer's
// errors are checked by their codes (wine lacks some of the system's texts).
TEST(CertificateFiles, ErrorsOfTheFileLayer) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("velmora-certs-" + std::to_string(std::time(nullptr)));
  fs::create_directories(dir);
  const std::string folder = dir.string();
  const std::string missing = (dir / "missing.pem").string();
  const std::string present = (dir / "some.pem").string();
  std::ofstream(present) << "no blocks\n";
  constexpr int kFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
  struct Case {
    std::string cert, key, prefix;
    int code;
  };
  const Case cases[] = {
      {"", "", "open : ", kFileNotFound},
      {missing, present, "open " + missing + ": ", kFileNotFound},
      {present, missing, "open " + missing + ": ", kFileNotFound},
      {folder, present, "read " + folder + ": ", -1},
  };
  for (const auto& c : cases) {
    auto pair = LoadCertificatePair(c.cert, c.key);
    ASSERT_FALSE(pair.ok()) << c.cert << "|" << c.key;
    EXPECT_EQ(pair.error().text.rfind(c.prefix, 0), 0u) << pair.error().text;
    if (c.code >= 0) {
      EXPECT_EQ(pair.error().sys_code, c.code) << pair.error().text;
    }
  }
  fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace velmora::httpserver
