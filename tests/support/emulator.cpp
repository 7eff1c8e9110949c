/*
 * Runs the emulator binary as a child process for tests and talks to it. Starting forks and
 * executes the binary, waits for the env file in the data directory and parses it into a map, from
 * which the later calls take addresses, credentials and the CA path. Admin calls throw when they
 * fail, while API and engine calls hand back status, body and error for the test to judge. A
 * separate raw TLS connection to the engine port lets a test send bytes as it likes, close its
 * sending side and collect whatever comes back.
 */
#include "support/emulator.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

// Undoes shell single-quoting; a value without a leading quote is returned as it is. The sequence
// '\'' stands for one quote, so 'it'\''s' gives it's: at index 3 the four characters match, one
// quote is added, and i moves to 7, the s. The loop ends before the closing quote.
std::string Unquote(const std::string& v) {
  if (v.size() < 2 || v.front() != '\'') return v;
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v.compare(i, 4, "'\\''") == 0) {
      out += '\'';
      i += 3;
    } else {
      out += v[i];
    }
  }
  return out;
}

// The write callback for libcurl, which may call it several times per answer, hence the append.
// Returning fewer bytes than it was given would abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

Emulator::Emulator(EmulatorOptions options) : options_(std::move(options)) {
  // Without a given directory the object owns a temporary one; a given one is left in place
  // afterwards.
  if (options_.data_dir.empty()) {
    temp_ = std::make_unique<TempDir>();
    data_dir_ = temp_->path() + "/data";
  } else {
    data_dir_ = options_.data_dir;
  }
  start();
}

// Runs before the members are destroyed, so the process has ended when the temporary directory
// goes.
Emulator::~Emulator() { stop(); }

std::string Emulator::get(const std::string& name) const {
  auto it = env_.find(name);
  if (it == env_.end()) throw std::runtime_error("the emulator's env has no " + name);
  return it->second;
}

std::string Emulator::console_dir(const std::string& container_name) const {
  return data_dir_ + "/consoles/" + container_name;
}

void Emulator::start() {
  std::filesystem::create_directories(data_dir_);
  const std::string env_path = data_dir_ + "/env";
  // The file's appearance is the sign that the emulator is ready. One left from an earlier run
  // would end the wait at once and give old values.
  std::filesystem::remove(env_path);
  std::vector<std::string> args = {EMULATOR_BINARY, "--data", data_dir_};
  // On the first start env_ is empty and the port is passed as 0. Later a URL ending in :8443
  // gives 8443, which is why env_ is cleared only after the new process is up.
  auto port_of = [&](const char* name) -> std::string {
    auto it = env_.find(name);
    if (it == env_.end()) return "0";
    const std::string& url = it->second;
    return url.substr(url.rfind(':') + 1);
  };
  // A restart keeps the ports, so addresses handed out before stay valid.
  args.insert(args.end(), {"--port", port_of("VARNOOK_SITE"), "--engine-port", port_of("VARNOOK_SWARM_HOST"),
                           "--admin-port", port_of("EMULATOR_ADMIN_URL")});
  if (options_.token_ttl_seconds > 0) args.insert(args.end(), {"--token-ttl", std::to_string(options_.token_ttl_seconds)});
  if (options_.quota > 0) args.insert(args.end(), {"--quota", std::to_string(options_.quota)});
  // argv points into the strings of args, so args must not change from here on. Both are built
  // before fork, which leaves the child just plain system calls to make.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = data_dir_ + "/emulator.log";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process; the parent sees the exit in its wait loop.
    _exit(127);
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(env_path)) {
    int status = 0;
    // waitpid has reaped the child here, so pid_ is reset: the number may be reused, and stop()
    // must not signal it.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the emulator exited at start; see " + log_path + ": " + ReadFile(log_path));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("the emulator did not start within 30 seconds; see " + log_path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  env_.clear();
  std::string text = ReadFile(env_path);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    std::size_t eq = line.find('=');
    // Splits at the first =, so a value may contain more of them. Lines without one are skipped.
    if (eq != std::string::npos) env_[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
    pos = eol + 1;
  }
}

