/*
 * Loads a TLS certificate and private key from PEM files into memory and checks that they belong
 * together. LoadCertificatePair reads both files, keeps every CERTIFICATE block from the first,
 * and takes the first block whose type ends in PRIVATE KEY from the second. It decodes that key
 * through several DER formats and keeps it only if it is RSA, or ECDSA on an accepted curve, with
 * self-consistent parts. The first certificate's public key is then compared with the key. File
 * text, PEM bodies and key DER are overwritten before release, and each failure maps to one fixed
 * error text.
 */
#include "httpserver/tls/certificates.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <string>

#include "httpserver/tls/pem.h"
#include "platform/file.h"

namespace velmora::httpserver {
namespace {

using platform::Error;

constexpr std::string_view kNoCertPemData = "tls: failed to find any PEM data in certificate input";
constexpr std::string_view kCertInputsSwitched =
    "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
    "PEM inputs may have been switched";
constexpr std::string_view kNoCertBlockAfterSkipping =
    "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks "
    "of the following types: ";
constexpr std::string_view kNoKeyPemData = "tls: failed to find any PEM data in key input";
constexpr std::string_view kCertInsteadOfKey =
    "tls: found a certificate rather than a key in the PEM for the private key";
constexpr std::string_view kNoKeyBlockAfterSkipping =
    "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping "
    "PEM blocks of the following types: ";
constexpr std::string_view kKeyUnparsable = "tls: failed to parse private key";
constexpr std::string_view kKeyTypeMismatch =
    "tls: private key type does not match public key type";
constexpr std::string_view kKeyMismatch = "tls: private key does not match public key";
constexpr std::string_view kUnknownPublicKeyAlgorithm = "tls: unknown public key algorithm";
// Our certificate parser's own texts.
constexpr std::string_view kMalformedCertificate = "x509: malformed certificate";
constexpr std::string_view kTrailingCertificateData = "x509: trailing data after certificate";

constexpr std::string_view kCertificateType = "CERTIFICATE";
constexpr std::string_view kPrivateKeyType = "PRIVATE KEY";
constexpr std::string_view kPrivateKeyTypeSuffix = " PRIVATE KEY";

// Wipes a buffer that held key material before its memory is released.
class Wiped {
 public:
  // Holds a reference, so the string must outlive the guard; the wipe covers whatever the string
  // holds at destruction.
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() {
    if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

// The whole file, every buffer on the way wiped: a certificate file may hold the key too.
platform::Result<std::string> ReadWholeFile(std::string_view path) {
  return platform::ReadWholeFile(path, /*wipe=*/true);
}

// "[A B C]": the skipped block types in file order.
std::string TypeList(const std::vector<std::string>& types) {
  // Example: {"EC PARAMETERS", "X"} gives "[EC PARAMETERS X]", and an empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  out += ']';
  return out;
}

Error Fail(std::string_view text) { return Error{std::string(text), 0}; }

// True when `der` is exactly one DER SEQUENCE: the decoders below would ignore trailing bytes.
bool IsOneDerSequence(std::string_view der) {
  // Example: 30 82 01 0A is a long form with two length bytes, so length is 0x010A = 266 and
  // header is 4; the input passes only if it is exactly 270 bytes. The short form 30 05 needs
  // exactly 7 bytes, and long forms with zero or more than four length bytes are refused.
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return false;
  const auto first = static_cast<unsigned char>(der[1]);
  std::size_t header = 2;
  std::size_t length = first;
  if (first & 0x80) {
    const std::size_t count = first & 0x7f;
    if (count == 0 || count > 4 || der.size() < 2 + count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
    }
    header += count;
  }
  return length == der.size() - header;
}

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// Hands the key to EVP_PKEY_free on release; a null key still yields a KeyPtr that tests false.
KeyPtr Own(EVP_PKEY* key) { return KeyPtr(key, EVP_PKEY_free); }

// Encrypted inputs must fail, never decrypt or prompt.
int RefusePassphrase(char*, int, int, void*) { return 0; }

// One structure of one key type, from DER only.
KeyPtr DecodeDerKey(std::string_view der, const char* structure, const char* key_type) {
  EVP_PKEY* key = nullptr;
  // Restricts the decoder to DER input of the named structure and key type with key-pair
  // selection. Having no matching decoder counts as failure and is checked before decoding.
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", structure, key_type, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return nullptr;
  OSSL_DECODER_CTX_set_pem_password_cb(ctx, RefusePassphrase, nullptr);
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  const bool ok =
      OSSL_DECODER_CTX_get_num_decoders(ctx) > 0 && OSSL_DECODER_from_data(ctx, &data, &left) == 1;
  OSSL_DECODER_CTX_free(ctx);
  if (!ok) {
    // Frees any key the decoder may have set before it failed.
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Own(key);
}

KeyPtr DecodePkcs8(std::string_view der) {
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &data, static_cast<long>(der.size()));
  if (info == nullptr) return nullptr;
  KeyPtr key = Own(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

bool OnAcceptedCurve(EVP_PKEY* key) {
  // Named curves only; explicit parameters are not accepted even when they spell a known curve.
  char encoding[32] = {};
  // The encoding check applies only when the parameter can be read. A key reporting any encoding
  // other than a named group is refused, while one without the parameter goes on to the group-name
  // check.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding,
                                     nullptr) == 1 &&
      std::string_view(encoding) != OSSL_PKEY_EC_ENCODING_GROUP) {
    return false;
  }
  char name[64] = {};
  if (EVP_PKEY_get_group_name(key, name, sizeof name, nullptr) != 1) return false;
  const std::string_view group(name);
  return group == "secp224r1" || group == "prime256v1" || group == "secp384r1" ||
         group == "secp521r1";
}

struct BnFree {
  // BN_clear_free overwrites the number before freeing it, because d and the primes are secret.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr GetBignum(EVP_PKEY* key, const char* param) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &b) != 1) return nullptr;
  return BnPtr(b);
}

// The decoders take the numbers as written; a damaged key would only show later as failing
// handshakes. The primes must multiply to the modulus and d*e must be 1 modulo each prime less
// one. (These few multiplications are cheap, unlike a full primality check.)
bool RsaPartsConsistent(EVP_PKEY* key) {
  static constexpr const char* kFactors[] = {
      OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR3,
      OSSL_PKEY_PARAM_RSA_FACTOR4, OSSL_PKEY_PARAM_RSA_FACTOR5, OSSL_PKEY_PARAM_RSA_FACTOR6,
      OSSL_PKEY_PARAM_RSA_FACTOR7, OSSL_PKEY_PARAM_RSA_FACTOR8, OSSL_PKEY_PARAM_RSA_FACTOR9,
      OSSL_PKEY_PARAM_RSA_FACTOR10};
  // Worked example: primes 5 and 11, n 55, e 3, d 7. Then de is 21, 21 mod 4 is 1, 21 mod 10 is 1,
  // and 5 times 11 equals n, so the key passes.
  const BnPtr n = GetBignum(key, OSSL_PKEY_PARAM_RSA_N);
  const BnPtr e = GetBignum(key, OSSL_PKEY_PARAM_RSA_E);
  const BnPtr d = GetBignum(key, OSSL_PKEY_PARAM_RSA_D);
  const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  const BnPtr product(BN_new());
  const BnPtr de(BN_new());
  const BnPtr r_less_one(BN_new());
  const BnPtr rem(BN_new());
  if (!n || !e || !d || !ctx || !product || !de || !r_less_one || !rem) return false;
  // e must exceed 1; de is computed once here and the running product starts at 1.
  if (BN_cmp(e.get(), BN_value_one()) <= 0 || BN_mul(de.get(), d.get(), e.get(), ctx.get()) != 1 ||
      BN_one(product.get()) != 1) {
    return false;
  }
  int primes = 0;
  // Factors are read in order until the first missing one, up to ten, and each must exceed 1.
  for (const char* name : kFactors) {
    const BnPtr r = GetBignum(key, name);
    if (!r) break;
    ++primes;
    if (BN_cmp(r.get(), BN_value_one()) <= 0 ||
        BN_mul(product.get(), product.get(), r.get(), ctx.get()) != 1 ||
        BN_sub(r_less_one.get(), r.get(), BN_value_one()) != 1 ||
        BN_mod(rem.get(), de.get(), r_less_one.get(), ctx.get()) != 1 || !BN_is_one(rem.get())) {
      return false;
    }
  }
  // Fewer than two primes, as in a key carrying no factors at all, is refused.
  return primes >= 2 && BN_cmp(product.get(), n.get()) == 0;
}

// The public point must be the private scalar times the generator.
bool EcPartsConsistent(EVP_PKEY* key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (ctx == nullptr) return false;
  // A failure to build the check context also refuses the key.
  const bool ok = EVP_PKEY_pairwise_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Only RSA keys, and ECDSA keys on P-224, P-256, P-384 and P-521, whose parts are consistent.
KeyPtr Accepted(KeyPtr key) {
  if (!key) return nullptr;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      return RsaPartsConsistent(key.get()) ? key : nullptr;
    case EVP_PKEY_EC:
      return OnAcceptedCurve(key.get()) && EcPartsConsistent(key.get()) ? key : nullptr;
    default:
      return nullptr;
  }
}

// PKCS #1 RSA, then PKCS #8 (RSA or EC), then SEC 1 EC, whatever the block's type says.
KeyPtr DecodePrivateKey(std::string_view der) {
  if (!IsOneDerSequence(der)) return nullptr;
  // Each format is tried on the same bytes. A decode that succeeds but fails Accepted falls
  // through to the next format.
  KeyPtr key = Accepted(DecodeDerKey(der, "type-specific", "RSA"));
  if (!key) key = Accepted(DecodePkcs8(der));
  if (!key) key = Accepted(DecodeDerKey(der, "type-specific", "EC"));
  // Drops errors queued by the failed attempts so they do not surface in a later ERR_get_error.
  ERR_clear_error();
  return key;
}

bool SameBignumParam(EVP_PKEY* a, EVP_PKEY* b, const char* param) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  // A missing parameter on either side counts as different. BN_free on a pointer left null by a
  // failed read does nothing.
  const bool same = EVP_PKEY_get_bn_param(a, param, &x) == 1 &&
                    EVP_PKEY_get_bn_param(b, param, &y) == 1 && BN_cmp(x, y) == 0;
  BN_free(x);
  BN_free(y);
  return same;
}

// Checks that the private key belongs to the certificate's public key; nullopt when it does.
std::optional<std::string_view> MismatchText(EVP_PKEY* public_key, EVP_PKEY* private_key) {
  // A certificate with no readable public key gets the unknown-algorithm text, as do types other
  // than RSA and EC.
  const int public_id = public_key == nullptr ? EVP_PKEY_NONE : EVP_PKEY_get_base_id(public_key);
  const int private_id = EVP_PKEY_get_base_id(private_key);
  switch (public_id) {
    case EVP_PKEY_RSA:
      if (private_id != EVP_PKEY_RSA) return kKeyTypeMismatch;
      // RSA keys match when their moduli are equal; EC keys below need both coordinates of the
      // public point equal.
      if (!SameBignumParam(public_key, private_key, OSSL_PKEY_PARAM_RSA_N)) return kKeyMismatch;
      return std::nullopt;
    case EVP_PKEY_EC:
      if (private_id != EVP_PKEY_EC) return kKeyTypeMismatch;
      if (!SameBignumParam(public_key, private_key, OSSL_PKEY_PARAM_EC_PUB_X) ||
          !SameBignumParam(public_key, private_key, OSSL_PKEY_PARAM_EC_PUB_Y)) {
        return kKeyMismatch;
      }
      return std::nullopt;
    default:
      return kUnknownPublicKeyAlgorithm;
  }
}

}  // namespace

platform::Result<CertificatePair> LoadCertificatePair(std::string_view cert_file,
                                                      std::string_view key_file) {
  // The certificate file is read before the key file, so a missing certificate file is reported
  // even when the key file is missing too.
  auto cert_text = ReadWholeFile(cert_file);
  if (!cert_text) return cert_text.error();
  Wiped wipe_cert_text(cert_text.value());  // a combined file holds the key too
  auto key_text = ReadWholeFile(key_file);
  if (!key_text) return key_text.error();
  Wiped wipe_key_text(key_text.value());

  CertificatePair pair;
  std::vector<std::string> skipped;
  std::string_view rest = cert_text.value();
  // Every CERTIFICATE block is kept in file order; other blocks are wiped and only their types are
  // recorded for the error text.
  while (auto block = NextPemBlock(rest)) {
    if (block->type == kCertificateType) {
      pair.chain_der.push_back(std::move(block->bytes));
    } else {
      // The key of a combined file passes through here too.
      if (!block->bytes.empty()) OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
      skipped.push_back(std::move(block->type));
    }
  }
  if (pair.chain_der.empty()) {
    if (skipped.empty()) return Fail(kNoCertPemData);
    // Exactly one non-certificate block whose type ends in PRIVATE KEY, such as a lone "RSA
    // PRIVATE KEY", points to swapped paths.
    if (skipped.size() == 1 && skipped[0].ends_with(kPrivateKeyType)) {
      return Fail(kCertInputsSwitched);
    }
    return Fail(std::string(kNoCertBlockAfterSkipping) + TypeList(skipped));
  }

  skipped.clear();
  std::optional<PemBlock> key_block;
  rest = key_text.value();
  while (auto block = NextPemBlock(rest)) {
    // Only the first key block is taken, either "PRIVATE KEY" itself or a type like "EC PRIVATE
    // KEY". Blocks before it, such as the certificates of a combined file, are passed over.
    if (block->type == kPrivateKeyType || block->type.ends_with(kPrivateKeyTypeSuffix)) {
      key_block = std::move(block);
      break;
    }
    skipped.push_back(std::move(block->type));
  }
  if (!key_block) {
    if (skipped.empty()) return Fail(kNoKeyPemData);
    // A key file holding just one certificate block gets the switched-input text; more skipped
    // blocks get the type list.
    if (skipped.size() == 1 && skipped[0] == kCertificateType) return Fail(kCertInsteadOfKey);
    return Fail(std::string(kNoKeyBlockAfterSkipping) + TypeList(skipped));
  }
  // Declared before decoding so the DER is wiped on every return path below.
  Wiped wipe_key_der(key_block->bytes);
  KeyPtr key = DecodePrivateKey(key_block->bytes);
  if (!key) return Fail(kKeyUnparsable);

  const std::string& leaf_der = pair.chain_der.front();
  auto data = reinterpret_cast<const unsigned char*>(leaf_der.data());
  // Only the leaf is parsed here; further chain entries stay as DER without a check.
  X509* leaf = d2i_X509(nullptr, &data, static_cast<long>(leaf_der.size()));
  ERR_clear_error();
  if (leaf == nullptr) return Fail(kMalformedCertificate);
  // d2i_X509 advances data past what it consumed, so stopping short of the end means bytes follow
  // the certificate.
  const bool trailing = data != reinterpret_cast<const unsigned char*>(leaf_der.data()) +
                                    static_cast<std::ptrdiff_t>(leaf_der.size());
  std::optional<std::string_view> mismatch;
  // The comparison runs before the certificate is freed, because X509_get0_pubkey returns a key
  // the certificate owns. The result is kept so it can be reported after the free.
  if (!trailing) mismatch = MismatchText(X509_get0_pubkey(leaf), key.get());
  X509_free(leaf);
  ERR_clear_error();
  if (trailing) return Fail(kTrailingCertificateData);
  if (mismatch) return Fail(*mismatch);

  pair.key = std::move(key);
  return pair;
}

}  // namespace velmora::httpserver
