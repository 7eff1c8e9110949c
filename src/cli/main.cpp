// Start-up, in this order: process-wide values, the log, the application, the
// client library with the stored credentials, the command table, the start-up
// check, the parser, and last the colour reset. The exit status is 1 when the
// command's operation failed (or standard output could not be written), 2 for a usage error.
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/help_printer.h"
#include "commands/credentials.h"
#include "commands/listing.h"
#include "frontend/exit_status.h"
#include "frontend/log.h"
#include "frontend/output.h"
#include "frontend/settings.h"
#include "state/config.h"
#include "state/update.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A script reading JSON gets only the document on standard output, from the very
  // first line (the version notice and start-up messages come before the command).
  if (cli::WantsJsonDocument(args)) frontend::SendMessagesToStderr();
  frontend::InitProcessValues();
  logging::Setup(frontend::config_dir() + "/varnook.log");

  cli::SetProgramName(argc > 0 ? argv[0] : "varnook");
  // The list goes out beside the token exchange instead of after it.
  if (bool json = false; cli::RunsListCommand(args, json)) commands::StartListAhead(json);
  commands::InitClientLibrary();
  cli::CommandTable();

  if (!state::CmdCheck().empty()) {
    frontend::Print(frontend::color(frontend::msg_rwperms(), "error") + "\n");
    if (const std::string why = state::ConfigParseFailure(); !why.empty())
      frontend::Print(frontend::color(why, "error") + "\n");
    frontend::NoteFailure();
  } else {
    cli::RunApp(args);
  }
  commands::EndListAhead();
  frontend::color_exit();
  const bool written = frontend::FinishStdout();
  const int status = frontend::ExitStatus();
  return status == 0 && !written ? 1 : status;
}
