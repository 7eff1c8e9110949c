#pragma once
// A scripted TLS peer standing in for the container engine in unit tests, with
// certificates made by the openssl tool: a CA, a server certificate for 127.0.0.1
// signed by it, and a self-signed one nobody trusts.
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/process.h"

namespace terminaltest {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;

struct Certificates {
  testsupport::TempDir dir;
  std::string ca, cert, key, untrusted_cert, untrusted_key;

  Certificates() {
    const std::string d = dir.path();
    ca = d + "/ca.pem";
    cert = d + "/server.pem";
    key = d + "/server.key";
    untrusted_cert = d + "/self.pem";
    untrusted_key = d + "/self.key";
    const std::string q = " >/dev/null 2>&1";
    const std::string script =
        "cd " + d + " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext" +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca" + q +
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1" + q +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile san.ext" + q +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1" + q;
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificates");
  }
};

using Stream = ssl::stream<asio::ip::tcp::socket>;

// Accepts connections on 127.0.0.1 and runs `serve` for each, one at a time, on its own thread.
class TlsPeer {
 public:
  TlsPeer(const std::string& cert, const std::string& key, std::function<void(Stream&)> serve)
      : tls_(ssl::context::tls_server), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}),
        serve_(std::move(serve)) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, ssl::context::pem);
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsPeer() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the accept with a connection of our own.
    asio::ip::tcp::socket s(ioc_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string host() const { return "tcp://127.0.0.1:" + std::to_string(port()); }

 private:
  void loop() {
    while (!stopping_) {
      Stream stream(ioc_, tls_);
      boost::system::error_code ec;
      acceptor_.accept(stream.lowest_layer(), ec);
      if (ec || stopping_) return;
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      try {
        serve_(stream);
      } catch (const std::exception&) {
      }
    }
  }

  asio::io_context ioc_;
  ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::function<void(Stream&)> serve_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

inline http::request<http::string_body> ReadRequest(Stream& s, boost::beast::flat_buffer& buf) {
  http::request<http::string_body> req;
  http::read(s, buf, req);
  return req;
}

// Writes a whole answer; `raw` is sent as it is (status line, headers, body).
inline void WriteRaw(Stream& s, const std::string& raw) { asio::write(s, asio::buffer(raw)); }

inline std::string Answer(int status, const std::string& reason, const std::string& body,
                          const std::string& type = "text/plain") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Ends the TCP connection with a reset instead of an orderly close.
inline void Reset(Stream& s) {
  linger l{1, 0};
  setsockopt(s.lowest_layer().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  boost::system::error_code ec;
  s.lowest_layer().close(ec);
}

}  // namespace terminaltest
