#pragma once
// Records of the service's console answers, as the program's own calls decode them.
#include <cstdint>
#include <string>
#include <vector>

namespace api {

struct ConsoleJson {
  std::int64_t Id = 0;
  std::string Content, Title, Name, ContainerName, ContainerType, CustomImage, CreatedAt, Permalink;
};

struct ConsoleCollection {
  std::vector<ConsoleJson> Consoles;
};

// The answer record of start, stop, restart and create.
struct Console {
  std::string Url, ContainerName;
};

// What `create` passes on; an entirely empty record means "ask for everything".
struct ConsoleExtra {
  std::int64_t Id = 0;
  std::string Title, Size, Type, Hostname, Mode;
  bool empty() const {
    return Id == 0 && Title.empty() && Size.empty() && Type.empty() && Hostname.empty() && Mode.empty();
  }
};

struct JsonCommand {
  std::string command, result;
};

struct StackJson {
  std::string Identifier, Name, ShortName, Version, ImageName, Group;
};

struct StackCollection {
  std::vector<StackJson> Stacks;
};

}  // namespace api
