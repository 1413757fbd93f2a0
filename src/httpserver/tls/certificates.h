#pragma once
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::httpserver {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The certificate chain (DER bytes of every "CERTIFICATE" block, in file order; only the first
// is parsed) and the private key (RSA, or ECDSA on P-224/P-256/P-384/P-521). Kept in memory only.
struct CertificatePair {
  std::vector<std::string> chain_der;
  std::shared_ptr<EVP_PKEY> key;
};

// Reads both files whole (certificate first), decodes the PEM blocks and the key, and checks that
// the key matches the first certificate. Errors carry the exact texts users see.
platform::Result<CertificatePair> LoadCertificatePair(std::string_view cert_file,
                                                      std::string_view key_file);

}  // namespace velmora::httpserver
