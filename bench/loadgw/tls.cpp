/*
 * Builds the server's SSL_CTX from the certificate and key files given or from a pair generated in
 * memory, and makes one SSL per connection from it. Each session reads and writes through a single
 * BIO that carries a pointer to its Conn.
 */
#include "tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "fatal.h"
#include "receive.h"

namespace loadgw {
namespace {

// A throw-away P-256 key and self-signed certificate for the self-test.
void useGeneratedCertificate(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) failTls("generating a key");
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting a minute in the past allows for a peer whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // The signature covers the fields set above, so it has to come last.
  if (!X509_sign(cert, key, EVP_sha256())) failTls("signing the certificate");
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    failTls("using the generated certificate");
  // The context holds its own references to both, so these can go.
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

SSL_CTX* makeTlsContext(const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) failTls("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Idle connections keep no TLS buffers: tens of thousands of them add up.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!o.cert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1) failTls(o.cert.c_str());
    if (SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1)
      failTls(o.key.c_str());
  } else {
    useGeneratedCertificate(ctx);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) failTls("certificate and key");
  // A negative count leaves OpenSSL's default number of session tickets.
  if (o.tickets >= 0) SSL_CTX_set_num_tickets(ctx, size_t(o.tickets));
  return ctx;
}

SSL* newServerSession(SSL_CTX* ctx, Conn& c) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) failTls("SSL_new");
  BIO* bio = BIO_new(stampedSocketBio());
  if (!bio) failTls("BIO_new");
  // The BIO keeps this address, so c must not move or be destroyed before the session.
  BIO_set_data(bio, &c);
  // The session takes over the one reference to the BIO, which serves both directions; SSL_free
  // releases it.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return ssl;
}

}  // namespace loadgw
