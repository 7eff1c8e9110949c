/*
 * Listens on a loopback port and hands each request to a conversation callback that writes the raw
 * answer itself. One thread accepts connections and starts a further thread per connection, which
 * gathers a whole request, records it under the mutex and then runs the callback without the lock.
 * Every blocking wait goes through waitReadable, which also watches a stop pipe, so a single byte
 * written by the destructor wakes all of them.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

ScriptedServer::ScriptedServer(Conversation conversation) : conversation_(std::move(conversation)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so the system picks a free one and getsockname reads it back.
  // The stop pipe must exist before the accepting thread starts, because that thread polls it at
  // once.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("scripted server: cannot listen on loopback");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::ScriptedServer(std::function<ScriptedAnswer(const std::string&)> answer)
    : ScriptedServer([this, answer = std::move(answer)](int conn, const std::string& request) {
        // "GET /version HTTP/1.1" is cut to "GET /version" before the answer function sees it.
        const ScriptedAnswer scripted = answer(request.substr(0, request.find(" HTTP/")));
        Send(conn, scripted.bytes);
        if (scripted.hold_open) WaitForStop();
        else ::shutdown(conn, SHUT_WR);
        return false;
      }) {}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], "x", 1);  // never read: every waiter sees it
  // The accepting thread is joined first, so that no thread can be added to served_ once the list
  // is taken.
  acceptor_.join();
  std::vector<std::thread> served;
  {
    std::lock_guard lock(mu_);
    // The threads are joined outside the lock, since a connection still recording its request
    // needs the same mutex to finish.
    served.swap(served_);
  }
  for (auto& t : served) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string ScriptedServer::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string ScriptedServer::lastRequest() const {
  std::lock_guard lock(mu_);
  return last_;
}

void ScriptedServer::WaitForStop() const {
  // poll ignores a negative descriptor, which leaves the stop pipe as the one thing that can end
  // this wait.
  while (waitReadable(-1)) {
  }
}

ScriptedAnswer ScriptedServer::Complete(int status, const std::string& content_type,
                                        const std::string& body) {
  return {"HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: " + content_type +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
          false};
}

bool ScriptedServer::Send(int conn, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a departed client into an error return instead of a SIGPIPE
    // that would end the test process.
    const ssize_t n = ::send(conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ScriptedServer::waitReadable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop pipe is looked at first, so stopping wins over data that is also waiting.
    if (fds[0].revents) return false;
    if (fds[1].revents) return true;
  }
}

void ScriptedServer::acceptLoop() {
  while (waitReadable(listen_fd_)) {
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    served_.emplace_back([this, conn] { serve(conn); });
  }
}

void ScriptedServer::serve(int conn) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    // Read the request's body too, so that closing never resets a connection with unread data.
    size_t need = std::string::npos;
    while (need == std::string::npos || pending.size() < need) {
      if (need == std::string::npos) {
        if (const auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
          // A head of 60 bytes, blank line included, with "Content-Length: 5" makes need 65;
          // without that header, the request ends at the blank line. The position check keeps the
          // same words inside a body from being taken for a header.
          need = end + 4;
          if (const auto at = pending.find("Content-Length: "); at != std::string::npos && at < end)
            need += std::strtoul(pending.c_str() + at + 16, nullptr, 10);
          continue;
        }
      }
      const ssize_t n = waitReadable(conn) ? ::read(conn, buffer, sizeof buffer) : 0;
      if (n <= 0) return (void)::close(conn);
      pending.append(buffer, static_cast<size_t>(n));
    }
    const std::string request = pending.substr(0, need);
    // Bytes past this request stay in pending as the start of the next one on the same connection.
    pending.erase(0, need);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request.substr(0, request.find(" HTTP/")));
      last_ = request;
    }
    if (!conversation_(conn, request)) return (void)::close(conn);
  }
}

}  // namespace testsupport
