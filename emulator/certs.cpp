/*
 * Makes and stores a small certificate chain: a self-signed CA and a server certificate signed by
 * it. EnsureCertificates loads what is on disk and generates only what does not load, with NewCert
 * building both kinds of certificate and PemOf turning the results into text. The unique_ptr
 * aliases own the OpenSSL objects, and a null pointer means failure. A new CA forces a new server
 * certificate, since the old one would not verify against it.
 */
#include "certs.h"

#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>

#include "util.h"

namespace emulator {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Writes the key without encryption, as no cipher or passphrase is given; the file mode has to
// protect it.
std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string PemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values such as "hash" and "keyid:always" be worked out from the subject's and
  // the issuer's certificates, so the subject's public key must be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// Without an issuer the result is a self-signed CA certificate; with one it is a server
// certificate signed by issuer_key. Returns null if an extension or the signature fails.
Cert NewCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new(), X509_free);
  // Version numbers count from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // The bytes are read as a big-endian number, so the top bit of the first one is the sign bit in
  // DER: 0xff becomes 0x7f.
  serial_bytes[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting a day in the past lets a client whose clock runs a little behind accept a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This pointer refers to the name inside the certificate: entries added to it change the
  // certificate, and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("varnook emulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  bool ok;
  if (!issuer) {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // The authority key identifier is taken from the CA's subject key identifier, so the CA must
    // carry one. Clients match the address they dial against the alternative names, hence both the
    // IP and the DNS entry.
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
         AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers all fields and extensions set above.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return Cert(nullptr, X509_free);
  return cert;
}

// A missing file and one that does not parse both give null, which the caller treats as a reason
// to generate.
Key LoadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return Key(nullptr, EVP_PKEY_free);
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return Key(k, EVP_PKEY_free);
}

Cert LoadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return Cert(nullptr, X509_free);
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return Cert(c, X509_free);
}

}  // namespace

std::string EnsureCertificates(const std::string& data_dir, CertPaths* paths) {
  namespace fs = std::filesystem;
  paths->ca_cert = data_dir + "/ca.pem";
  paths->server_cert = data_dir + "/server.pem";
  paths->server_key = data_dir + "/server-key.pem";
  const std::string ca_key_path = data_dir + "/ca-key.pem";

  Key ca_key = LoadKey(ca_key_path);
  Cert ca = LoadCert(paths->ca_cert);
  // Key and certificate are replaced together: a new key would not match the old certificate.
  if (!ca_key || !ca) {
    ca_key = Key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!ca_key) return "cannot generate a key";
    ca = NewCert(ca_key.get(), "varnook emulator CA", nullptr, nullptr);
    if (!ca) return "cannot make the CA certificate";
    if (!WriteFileAtomic(ca_key_path, PemOf(ca_key.get()), 0600) || !WriteFileAtomic(paths->ca_cert, PemOf(ca.get())))
      return "cannot write the CA files in " + data_dir;
    fs::remove(paths->server_cert);  // a new CA needs a new server certificate
  }
  if (LoadCert(paths->server_cert) && LoadKey(paths->server_key)) return {};
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return "cannot generate a key";
  Cert cert = NewCert(key.get(), "127.0.0.1", ca.get(), ca_key.get());
  if (!cert) return "cannot make the server certificate";
  // The server certificate comes first in the file, followed by the CA: TLS servers expect their
  // own certificate at the head of a chain, and LoadCert reads only the first one.
  if (!WriteFileAtomic(paths->server_key, PemOf(key.get()), 0600) ||
      !WriteFileAtomic(paths->server_cert, PemOf(cert.get()) + PemOf(ca.get())))
    return "cannot write the server certificate in " + data_dir;
  return {};
}

}  // namespace emulator
