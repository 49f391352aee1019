/*
 * Builds a throwaway certificate authority with OpenSSL: it generates P-256 keys, fills in the
 * fields of an X.509 v3 certificate, adds extensions from OpenSSL's configuration strings, signs
 * with SHA-256 and hands everything back as PEM text. The constructor makes a self-signed root
 * whose key and certificate live in `Keys`, behind the header's opaque pointer. `issue` and
 * `self_signed` both go through `leaf`, which differs only in whether the root or the new key
 * signs. Extensions must be added before `sign`, because the signature covers them. Every checked
 * OpenSSL failure throws through `require`.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace tavro::testing {

namespace {

// Deleters that let `unique_ptr` free OpenSSL objects with their own free functions.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Turns a failed OpenSSL step into an exception, so no caller carries on with a half-built
// certificate.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EVP_EC_gen");
    return key;
}

// The context is given both issuer and subject so that values such as "hash" for the key
// identifier can be worked out from the certificate itself.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr, "X509V3_EXT_conf_nid");
    // The extension is copied into the certificate, so the local one is freed straight after.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

CertPtr make_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer) {
    CertPtr cert(X509_new());
    require(cert != nullptr, "X509_new");
    // Versions are counted from zero, so 2 is X.509 v3.
    X509_set_version(cert.get(), 2);
    std::uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial));
    // The shift keeps the random serial's top bit clear, so it stays below 2^63.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    // With no issuer, the certificate names itself as issuer, which makes it self-signed.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
    require(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign");
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

std::string alt_names(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) {
    std::string out;
    for (const std::string& dns : dns_names) out += (out.empty() ? "" : ",") + ("DNS:" + dns);
    for (const std::string& ip : ip_addresses) out += (out.empty() ? "" : ",") + ("IP:" + ip);
    return out;
}

TestCertificate leaf(const std::vector<std::string>& dns_names,
                     const std::vector<std::string>& ip_addresses, X509* issuer,
                     EVP_PKEY* issuer_key) {
    KeyPtr key = make_key();
    // The common name is the first DNS name, or "localhost" when there is none.
    const std::string common_name = dns_names.empty() ? "localhost" : dns_names.front();
    CertPtr cert = make_certificate(key.get(), common_name, issuer);
    // A self-signed leaf is its own issuer in the extension context.
    X509* signer = issuer ? issuer : cert.get();
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names(dns_names, ip_addresses));
    // Without an issuer key, the leaf signs itself with its own new key.
    sign(cert.get(), issuer_key ? issuer_key : key.get());
    return {pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace

struct TestCa::Keys {
    KeyPtr key;
    CertPtr root;
};

// The steps are ordered: a key, then the root certificate, then its extensions, then the
// signature, and only then the PEM text of the finished root.
TestCa::TestCa() : keys_(new Keys) {
    keys_->key = make_key();
    keys_->root = make_certificate(keys_->key.get(), "Tavro Test CA", nullptr);
    add_extension(keys_->root.get(), keys_->root.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(keys_->root.get(), keys_->root.get(), NID_key_usage,
                  "critical,keyCertSign,cRLSign");
    add_extension(keys_->root.get(), keys_->root.get(), NID_subject_key_identifier, "hash");
    sign(keys_->root.get(), keys_->key.get());
    root_pem_ = pem_of(keys_->root.get());
}

TestCa::~TestCa() {
    // Deleting `Keys` frees the root key and certificate through their deleters.
    delete keys_;
}

TestCertificate TestCa::issue(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) const {
    return leaf(dns_names, ip_addresses, keys_->root.get(), keys_->key.get());
}

TestCertificate TestCa::self_signed(const std::vector<std::string>& dns_names) {
    return leaf(dns_names, {}, nullptr, nullptr);
}

}  // namespace tavro::testing
