#pragma once
// What the requests of one process share: kept-alive connections, the DNS and
// TLS-session caches, and the trusted certificates, loaded once.
#include <curl/curl.h>

#include <cstdint>

typedef struct ssl_ctx_st SSL_CTX;

namespace net {

// A multi handle whose connection cache holds connections kept alive by earlier
// requests. A connection is only ever used by one thread at a time: whoever
// takes a handle owns it until it gives it back.
class ConnectionPool {
 public:
  static ConnectionPool& Instance();
  CURLM* Take();
  void Give(CURLM* multi);
  CURLSH* share() const { return share_; }

 private:
  ConnectionPool();
  CURLSH* share_ = nullptr;
};

// While one lives, the requests of its thread open connections of their own instead of
// taking idle ones, and leave them to the pool when done: the pool is warmed for the
// requests that follow, and none of them waits behind the warming.
class FreshConnections {
 public:
  FreshConnections();
  ~FreshConnections();
  FreshConnections(const FreshConnections&) = delete;
  FreshConnections& operator=(const FreshConnections&) = delete;

 private:
  bool was_;
};

// Replaces the context's certificate store with the process-wide one: the
// system's CAs and the configured extra certificate(s).
void UseTrustedCertificates(SSL_CTX* ctx);

// Opens a socket for a request and counts it; the caller learns it to watch the connect.
curl_socket_t OpenCountedSocket(const struct curl_sockaddr* address);

}  // namespace net
