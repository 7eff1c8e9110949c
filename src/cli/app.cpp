#include "cli/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/help_printer.h"
#include "frontend/output.h"
#include "frontend/settings.h"

namespace cli {
namespace {

const FlagSpec kHelpFlag{{"help", "h"}, true};
const FlagSpec kVersionFlag{{"version", "v"}, true};

bool parseBool(const std::string& text, bool& out) {
  static const std::set<std::string> yes = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::set<std::string> no = {"0", "f", "F", "false", "FALSE", "False"};
  if (yes.count(text)) return out = true, true;
  if (no.count(text)) return out = false, true;
  return false;
}

bool flagTrue(const ParsedFlags& parsed, const std::string& name) {
  auto it = parsed.values.find(name);
  return it != parsed.values.end() && it->second == "true";
}

void incorrectUsage() { frontend::Print("Incorrect Usage.\n\n"); }

}  // namespace

void RunCommand(const Command& command, const std::vector<std::string>& args) {
  std::vector<FlagSpec> specs;
  for (const auto& flag : command.flags) specs.push_back({{flag.name}, false});
  specs.push_back(kHelpFlag);
  // Every parse starts from the defaults, whatever a destination held before.
  for (const auto& flag : command.flags)
    if (flag.destination) *flag.destination = flag.value;

  const ParsedFlags parsed = ParseFlags(args, specs);
  if (!parsed.error.empty()) {
    incorrectUsage();
    PrintCommandHelp(command.name, true);
    return;
  }
  if (flagTrue(parsed, "help")) {
    PrintCommandHelp(command.name, true);
    return;
  }
  Context context;
  context.args = parsed.rest;
  for (const auto& flag : command.flags) {
    context.values[flag.name] = flag.value;
    if (parsed.given.count(flag.name)) {
      context.values[flag.name] = parsed.values.at(flag.name);
      context.given.insert(flag.name);
      if (flag.destination) *flag.destination = parsed.values.at(flag.name);
    }
  }
  if (command.action) command.action(context);
}

std::string Context::String(const std::string& flag) const {
  auto it = values.find(flag);
  return it == values.end() ? "" : it->second;
}

std::vector<std::string> Command::Names() const {
  std::vector<std::string> names{name};
  names.insert(names.end(), aliases.begin(), aliases.end());
  return names;
}

const Command* FindCommand(const std::string& name) {
  for (const auto& command : CommandTable())
    for (const auto& n : command.Names())
      if (n == name) return &command;
  return nullptr;
}

ParsedFlags ParseFlags(const std::vector<std::string>& args, const std::vector<FlagSpec>& specs) {
  ParsedFlags parsed;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      parsed.error = "bad flag syntax: " + arg;
      return parsed;
    }
    std::string name = body, value;
    const auto eq = body.find('=');
    const bool has_value = eq != std::string::npos;
    if (has_value) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const FlagSpec* flag_spec = nullptr;
    for (const auto& s : specs)
      for (const auto& n : s.names)
        if (n == name) flag_spec = &s;
    if (!flag_spec) {
      parsed.error = "flag provided but not defined: -" + name;
      return parsed;
    }
    const std::string& key = flag_spec->names.front();
    if (flag_spec->boolean) {
      bool on = true;
      if (has_value && !parseBool(value, on)) {
        parsed.error = "invalid boolean value \"" + value + "\" for -" + name;
        return parsed;
      }
      parsed.values[key] = on ? "true" : "false";
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          parsed.error = "flag needs an argument: -" + name;
          return parsed;
        }
        value = args[++i];
      }
      parsed.values[key] = value;
    }
    parsed.given.insert(key);
  }
  parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

void RunApp(const std::vector<std::string>& args) {
  const ParsedFlags parsed = ParseFlags(args, {kHelpFlag, kVersionFlag});
  if (!parsed.error.empty()) {
    incorrectUsage();
    PrintAppHelp();
    return;
  }
  if (flagTrue(parsed, "help")) {
    PrintAppHelp();
    return;
  }
  if (flagTrue(parsed, "version")) {
    frontend::Print(std::string("varnook version ") + frontend::version + "\n");
    return;
  }
  if (!parsed.rest.empty()) {
    if (const Command* command = FindCommand(parsed.rest.front())) {
      RunCommand(*command, {parsed.rest.begin() + 1, parsed.rest.end()});
      return;
    }
  }
  Context context;
  context.args = parsed.rest;
  DefaultAction(context);
}

}  // namespace cli
