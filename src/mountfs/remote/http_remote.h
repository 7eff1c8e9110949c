#pragma once
// The filesystem's own requests to the service's console-file endpoints, over the
// one HTTP layer of the program.
#include <chrono>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "mountfs/remote/remote.h"
#include "net/http.h"

namespace mountfs {

// No overall limit, so large files still transfer; a service that sends no byte
// for this long fails the request instead of holding a kernel request forever.
inline constexpr std::chrono::seconds kRemoteStallLimit{30};
inline constexpr std::chrono::seconds kRemoteConnectLimit{5};
// The stall limit of requests formed from now on: kRemoteStallLimit unless a test shortened it.
std::chrono::milliseconds RemoteStallLimit();
void SetRemoteStallLimitForTesting(std::chrono::milliseconds limit);

class HttpRemote : public Remote {
 public:
  // site: the service's base URL without a trailing "/"; container: the console id.
  HttpRemote(std::string site, std::string container, std::string user_agent);

  ReadResult ReadFile(const std::string& token, const std::string& path) override;
  ListResult ListFiles(const std::string& token, const std::string& path) override;
  RemoteResult Touch(const std::string& token, const std::string& path) override;
  RemoteResult RemoveFile(const std::string& token, const std::string& path) override;
  RemoteResult RemoveDir(const std::string& token, const std::string& path) override;
  RemoteResult RemoveFiles(const std::string& token, const std::vector<std::string>& paths) override;
  RemoteResult Move(const std::string& token, const std::string& src, const std::string& dst) override;
  RemoteResult CreateFolder(const std::string& token, const std::string& path) override;
  RemoteResult UploadFile(const std::string& token, const std::string& path,
                          const std::string& bytes) override;
  RemoteResult ReadFileInto(const std::string& token, const std::string& path, Content& into) override;
  RemoteResult UploadContent(const std::string& token, const std::string& path,
                             const ContentSnapshot& bytes) override;

  // Told of every request that got no answer in time (connect, handshake or answer
  // timed out), from the thread that made it; set before any request is made.
  void SetOnUnanswered(std::function<void()> hook) { on_unanswered_ = std::move(hook); }

 private:
  // Every request goes out here: a kernel request's caller may interrupt it.
  net::Response perform(net::Request&& request) const;
  net::Request base(const std::string& method, const std::string& endpoint, const std::string& token) const;
  RemoteResult exec(const std::string& token, const std::optional<std::string>& commands);
  RemoteResult upload(const std::string& token, const std::string& path, net::MultipartForm form);
  std::string site_, container_, user_agent_;
  std::function<void()> on_unanswered_;
};

// Pieces of the request forms, exposed for their tests.
std::string ShellQuote(std::string_view word);  // one POSIX shell word
std::string ExecBody(std::string_view command,
                     std::initializer_list<std::string_view> paths);  // {"commands": ...}
// The exec bodies of the changes made by console commands; paths are relative to /app.
// None for a path that is not UTF-8, which no JSON text can carry unchanged.
std::optional<std::string> TouchCommand(std::string_view path);
std::optional<std::string> RemoveFileCommand(std::string_view path);
std::optional<std::string> RemoveDirCommand(std::string_view path);
// One command for several files: one already gone is not a failure.
std::optional<std::string> RemoveFilesCommand(const std::vector<std::string>& paths);
std::optional<std::string> MoveCommand(std::string_view src, std::string_view dst);
bool IsUtf8(std::string_view text);
// The listing answer as entries: anything but a JSON object is an empty listing;
// members with a non-string type, a non-number size or an unsafe name are skipped.
std::vector<ListedEntry> ParseListing(std::string_view body);
// "", ".", "..", or a name holding "/" or NUL cannot be a directory entry.
bool IsSafeName(std::string_view name);
// Classifies an answer or a transport failure as the nodes see it.
RemoteResult ClassifyAnswer(const net::Response& response);
// The outcome of console commands from the exec answer (an object from each command to
// its output): success only when none printed anything.
RemoteResult CommandOutcome(std::string_view body);

}  // namespace mountfs
