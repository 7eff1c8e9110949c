#pragma once
// A plain-HTTP loopback server whose answers a test scripts, for answer shapes a
// well-behaved server never makes: a body cut short with no length, a chunked body that
// stops, a status line and then silence, a trickle, a connection closed after each answer.
// Every connection is served on a thread of its own and may carry several requests.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ScriptedAnswer {
  std::string bytes;       // sent as they are, status line included
  bool hold_open = false;  // keep the connection open afterwards (until the server stops)
};

class ScriptedServer {
 public:
  // Called for each request a connection carries (head and body, as received). It writes
  // what it likes to `conn` and returns whether the connection carries another request.
  using Conversation = std::function<bool(int conn, const std::string& request)>;
  explicit ScriptedServer(Conversation conversation);
  // `answer` gets the request's method and target ("GET /version"); one request per connection.
  explicit ScriptedServer(std::function<ScriptedAnswer(const std::string& request_line)> answer);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url(const std::string& scheme = "http") const;  // "http://127.0.0.1:PORT"
  std::vector<std::string> requests() const;                   // request lines received, in order
  std::string lastRequest() const;                             // the last request as received
  int accepted() const { return accepted_; }                   // connections so far
  bool stopping() const { return stopping_; }
  // Blocks a conversation until the server stops: silence, for as long as the test lasts.
  void WaitForStop() const;

  // A complete answer with a length, closing the connection.
  static ScriptedAnswer Complete(int status, const std::string& content_type, const std::string& body);
  // Writes all of `bytes`; false once the client has gone (which is no reason to fail).
  static bool Send(int conn, const std::string& bytes);

 private:
  void acceptLoop();
  void serve(int conn);
  // Until `fd` has data; false once the server is stopping.
  bool waitReadable(int fd) const;

  Conversation conversation_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards the members below
  std::vector<std::string> requests_;
  std::string last_;
  std::vector<std::thread> served_;
};

}  // namespace testsupport