void Emulator::stop() {
  // kill with 0 or -1 would reach a whole group of processes, not one child.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // A result of 0 means still running. After 10 seconds SIGKILL follows, and the blocking waitpid
  // then reaps the child so that no zombie is left.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

void Emulator::Restart() {
  stop();
  start();
}

nlohmann::json Emulator::Admin(const std::string& method, const std::string& path, const nlohmann::json& body) const {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::string url = get("EMULATOR_ADMIN_URL") + path;
  std::string payload = body.is_null() ? std::string() : body.dump();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps proxy settings in the environment from catching requests to the local emulator.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // A POST gets its body set even when empty, so that it goes out with a length of 0. libcurl does
  // not copy POSTFIELDS, so payload must live until the transfer is done.
  if (method == "POST" || !payload.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Thrown only after the cleanup above, so a failed call leaks neither the handle nor the header
  // list.
  if (rc != CURLE_OK) throw std::runtime_error(method + " " + path + ": " + curl_easy_strerror(rc));
  if (status < 200 || status > 299)
    throw std::runtime_error(method + " " + path + " answered " + std::to_string(status) + ": " + answer);
  return answer.empty() ? nlohmann::json() : nlohmann::json::parse(answer);
}

HttpAnswer Emulator::Call(const std::string& method, const std::string& path, const std::string& body,
                          const std::vector<std::string>& headers, long timeout_seconds) const {
  return Request(get("VARNOOK_SITE") + path, method, body, headers, timeout_seconds);
}

HttpAnswer Emulator::EngineCall(const std::string& method, const std::string& path, const std::string& body,
                                const std::vector<std::string>& headers, long timeout_seconds) const {
  std::string host = get("VARNOOK_SWARM_HOST").substr(std::string("tcp://").size());
  return Request("https://" + host + path, method, body, headers, timeout_seconds);
}

// A failed transfer does not throw: error gets libcurl's text, status keeps its initial value, and
// body and headers hold whatever had arrived.
HttpAnswer Emulator::Request(const std::string& url, const std::string& method, const std::string& body,
                             const std::vector<std::string>& headers, long timeout_seconds) const {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::string ca = get("VARNOOK_CA_FILE");
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // Without NOBODY, libcurl would wait for the body that a HEAD answer's Content-Length announces
  // but does not send.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  else answer.error = curl_easy_strerror(rc);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

HttpAnswer Emulator::Api(const std::string& method, const std::string& path, const std::string& token,
                         const std::string& body) const {
  return Call(method, path, body, {"Authorization: Bearer " + token, "Content-Type: application/json"});
}

// Each call is a new exchange with the emulator, so it also appears in the request log.
std::string Emulator::Token() const {
  nlohmann::json request = {{"grant_type", "client_credentials"},
                            {"client_id", get("EMULATOR_CLIENT_ID")},
                            {"client_secret", get("EMULATOR_CLIENT_SECRET")}};
  HttpAnswer a = Call("POST", "/oauth/token", request.dump(), {"Content-Type: application/json"});
  if (a.status != 200) throw std::runtime_error("token exchange answered " + std::to_string(a.status) + a.error);
  return nlohmann::json::parse(a.body).at("access_token").get<std::string>();
}

RunOptions Emulator::VarnookOptions(const std::string& home, const std::string& input) const {
  RunOptions options;
  options.input = input;
  options.env["HOME"] = home;
  // Passes on the VARNOOK_ settings alone; the EMULATOR_ entries, such as the admin address and
  // client secret, stay out of the program's environment.
  for (const auto& [k, v] : env_)
    if (k.rfind("VARNOOK_", 0) == 0) options.env[k] = v;
  return options;
}

void ConfigureHome(const Emulator& emulator, const std::string& home) {
  const std::string dir = home + "/.varnook";
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0755);
  // A check time of now keeps the daily version check out of the tests' requests.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const std::string path = dir + "/config";
  WriteFile(path, "[credentials]\nclient_id     = " + emulator.get("EMULATOR_CLIENT_ID") +
                      "\nclient_secret = " + emulator.get("EMULATOR_CLIENT_SECRET") + "\n\n[update]\nlast_update = " +
                      when + "\n\n");
  // Set explicitly, since the mode from creation depends on the umask and the file holds the
  // client secret.
  chmod(path.c_str(), 0600);
}

}  // namespace testsupport

// ---- EngineConnection ----

namespace testsupport {

EngineConnection::EngineConnection(const Emulator& emulator) {
  std::string hostport = emulator.get("VARNOOK_SWARM_HOST").substr(std::string("tcp://").size());
  // Only the port is taken from the setting; the connection itself goes to the loopback address.
  int port = std::stoi(hostport.substr(hostport.rfind(':') + 1));
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to the engine port");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ctx_ = ctx;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, emulator.get("VARNOOK_CA_FILE").c_str(), nullptr) != 1)
    throw std::runtime_error("cannot load the emulator's CA");
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  SSL_set1_host(ssl, "127.0.0.1");
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) throw std::runtime_error("TLS handshake with the engine failed");
}

EngineConnection::~EngineConnection() {
  // The SSL object does not own the descriptor given by SSL_set_fd, so the socket is closed
  // separately.
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

void EngineConnection::Send(const std::string& bytes) {
  std::size_t done = 0;
  // SSL_write may take part of the data, so the loop goes on from done. Empty input sends nothing,
  // which avoids an SSL_write of length 0.
  while (done < bytes.size()) {
    int n = SSL_write(static_cast<SSL*>(ssl_), bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0) throw std::runtime_error("writing to the engine failed");
    done += static_cast<std::size_t>(n);
  }
}

// True means that reading may go on, not that bytes arrived; false means that the deadline passed,
// the wait failed or the stream ended. Bytes are added to data_.
bool EngineConnection::ReadSome(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  SSL* ssl = static_cast<SSL*>(ssl_);
  // Bytes already decrypted inside OpenSSL do not make the socket readable, so poll could wait in
  // vain while they are pending.
  if (SSL_pending(ssl) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  char buf[16384];
  int n = SSL_read(ssl, buf, sizeof buf);
  if (n > 0) {
    data_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int err = SSL_get_error(ssl, n);
  // Part of a TLS record came in, too little to give any data yet; the caller's loop tries again.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
  eof_ = true;  // close-notify, or the connection ended
  return false;
}

// Returns everything received since the connection opened, not just the new part. On a timeout or
// an early end the needle is absent from the result, so the caller has to check for it.
std::string EngineConnection::ReadUntil(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (data_.find(needle) == std::string::npos && ReadSome(deadline)) {
  }
  return data_;
}

std::string EngineConnection::ReadToEnd(std::chrono::milliseconds limit, bool* ended) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ReadSome(deadline)) {
  }
  // Tells a stream that the engine ended from one that merely ran out of time, as both return the
  // data so far.
  if (ended) *ended = eof_;
  return data_;
}

// Closes the sending side of the TCP socket without a TLS close-notify; answers can still be read.
void EngineConnection::HalfClose() { ::shutdown(fd_, SHUT_WR); }

}  // namespace testsupport
