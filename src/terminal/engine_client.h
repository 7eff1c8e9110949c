#pragma once
// A client of the container engine's exec operations, over TLS with the
// engine's certificate verified against the system CAs plus an optional extra CA.
// Each request uses a connection of its own and is over within 20 s (connect,
// handshake, request and answer together); a taken-over stream has no limit.
#include <chrono>
#include <memory>
#include <string>

#include "frontend/error.h"
#include "terminal/engine_host.h"
#include "terminal/exec_config.h"
#include "terminal/hijacked_connection.h"

namespace terminal {

inline constexpr const char* kEngineUserAgent = "Docker-Client/1.10.3 (varnook)";

// Shortens the limit of every engine request, so tests need not wait.
void SetEngineTimeLimitForTesting(std::chrono::milliseconds limit);

class EngineClient {
 public:
  // `host_setting` is "tcp://host:port"; `ca_file` may be empty.
  static Result<EngineClient> Create(const std::string& host_setting, const std::string& ca_file);

  Result<std::string> ExecCreate(const std::string& container, const ExecConfig& config) const;
  Result<std::unique_ptr<HijackedConnection>> ExecStart(const std::string& exec_id, const ExecConfig& config) const;
  Error ExecResize(const std::string& exec_id, int rows, int cols) const;
  // Whether the exec's process still runs (GET /exec/ID/json).
  Result<bool> ExecRunning(const std::string& exec_id) const;

  const EngineEndpoint& endpoint() const { return endpoint_; }

 private:
  std::string url(const std::string& target) const;
  EngineEndpoint endpoint_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

// The answers to exec create and exec inspect, apart from the connection that carried them.
Result<std::string> ExecIdFromAnswer(const std::string& body);
Result<bool> RunningFromAnswer(const std::string& body);

}  // namespace terminal
