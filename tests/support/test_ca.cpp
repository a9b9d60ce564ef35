/*
 * Makes throwaway certificates in memory with OpenSSL, as PEM text for test servers and clients.
 * Both makers follow the same path: new_key, new_cert for the common fields, then the issuer name,
 * the extensions and last the signature, which covers everything set before it. One maker builds
 * an authority and a server certificate signed by it, the other a certificate that signs itself,
 * along with its fingerprint. Failed checks throw through require.
 */
#include "support/test_ca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace tavolin::testing {
namespace {

// One deleter with an overload per OpenSSL type, so Owned frees each kind with its own function,
// also when require throws.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Owned<EVP_PKEY> new_key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what computed values need: "hash" is taken from the key of cert, "keyid"
  // from the issuer's key identifier. For a self-signed certificate both are the same object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  require(ext != nullptr, "extension");
  require(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// Leaves the issuer unset and the certificate unsigned; the caller must do both.
Owned<X509> new_cert(const char* common_name, EVP_PKEY* key, long serial, bool expired = false) {
  Owned<X509> cert(X509_new());
  require(cert != nullptr, "certificate");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets in seconds from now. A valid certificate started an hour ago, which tolerates small
  // clock differences, and lasts a day; an expired one ran from three days ago until yesterday.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -3 * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -24 * 3600 : 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

std::string pem_of(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and goes away with it, so it is copied here.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and loads without a password.
  require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void TestCertificates::write_ca(const std::filesystem::path& path) const {
  std::ofstream(path, std::ios::binary) << ca_pem;
}

TestCertificates make_test_certificates() {
  auto ca_key = new_key();
  auto ca = new_cert("Tavolin test authority", ca_key.get(), 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the server certificate is made, whose authority key identifier is
  // copied from it.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign authority");

  auto server_key = new_key();
  auto server = new_cert("localhost", server_key.get(), 2);
  // Has to equal the authority's subject, since clients find the issuer by name when they build
  // the chain.
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Covers clients that connect by name as well as by address; ReleaseServer::url uses the
  // address.
  add_extension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  require(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  // The authority's key is not handed out and is freed here, so nothing more can be signed with
  // it.
  return {pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

SelfSignedCertificate make_self_signed_certificate(bool expired) {
  auto key = new_key();
  auto cert = new_cert("Camera host", key.get(), 7, expired);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign self-signed");

  // A null pointer makes i2d_X509 allocate the buffer, which is then released with OPENSSL_free.
  unsigned char* der = nullptr;
  int length = i2d_X509(cert.get(), &der);
  require(length > 0, "encode certificate");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  require(
      EVP_Digest(der, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr) == 1,
      "digest");
  OPENSSL_free(der);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string fingerprint;
  // Two lowercase digits per byte, high half first and without separators: 0xA7 becomes "a7", and
  // the 32 bytes of SHA-256 give 64 characters.
  for (unsigned int i = 0; i < digest_length; ++i) {
    fingerprint += kHex[digest[i] >> 4];
    fingerprint += kHex[digest[i] & 0xF];
  }
  return {pem_of(cert.get()), pem_of(key.get()), fingerprint};
}

}  // namespace tavolin::testing
