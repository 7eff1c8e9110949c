#pragma once
// Starts a varnook-emulator on free loopback ports in a temporary directory for
// one test (or one suite), and drives its admin interface.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace testsupport {

struct EmulatorOptions {
  std::string data_dir;          // empty: a fresh temporary directory
  int token_ttl_seconds = 0;     // 0: the emulator's default
  long quota = 0;                // 0: unlimited
};

// One answer of the emulator's service port.
struct HttpAnswer {
  long status = 0;            // 0: no answer (see error)
  std::string body;
  std::string headers;        // the raw header block
  std::string error;          // the transport failure, if any
};

class Emulator {
 public:
  explicit Emulator(EmulatorOptions options = {});  // returns once the emulator is listening
  ~Emulator();                                      // stops it (SIGTERM) and removes a temporary directory
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Settings from DIR/env: VARNOOK_SITE, VARNOOK_SWARM_HOST, VARNOOK_REPO_URL, VARNOOK_SHORT_URL,
  // VARNOOK_DOMAIN, VARNOOK_CA_FILE, EMULATOR_ADMIN_URL, EMULATOR_CLIENT_ID, EMULATOR_CLIENT_SECRET.
  const std::map<std::string, std::string>& env() const { return env_; }
  std::string get(const std::string& name) const;
  const std::string& data_dir() const { return data_dir_; }
  std::string console_dir(const std::string& container_name) const;  // the console's /app on disk

  // Admin interface. Each throws on a transport failure or an answer other than 2xx.
  nlohmann::json Admin(const std::string& method, const std::string& path,
                       const nlohmann::json& body = nullptr) const;
  void Fault(const nlohmann::json& fault) const { Admin("POST", "/admin/faults", fault); }
  void Normal() const { Fault({{"action", "normal"}}); }
  nlohmann::json Requests() const { return Admin("GET", "/admin/requests"); }
  void ClearRequests() const { Admin("DELETE", "/admin/requests"); }
  nlohmann::json SeedConsole(const nlohmann::json& console) const { return Admin("POST", "/admin/consoles", console); }

  // A request to the service port over HTTPS, trusting the emulator's CA. `path` includes any query.
  HttpAnswer Call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::vector<std::string>& headers = {}, long timeout_seconds = 60) const;
  // The same over HTTPS to the container engine port.
  HttpAnswer EngineCall(const std::string& method, const std::string& path, const std::string& body = "",
                        const std::vector<std::string>& headers = {}, long timeout_seconds = 60) const;
  // Like Call, with "Authorization: Bearer <token>" and a JSON content type.
  HttpAnswer Api(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body = "") const;
  // A fresh access token for the emulator's own credentials (throws on failure).
  std::string Token() const;

  // Stops and starts again on the same data directory (and the same ports).
  void Restart();

  // Options for running varnook against this emulator with HOME = `home`.
  RunOptions VarnookOptions(const std::string& home, const std::string& input = "") const;

 private:
  HttpAnswer Request(const std::string& url, const std::string& method, const std::string& body,
                     const std::vector<std::string>& headers, long timeout_seconds) const;
  void start();
  void stop();
  EmulatorOptions options_;
  std::unique_ptr<TempDir> temp_;
  std::string data_dir_;
  std::map<std::string, std::string> env_;
  int pid_ = -1;
};

// A raw TLS connection to the emulator's engine port (verified against its CA), for
// driving exec streams that take the connection over.
class EngineConnection {
 public:
  explicit EngineConnection(const Emulator& emulator);  // throws when it cannot connect
  ~EngineConnection();
  EngineConnection(const EngineConnection&) = delete;
  EngineConnection& operator=(const EngineConnection&) = delete;

  void Send(const std::string& bytes);
  // Reads until `needle` was seen, the peer ended the stream or `limit` passed; returns all read so far.
  std::string ReadUntil(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads until the peer ends the stream or `limit` passes; `ended` tells which.
  std::string ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(20), bool* ended = nullptr);
  // Shuts the sending side of the TCP connection; the TLS session stays open.
  void HalfClose();

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  void* ctx_ = nullptr;
  void* ssl_ = nullptr;
  bool eof_ = false;
  std::string data_;
};

// Writes a configuration file holding the emulator's credentials into HOME/.varnook.
void ConfigureHome(const Emulator& emulator, const std::string& home);

}  // namespace testsupport
