#pragma once
// The engine connection after exec start: the raw byte stream of the remote
// shell's terminal in both directions, over the TLS session of the request.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

namespace terminal {

struct HijackedConnection {
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  std::unique_ptr<boost::asio::io_context> ioc;
  std::shared_ptr<boost::asio::ssl::context> tls;  // outlives the stream that uses it
  std::unique_ptr<Stream> stream;
  boost::beast::flat_buffer pending;  // stream bytes that arrived with the answer's headers

  void Close();  // closes the TCP connection; safe to call more than once
  ~HijackedConnection() { Close(); }
};

}  // namespace terminal
