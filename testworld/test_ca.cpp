/*
 * Builds a self-signed root with a fresh P-256 key, then uses that key to sign server
 * certificates, each with a key of its own. Both kinds start from the same blank certificate; the
 * caller then adds issuer and extensions and signs last, since the signature covers everything
 * before it. Results leave as PEM text, and the root's private key stays inside the object.
 */
#include "test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace kiv::testworld {
namespace {

// The caller owns the returned key and must free it.
EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("test CA: key generation failed");
  return key;
}

// The value is in OpenSSL's configuration syntax. The context names both certificates because
// "hash" is computed from the subject's key and "keyid" is copied from the issuer. X509_add_ext
// stores a copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) throw std::runtime_error("test CA: bad extension " + value);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// Returns an unsigned certificate without issuer or extensions, owned by the caller.
X509* newCertificate(EVP_PKEY* key, const std::string& commonName) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit cleared (0xff becomes 0x7f) the serial fits 16 bytes in DER, with no leading
  // zero byte.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
  BN_free(number);
  // Valid from a day ago, so a client whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -86'400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86'400);
  X509_set_pubkey(cert, key);
  // This points into the certificate, so the name is edited in place and not freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and must be copied before BIO_free.
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestCa::TestCa() : impl_(new Impl) {
  impl_->key = newKey();
  impl_->cert = newCertificate(impl_->key, "Kestrune Test World CA");
  // Issuer equal to subject makes this a root.
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  addExtension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() depends on this identifier: "keyid:always" fails if the issuer has none.
  addExtension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  X509_sign(impl_->cert, impl_->key, EVP_sha256());
  caPem_ = pemOf(impl_->cert);
}

TestCa::~TestCa() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

void TestCa::writeCertificate(const std::filesystem::path& file) const {
  std::ofstream(file) << caPem_;
}

IssuedCertificate TestCa::issue(const std::vector<std::string>& dnsNames,
                                const std::vector<std::string>& ipAddresses) const {
  EVP_PKEY* key = newKey();
  // With no DNS names the first IP address serves as common name; with neither, at(0) throws.
  std::string commonName = dnsNames.empty() ? ipAddresses.at(0) : dnsNames.front();
  X509* cert = newCertificate(key, commonName);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  std::string altNames;
  for (const auto& name : dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ipAddresses) altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
  addExtension(cert, impl_->cert, NID_subject_alt_name, altNames);
  addExtension(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  addExtension(cert, impl_->cert, NID_authority_key_identifier, "keyid:always");
  X509_sign(cert, impl_->key, EVP_sha256());
  IssuedCertificate issued{pemOf(cert), pemOf(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return issued;
}

}  // namespace kiv::testworld
