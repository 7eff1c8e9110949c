#pragma once
// One listening loopback port: HTTP/1.1 with keep-alive, over TLS or plain,
// a thread per connection, bounded requests and idle time limits.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ssl/context.hpp>

#include "faults.h"
#include "http_types.h"
#include "request_log.h"

namespace emulator {

// One request read from `bytes` as a connection reads it: 0 and the request when it is
// whole, the refusal's status (400, 413, 431) when it cannot be read, -1 when it is cut short.
int ParseRequest(std::string_view bytes, std::size_t body_limit, HttpRequest* out);

struct ListenerConfig {
  std::string name;
  boost::asio::ssl::context* tls = nullptr;  // null: plain HTTP
  HttpHandler handler;
  Faults* faults = nullptr;     // null: never misbehaves
  RequestLog* log = nullptr;    // null: requests are not recorded
  std::size_t body_limit = 1 << 20;
};

class Listener {
 public:
  explicit Listener(ListenerConfig config);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on 127.0.0.1:port (0: a free port). Returns an error text, empty on success.
  std::string Open(int port);
  int port() const { return port_; }
  // Stops listening (new connections are refused) and ends the open connections.
  void Refuse();
  // Listens again on the same port after Refuse; the port stays this listener's meanwhile.
  std::string Resume();
  bool refusing() const;

 private:
  void AcceptLoop(int fd);
  void Serve(int fd);
  void Track(int fd, bool add);
  std::string Bind(int port);

  ListenerConfig config_;
  int port_ = 0;
  mutable std::mutex mu_;
  int listen_fd_ = -1;
  int reserve_fd_ = -1;  // keeps the port bound, without listening, while refusing
  std::thread accept_thread_;
  std::set<int> connections_;
  std::atomic<int> active_{0};
  std::atomic<std::uint64_t> connections_served_{0};  // numbers each connection for the request log
};

}  // namespace emulator
