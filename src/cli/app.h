#pragma once
// The command-line parser: commands with string flags, hidden commands, a
// default action, the global help and version flags and the `help` command.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace cli {

struct StringFlag {
  std::string name;
  std::string usage;
  std::string value;                   // the default
  std::string* destination = nullptr;  // receives the default on every parse, then the given value
};

struct Context {
  std::string command;            // the command's name
  std::vector<std::string> args;  // what remains after the command word and its flags
  std::map<std::string, std::string> values;
  std::set<std::string> given;

  bool IsSet(const std::string& flag) const { return given.count(flag) > 0; }
  std::string String(const std::string& flag) const;
};

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string args_usage;
  bool hidden = false;
  std::vector<StringFlag> flags;
  std::function<void(Context&)> action;

  std::vector<std::string> Names() const;
};

// The program's 20 commands, in help order, followed by the parser's own `help`.
const std::vector<Command>& CommandTable();
const Command* FindCommand(const std::string& name);

// Parses one command's flags (resetting each destination to its default first) and
// runs its action, or prints its help for --help or a malformed flag.
void RunCommand(const Command& command, const std::vector<std::string>& args);

// Whether the arguments ask `list` or `stacks` for JSON: then standard output holds
// only that document.
bool WantsJsonDocument(const std::vector<std::string>& args);
// Whether the arguments run `list` (a run that would print its help or a usage error does
// not); `json` tells the form it prints.
bool RunsListCommand(const std::vector<std::string>& args, bool& json);

// The usage line for a word that names no command: "unknown command 'lsit'", and
// ". Did you mean 'list'?" when exactly one command is nearest, within two edits.
std::string UnknownCommandLine(const std::string& word, const std::vector<std::string>& commands = {});

// Runs the parser over the arguments after the program name.
void RunApp(const std::vector<std::string>& args);

// The default action: the signal watcher, then the not-recognized notice or the shell.
void DefaultAction(Context& context);

// Flag parsing shared by the global flags and every command. Flags come first;
// parsing stops at the first argument that is not a flag, or after "--".
struct FlagSpec {
  std::vector<std::string> names;
  bool boolean = false;
};
struct ParsedFlags {
  std::map<std::string, std::string> values;  // by first name
  std::set<std::string> given;
  std::vector<std::string> rest;
  std::string error;  // non-empty: malformed
};
ParsedFlags ParseFlags(const std::vector<std::string>& args, const std::vector<FlagSpec>& specs);

}  // namespace cli
