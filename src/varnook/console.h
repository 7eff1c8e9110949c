#pragma once
// The library's view of one console and the operations on it.
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/error.h"
#include "net/http.h"

namespace varnook {

struct CommandJson {
  std::string command;
  std::string result;
};

struct FileJson {
  std::string Name, Path, Type;
  double Size = 0;
};

class Console {
 public:
  std::string Title() const { return title; }
  std::string Name() const { return name; }
  std::string ContainerName() const { return containerName; }
  std::string ContainerType() const { return containerType; }
  std::string Permalink() const { return permalink; }
  std::string Url() const { return url; }
  std::string EmbedUrl() const { return embedUrl; }
  std::string TerminalUrl() const { return terminalUrl; }

  // `unanswered`, when given, gets the failure kind of a request that got no answer.
  Result<std::string> Status(net::FailureKind* unanswered = nullptr) const;
  Error Start() const;
  Error Stop() const;
  Error Restart() const;
  Error ConnectClient() const;
  Error DisconnectClient() const;
  Error Remove() const;
  Result<std::vector<CommandJson>> Exec(const std::string& command) const;
  Result<std::string> ReadFile(const std::string& file) const;
  Result<std::vector<FileJson>> Search(const std::string& term) const;
  Result<std::string> UploadFile(const std::string& src_file, const std::string& dst_file) const;

  std::int64_t id = 0;
  std::string content, title, name, containerName, containerType, customImage, createdAt,
      permalink, url, embedUrl, terminalUrl, isHeadless;
};

Result<Console> GetConsole(const std::string& console_id);
// The service's answers as the calls above read them.
Result<Console> DecodeConsole(const std::string& body);
Result<std::vector<CommandJson>> DecodeCommands(const std::string& body);

}  // namespace varnook
