// The server's TLS context: OpenSSL's defaults for ciphers, no protocol older than TLS 1.2, no
// renegotiation, and the certificate checked against its key before the server serves with it.
#include "server/tls.h"

#include <openssl/ssl.h>

#include <stdexcept>

namespace server {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> make_tls_context(const std::string& cert, const std::string& key) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    throw std::runtime_error("TLS: cannot require TLS 1.2 or newer");
  }
  SSL_CTX_set_options(
      native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // A key behind a password would have OpenSSL ask for it on the terminal, holding up the
  // server (and every SIGHUP): no password is given, so such a key fails to load.
  context->set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); });
  // The key first: a certificate that is not the key's then leaves the context without one,
  // which the check below names (the other order reports a bare "key values mismatch").
  boost::system::error_code ec;
  context->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) {
    throw std::runtime_error("cannot read the TLS key " + key +
                             " (an encrypted key is not read): " + ec.message());
  }
  context->use_certificate_chain_file(cert, ec);
  if (ec) throw std::runtime_error("cannot read the TLS certificate " + cert + ": " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1) {
    throw std::runtime_error("the TLS key " + key + " is not the certificate's (" + cert + ")");
  }
  return context;
}

}  // namespace server
