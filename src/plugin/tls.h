// Certificates for automatic mutual TLS between the host and the plugin.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace kyr {

// A certificate with its private key.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;  // Secret: never logged.
  std::string cert_der;
};

// A new ECDSA P-521 key and a self-signed certificate for it: a random 128-bit serial number,
// common name and DNS name "localhost", the given organization, key usages digital signature,
// key encipherment, key agreement and certificate signing, extended key usages client and
// server authentication, a certificate authority, valid from 30 seconds ago for 262,980 hours.
Result<Certificate> GenerateCertificate(std::string_view organization);

// Every certificate that can be read from the PEM text, again as PEM, in order; blocks that are
// not certificates or cannot be parsed are skipped. "" when there is none.
std::string ReadCertificatePool(std::string_view pem);

// Loads the PEM texts of cert back: fails unless both parse and the key belongs to the
// certificate.
Status LoadCertificate(const Certificate& cert);

// The DER bytes of the first certificate in pem.
Result<std::string> CertificateDER(std::string_view pem);
// The PEM text of a DER certificate.
Result<std::string> CertificatePEM(std::string_view der);

}  // namespace kyr
