/*
 * Turns an argument list into one action: RunApp reads the leading global flags, looks the next
 * word up in the command table and hands the remainder to RunCommand, which parses that command's
 * own flags and calls its action with a Context. Both levels, and the two predicates that foretell
 * what a `list` or `stacks` run will print, go through ParseFlags, so they agree on what counts as
 * a flag. A word that names no command, or no word at all, goes to DefaultAction. Malformed flags
 * end in help and a noted usage error, and no action runs.
 */
#include "cli/app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/help_printer.h"
#include "frontend/exit_status.h"
#include "frontend/output.h"
#include "frontend/settings.h"

namespace cli {
namespace {

// "help" comes first because ParseFlags stores a flag under its first name: `-h` also lands under
// "help", where flagTrue looks.
const FlagSpec kHelpFlag{{"help", "h"}, true};
const FlagSpec kVersionFlag{{"version", "v"}, true};

// `out` is left alone when the text is in neither set, such as "yes"; ParseFlags then reports an
// invalid boolean value.
bool parseBool(const std::string& text, bool& out) {
  static const std::set<std::string> yes = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::set<std::string> no = {"0", "f", "F", "false", "FALSE", "False"};
  if (yes.count(text)) return out = true, true;
  if (no.count(text)) return out = false, true;
  return false;
}

// `--help=false` counts as given but is stored as "false", so asking whether the flag was given
// would not be enough.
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
    frontend::NoteUsageError(command.name + ": " + parsed.error);
    return;
  }
  if (flagTrue(parsed, "help")) {
    PrintCommandHelp(command.name, true);
    return;
  }
  Context context;
  context.command = command.name;
  context.args = parsed.rest;
  for (const auto& flag : command.flags) {
    // `values` gets every declared flag, defaults included, while `given` gets just the typed
    // ones, so an action can tell `--size medium` from no flag at all.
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
    // A lone "-" is too short to be a flag, so it ends the flags and stays an ordinary argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    // One dash or two mean the same: `-format` and `--format` both leave "format". A third dash is
    // refused below.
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
        // The next argument is the value even when it starts with a dash: `--title --mode` sets
        // the title to "--mode". Advancing `i` keeps it from being parsed again.
        value = args[++i];
      }
      // A repeated flag overwrites the earlier value, so the last one wins.
      parsed.values[key] = value;
    }
    parsed.given.insert(key);
  }
  parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

namespace {

// Edits between two words: insertions, deletions, substitutions, and swaps of two
// neighbouring letters (the commonest slip, "lsit").
size_t editDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i letters of `a` and the first j of `b`; row and
  // column 0 are pure insertions and deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // For "lsit" and "list", the swap at i = j = 3 costs d[1][1] + 1 = 1, where two
      // substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string UnknownCommandLine(const std::string& word, const std::vector<std::string>& commands) {
  std::vector<std::string> names = commands;
  if (names.empty()) {
    for (const auto& command : CommandTable())
      if (!command.hidden) names.push_back(command.name);
  }
  std::string nearest;
  // Starting at 3 limits suggestions to two edits: a name at distance 3 only sets `tied`, and
  // `nearest` stays empty.
  size_t best = 3;
  bool tied = false;
  for (const auto& name : names) {
    const size_t d = editDistance(word, name);
    if (d < best) {
      best = d;
      nearest = name;
      tied = false;
    } else if (d == best) {
      tied = true;
    }
  }
  std::string line = "unknown command '" + word + "'";
  if (!nearest.empty() && !tied) line += ". Did you mean '" + nearest + "'?";
  return line;
}

bool WantsJsonDocument(const std::vector<std::string>& args) {
  const ParsedFlags global = ParseFlags(args, {kHelpFlag, kVersionFlag});
  if (!global.error.empty() || !global.given.empty() || global.rest.empty()) return false;
  const std::string& command = global.rest.front();
  if (command != "list" && command != "stacks") return false;
  // This repeats the parse RunCommand would do without writing any destination, so the spec has to
  // match the flags the command table gives `list` and `stacks`.
  const ParsedFlags own = ParseFlags({global.rest.begin() + 1, global.rest.end()}, {{{"format"}, false}, kHelpFlag});
  if (!own.error.empty() || own.given.count("help")) return false;
  const auto format = own.values.find("format");
  return format != own.values.end() && format->second == "json";
}

bool RunsListCommand(const std::vector<std::string>& args, bool& json) {
  const ParsedFlags global = ParseFlags(args, {kHelpFlag, kVersionFlag});
  if (!global.error.empty() || !global.given.empty() || global.rest.empty() || global.rest.front() != "list")
    return false;
  const ParsedFlags own = ParseFlags({global.rest.begin() + 1, global.rest.end()}, {{{"format"}, false}, kHelpFlag});
  if (!own.error.empty() || own.given.count("help")) return false;
  const auto format = own.values.find("format");
  // `json` is written only on the way to returning true; after false it still holds the caller's
  // value.
  json = format != own.values.end() && format->second == "json";
  return true;
}

void RunApp(const std::vector<std::string>& args) {
  const ParsedFlags parsed = ParseFlags(args, {kHelpFlag, kVersionFlag});
  if (!parsed.error.empty()) {
    incorrectUsage();
    PrintAppHelp();
    frontend::NoteUsageError(parsed.error);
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
  // An unknown word stays at the front of `rest`, where DefaultAction finds it to name it in the
  // usage error.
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
