/*
 * Builds and converts X.509 certificates with OpenSSL for mutual TLS. GenerateCertificate creates
 * an EC key, fills in a version 3 certificate through helpers for serial number, validity, subject
 * and extensions, signs it with the same key and encodes certificate and key as PEM, plus the
 * certificate as DER. Every OpenSSL object is held in a unique_ptr whose deleter calls the
 * matching free function, so each early return releases what was made so far. Failures become
 * Errors through SslError, which takes the oldest queued OpenSSL error and clears the rest.
 */
#include "plugin/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kyr {
namespace {

// The free function is a template value, so one template gives each OpenSSL type its own deleter.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// The last OpenSSL error as an Error naming the step.
Error SslError(std::string_view what) {
  // Only the oldest queued error is reported; clearing the queue keeps stale entries out of a
  // later SslError.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  // With an empty error queue code is 0 and the message stays "unknown error".
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's memory and returns its length; the string copies the
  // bytes before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are both cert because the certificate signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return SslError(std::string("add certificate extension ") + OBJ_nid2sn(nid));
  }
  return Status();
}

Status SetSubject(X509* cert, std::string_view organization) {
  X509_NAME* name = X509_get_subject_name(cert);
  std::string org(organization);
  // Length -1 means the text runs to its NUL, and location -1 appends, so O comes before CN; the
  // issuer name is copied from the subject only after both entries exist.
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1) {
    return SslError("set certificate subject");
  }
  return Status();
}

Status SetSerialAndValidity(X509* cert) {
  BignumPtr serial(BN_new());
  // Takes 128 random bits with neither top nor bottom bit forced, so the serial may have fewer
  // than 128 bits, as the test allows.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    return SslError("make certificate serial number");
  }
  // 262,980 hours times 3600 gives 946,728,000 seconds after now.
  constexpr long kValidSeconds = 262980L * 3600;
  if (X509_gmtime_adj(X509_getm_notBefore(cert), -30) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), kValidSeconds) == nullptr) {
    return SslError("set certificate validity");
  }
  return Status();
}

// PEM texts go through memory BIOs; DER takes two passes, since i2d with nullptr gives only the
// length and the second call fills the sized buffer.
Result<Certificate> Encode(X509* cert, EVP_PKEY* key) {
  Certificate out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("encode certificate");
  }
  out.cert_pem = BioText(cert_bio.get());
  out.key_pem = BioText(key_bio.get());
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return SslError("encode certificate");
  out.cert_der.resize(static_cast<size_t>(n));
  auto* p = reinterpret_cast<unsigned char*>(out.cert_der.data());
  // i2d advances p past the written bytes, so a copy of the buffer pointer is passed rather than
  // data() itself.
  i2d_X509(cert, &p);
  return out;
}

}  // namespace

Result<Certificate> GenerateCertificate(std::string_view organization) {
  KeyPtr key(EVP_EC_gen("P-521"));
  if (!key) return SslError("generate ECDSA P-521 key");
  // The public key is set before the extensions because the subject key identifier value "hash" is
  // computed from it.
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return SslError("create certificate");
  }
  if (Status s = SetSerialAndValidity(cert.get()); !s.ok()) return s.error();
  if (Status s = SetSubject(cert.get(), organization); !s.ok()) return s.error();
  struct {
    int nid;
    const char* value;
  } const extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"},
      {NID_ext_key_usage, "clientAuth,serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "DNS:localhost"},
  };
  // Extensions are added in table order; the first failure returns before signing.
  for (const auto& e : extensions) {
    if (Status s = AddExtension(cert.get(), e.nid, e.value); !s.ok()) return s.error();
  }
  // Signing comes last so the signature covers every field and extension set above; X509_sign
  // returns the signature size, so only values up to 0 mean failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) <= 0) return SslError("sign certificate");
  return Encode(cert.get(), key.get());
}

std::string ReadCertificatePool(std::string_view pem) {
  // The memory BIO reads pem in place, without copying, and is freed before the function returns.
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return "";
  // Walk every PEM block; keep those that parse as certificates.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio fails at the end of input or on text it cannot read as a PEM block; both end
    // the loop.
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    // Only blocks labelled CERTIFICATE are tried, so key blocks are skipped; a parsed certificate
    // is re-encoded, not copied verbatim.
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert) PEM_write_bio_X509(out.get(), cert.get());
    }
    // PEM_read_bio allocates all three buffers, so they are freed after every block, kept or not.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The loop's end and any failed parses leave errors queued; clearing them keeps them out of a
  // later SslError.
  ERR_clear_error();
  return BioText(out.get());
}

Status LoadCertificate(const Certificate& c) {
  BioPtr cert_in(BIO_new_mem_buf(c.cert_pem.data(), static_cast<int>(c.cert_pem.size())));
  BioPtr key_in(BIO_new_mem_buf(c.key_pem.data(), static_cast<int>(c.key_pem.size())));
  // If the BIO could not be made the read is skipped, and the null certificate reports as a parse
  // error.
  X509Ptr cert(cert_in ? PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return SslError("parse certificate");
  KeyPtr key(key_in ? PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return SslError("parse private key");
  // Compares the key with the certificate's public key; a key from another generated certificate
  // fails here.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return SslError("private key does not match the certificate");
  }
  return Status();
}

Result<std::string> CertificateDER(std::string_view pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return SslError("parse certificate");
  int n = i2d_X509(cert.get(), nullptr);
  // For n up to 0 the string is sized at zero and the check below returns an error before any
  // write.
  std::string der(static_cast<size_t>(n > 0 ? n : 0), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  // Only the first certificate in pem is read; later blocks are ignored.
  if (n <= 0 || i2d_X509(cert.get(), &p) != n) return SslError("encode certificate");
  return der;
}

Result<std::string> CertificatePEM(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i reads one certificate from the start of der; the test checks that converting back gives
  // the original PEM.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!cert || !out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    return SslError("parse certificate");
  }
  return BioText(out.get());
}

}  // namespace kyr
