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

ScriptedServer::ScriptedServer(std::function<ScriptedAnswer(const std::string&)> answer)
    : answer_(std::move(answer)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("scripted server: cannot listen on loopback");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], "x", 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string ScriptedServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

ScriptedAnswer ScriptedServer::Complete(int status, const std::string& content_type,
                                        const std::string& body) {
  return {"HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: " + content_type +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
          false};
}

// One connection at a time is enough for one command run at a time.
void ScriptedServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handle(fd);
  }
}

void ScriptedServer::handle(int fd) {
  std::string request;
  char buffer[4096];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buffer, static_cast<size_t>(n));
    head_end = request.find("\r\n\r\n");
  }
  // Read the request body too, so that closing never resets a connection with unread data.
  size_t length = 0;
  if (const auto at = request.find("Content-Length: "); at != std::string::npos && at < head_end)
    length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
  while (request.size() < head_end + 4 + length) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string line = request.substr(0, request.find("\r\n"));
  if (const auto version = line.rfind(" HTTP/"); version != std::string::npos) line.erase(version);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(line);
  }
  const ScriptedAnswer answer = answer_(line);
  for (size_t done = 0; done < answer.bytes.size();) {
    const ssize_t n = ::send(fd, answer.bytes.data() + done, answer.bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (answer.hold_open) {
    held_.push_back(fd);
  } else {
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

}  // namespace testsupport
