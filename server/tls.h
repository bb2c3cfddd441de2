// TLS for quern serve: the stream type of a connection over TLS, and the server's context — its
// certificate chain and key, TLS 1.2 and 1.3 only. Not installed.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <string>

namespace server {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A server context for PEM files: `cert`, the certificate chain (the server's first), and `key`,
// its private key. Throws std::runtime_error naming the file that cannot be read, or saying that
// the key is not the certificate's.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& cert,
                                                            const std::string& key);

}  // namespace server
