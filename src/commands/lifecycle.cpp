/*
 * Creates, starts, stops, restarts and removes consoles, and runs commands in them. Each command
 * first gets a token from CommandToken, which may itself print or prompt, then calls the service
 * and prints the outcome. Starting, stopping and restarting share changeConsole; they and the
 * removal open a line ending in " ... " that finishLine completes.
 */
#include "commands/lifecycle.h"

#include "api/consoles.h"
#include "api/stacks.h"
#include "commands/credentials.h"
#include "commands/outcome.h"
#include "frontend/exit_status.h"
#include "frontend/output.h"
#include "frontend/settings.h"
#include "frontend/text_format.h"

namespace commands {
namespace {

using frontend::color;
using frontend::Print;

// The end of input isn't reported: with no text read the answer is empty, which means the default
// when creating a console and a refusal when removing one.
std::string readAnswer(const std::string& prompt) {
  std::string line;
  frontend::AskLine(prompt, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// Ends the "<Doing> console ID ... " line: "Done." only when the service accepted the call.
void finishLine(const Error& err, const std::string& console_id) {
  if (err.empty()) {
    Print(color("Done.\n", "response"));
    return;
  }
  frontend::NoteFailure();
  Print(color("Error.\n", "error"));
  if (Contains(err, "Usage Exceeded")) {
    PrintUsageExceeded();
  } else {
    PrintFailure(err, console_id);
  }
}

using Call = Error (*)(const std::string&, const std::string&);

// `call` takes the token first and the id second, two strings the compiler can't tell apart. The
// token is fetched before the line is opened, so that prompts don't break into it.
void changeConsole(const std::string& console_id, const char* doing, Call call) {
  const std::string token = CommandToken();
  Print(color(std::string(doing) + " console " + console_id + " ... ", "response"));
  finishLine(call(token, console_id), console_id);
}

}  // namespace

void CmdCreateConsole(const api::ConsoleExtra& console) {
  const std::string token = CommandToken();
  api::ConsoleExtra record = console;
  // Only a wholly empty record leads to questions; a partly filled one gets defaults for type,
  // size and mode and keeps the rest.
  if (console.empty()) {
    const std::string type = readAnswer(color("Type (bash, ruby, python, ... ) [ bash ]: ", "prompt"));
    const std::string title = readAnswer(color("Title [ ]: ", "prompt"));
    // Filled by position, so the values must follow the field order of ConsoleExtra.
    record = {0, title, "medium", type.empty() ? "bash" : type, "", "draft"};
  } else {
    if (record.Type.empty()) record.Type = "bash";
    if (record.Size.empty()) record.Size = "medium";
    if (record.Mode.empty()) record.Mode = "draft";
  }

  Print(color("Creating console ...", "response"));
  const auto created = api::CreateConsole(token, record);
  if (Contains(created.err, "Usage Exceeded")) {
    Print(color(" Error.\n", "error"));
    PrintUsageExceeded();
    return;
  }
  const std::string& id = created.value.ContainerName;
  // The id decides success: an answer without one counts as a failure, whatever the error text
  // says.
  if (id.empty()) {
    frontend::NoteFailure();
    Print(color(" Error.\n", "error"));
    Print(color("There was an error creating the console. Please verify if you choose the right type.\n", "error"));
    return;
  }
  const std::string shown_id = frontend::EscapeControls(id);
  Print(color(" Done! \n", "response") + color("Console ID:  " + shown_id + " \n", "response") +
        color("Console URL: " + frontend::EscapeControls(created.value.Url) + " \n", "response"));
  // Looks up the type actually sent, with its default filled in. A framework stack adds a second
  // address: id "abc" and identifier "rails" give a host starting with "abc-rails."; an empty
  // lookup just leaves the line out.
  const api::StackJson stack = api::GetStackInfo(token, record.Type);
  if (!api::IsEmpty(stack) && stack.Group == "framework") {
    Print(color(frontend::EscapeControls(stack.ShortName) + " URL: https://" + shown_id + "-" +
                    frontend::EscapeControls(stack.Identifier) + "." + frontend::console_domain() + " \n",
                "response"));
  }
}

void CmdStartConsole(const std::string& id) { changeConsole(id, "Starting", api::StartConsole); }
void CmdStopConsole(const std::string& id) { changeConsole(id, "Stopping", api::StopConsole); }
void CmdRestartConsole(const std::string& id) { changeConsole(id, "Restarting", api::RestartConsole); }

void CmdRemoveConsole(const std::string& console_id) {
  const std::string token = CommandToken();
  // Here "[yes]" is the word to type, not a default: an empty line, "y" or "YES" all keep the
  // console.
  if (readAnswer(color("Are you sure you want to remove the console? [yes]: ", "prompt")) != "yes") {
    Print(color("Console " + console_id + " was not removed.\n", "response"));
    return;
  }
  Print(color("Removing console " + console_id + " ... ", "response"));
  finishLine(api::RemoveConsole(token, console_id), console_id);
}

void CmdExecConsole(const std::string& console_id, const std::string& command) {
  const std::string token = CommandToken();
  const auto results = api::ExecConsole(token, console_id, command);
  if (Contains(results.err, "Usage Exceeded")) {
    PrintUsageExceeded();
    return;
  }
  if (!results.ok()) {
    PrintFailure(results.err, console_id);
    return;
  }
  // Output goes out as received: never through a format.
  std::string out;
  // The results are joined in the order received and printed in one go.
  for (const auto& r : results.value) out += color(r.result, "response");
  Print(out);
}

}  // namespace commands
