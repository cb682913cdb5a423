/*
 * Builds a throwaway PKI with OpenSSL. It makes four P-256 keys and a self-signed CA, then has the
 * CA sign a server certificate for localhost and a client certificate. The CA certificate and the
 * server certificate and key are written to files. The CA certificate, client certificate and
 * client key are returned as PEM text along with a spare key. Keys and certificates live in
 * unique_ptrs, so they are freed on every path, including when Check throws. NewCert picks each
 * certificate's role from its issuer and common name.
 */
#include "testutil/pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "testutil/testutil.h"

namespace kyr::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Routes every failed OpenSSL step into std::runtime_error, which is the only failure MakeTestPki
// reports to its callers.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

Key NewKey() {
  // EVP_EC_gen returns null on failure; that result is checked just below.
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both issuer and subject to the context lets the "hash" subject key identifier be
  // computed from the certificate's public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // X509_add_ext adds its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key named cn, signed by issuer_key (self-signed when issuer is null).
Cert NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Backdated by 60 seconds, so the certificate is already valid when a TLS peer checks it
  // immediately; it expires after 24 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its issuer name equals its subject name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (std::string(cn) == "localhost") {
    AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  } else {
    AddExtension(cert.get(), signer, NID_ext_key_usage, "clientAuth");
  }
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Uses the CA's key when there is an issuer and the certificate's own key otherwise; SHA-256 in
  // both cases.
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "signing");
  return cert;
}

std::string CertPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the text is copied into the
  // string before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TestPki MakeTestPki(const std::string& dir) {
  // other_key is given no certificate, which makes it the mismatched key a test can pair with the
  // client certificate.
  Key ca_key = NewKey(), server_key = NewKey(), client_key = NewKey(), other_key = NewKey();
  // Serials 1, 2 and 3 keep the three certificates distinct under the same issuer.
  Cert ca = NewCert(ca_key.get(), "kyr test CA", nullptr, nullptr, 1);
  Cert server = NewCert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2);
  Cert client = NewCert(client_key.get(), "kyr-rsync plugin", ca.get(), ca_key.get(), 3);
  TestPki pki;
  pki.ca_cert_file = dir + "/ca.pem";
  pki.server_cert_file = dir + "/server.pem";
  pki.server_key_file = dir + "/server-key.pem";
  pki.ca_cert_pem = CertPem(ca.get());
  // The client certificate and key are returned only as text, never written to files.
  pki.client_cert_pem = CertPem(client.get());
  pki.client_key_pem = KeyPem(client_key.get());
  pki.other_key_pem = KeyPem(other_key.get());
  WriteTextFile(pki.ca_cert_file, pki.ca_cert_pem);
  WriteTextFile(pki.server_cert_file, CertPem(server.get()));
  WriteTextFile(pki.server_key_file, KeyPem(server_key.get()));
  return pki;
}

}  // namespace kyr::testing
