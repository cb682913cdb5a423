/*
 * Tests GenerateCertificate by parsing its DER output with OpenSSL and checking each property the
 * header promises: names, DNS match, CA flag, key and extended key usages, curve, serial size and
 * validity window. It also verifies the certificate against a store holding only itself,
 * round-trips it between PEM and DER, checks that a certificate paired with another certificate's
 * key is refused, and that ReadCertificatePool keeps only certificate blocks that parse.
 */
#include "plugin/tls.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace kyr {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr Parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string NameEntry(X509* cert, int nid) {
  char buf[256] = "";
  // Copies the text of the subject's entry for nid; buf stays empty when there is none.
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
  return buf;
}

// Seconds from now to t (negative in the past).
long SecondsFromNow(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  // A null start time makes ASN1_TIME_diff measure from the current time; days and secs come back
  // with the same sign.
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, t), 1);
  return days * 86400L + secs;
}

TEST(TlsTest, GeneratedCertificateHasEveryProperty) {
  Result<Certificate> cert = GenerateCertificate("kyr-rsync");
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  X509Ptr x = Parse(cert->cert_der);
  ASSERT_TRUE(x);

  EXPECT_EQ(NameEntry(x.get(), NID_commonName), "localhost");
  EXPECT_EQ(NameEntry(x.get(), NID_organizationName), "kyr-rsync");
  // NEVER_CHECK_SUBJECT keeps the common name out of the match, so "localhost" has to come from
  // the subjectAltName DNS entry.
  EXPECT_EQ(X509_check_host(x.get(), "localhost", 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr),
            1);  // From the DNS name alone.
  EXPECT_EQ(X509_check_ca(x.get()), 1);
  EXPECT_EQ(X509_get_key_usage(x.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT |
                                  KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()),
            static_cast<uint32_t>(XKU_SSL_CLIENT | XKU_SSL_SERVER));

  EVP_PKEY* key = X509_get0_pubkey(x.get());
  char curve[64] = "";
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, curve, sizeof curve, &len), 1);
  EXPECT_STREQ(curve, "secp521r1");

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  // The serial's top bit is not forced, so fewer than 128 bits also passes.
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // Five seconds of slack covers the time between generation and these checks.
  EXPECT_NEAR(SecondsFromNow(X509_get0_notBefore(x.get())), -30, 5);
  EXPECT_NEAR(SecondsFromNow(X509_get0_notAfter(x.get())), 262980L * 3600, 5);

  // It verifies as its own issuer, for TLS clients and servers alike.
  X509_STORE* store = X509_STORE_new();
  // The store holds only the certificate itself, so verification passes only if it works as its
  // own CA and its usages fit each purpose.
  X509_STORE_add_cert(store, x.get());
  for (int purpose : {X509_PURPOSE_SSL_SERVER, X509_PURPOSE_SSL_CLIENT}) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, x.get(), nullptr);
    X509_STORE_CTX_set_purpose(ctx, purpose);
    EXPECT_EQ(X509_verify_cert(ctx), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
  }
  X509_STORE_free(store);

  EXPECT_TRUE(LoadCertificate(*cert).ok());
  // Both conversions must reproduce the generated encodings byte for byte.
  EXPECT_EQ(CertificateDER(cert->cert_pem).value(), cert->cert_der);
  EXPECT_EQ(CertificatePEM(cert->cert_der).value(), cert->cert_pem);
}

TEST(TlsTest, EveryCertificateGetsItsOwnKeyAndSerial) {
  Certificate a = GenerateCertificate("o").value();
  Certificate b = GenerateCertificate("o").value();
  EXPECT_NE(a.key_pem, b.key_pem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(Parse(a.cert_der).get()),
                             X509_get0_serialNumber(Parse(b.cert_der).get())),
            0);
  // a's certificate with b's key parses fine but must fail at the key check, with that message.
  Status mismatch = LoadCertificate({a.cert_pem, b.key_pem, a.cert_der});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().message().find("private key does not match"), std::string::npos);
  // Certificate text that does not parse fails before the key matters.
  EXPECT_FALSE(LoadCertificate({"garbage", a.key_pem, ""}).ok());
}

TEST(TlsTest, PoolKeepsOnlyReadableCertificates) {
  Certificate a = GenerateCertificate("o").value();
  Certificate b = GenerateCertificate("o").value();
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Leading junk, a key block and a certificate block whose content does not parse are dropped; a
  // and b come out unchanged and in input order.
  EXPECT_EQ(ReadCertificatePool("junk\n" + a.cert_pem + a.key_pem + broken + b.cert_pem),
            a.cert_pem + b.cert_pem);
  // Input with no readable certificate gives an empty result.
  EXPECT_EQ(ReadCertificatePool(a.key_pem + broken + "not pem at all"), "");
  EXPECT_EQ(ReadCertificatePool(""), "");
}

}  // namespace
}  // namespace kyr
