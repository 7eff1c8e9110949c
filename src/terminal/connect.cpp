#include "terminal/connect.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "frontend/exit_status.h"
#include "frontend/output.h"
#include "frontend/settings.h"
#include "frontend/text_format.h"
#include "terminal/engine_client.h"
#include "terminal/relay.h"
#include "terminal/window_size.h"
#include "varnook/console.h"

namespace terminal {

void CmdConnectConsole(const std::string& container_name) {
  const auto console = varnook::GetConsole(container_name);
  if (!console.ok()) {
    frontend::NoteFailure();
    // Only the service's own "no such console" makes the id invalid; any other failure is told as it is.
    if (console.err == "Not Found" || container_name.empty()) {
      frontend::Print(frontend::color("This is not a valid console. Please try again \n", "response"));
    } else {
      frontend::Print(frontend::color("Can't connect to " + container_name + ": " + frontend::EscapeControls(console.err) + "\n", "error"));
    }
    return;
  }
  frontend::Print(frontend::color("Connecting to  " + container_name + " ... ", "response"));
  const auto status = console.value.Status();
  if (!status.ok() || status.value != "running") console.value.Start();
  console.value.ConnectClient();
  ProxyConsole(container_name);
  console.value.DisconnectClient();
  console.value.Stop();
}

void ProxyConsole(const std::string& container_name) {
  const auto client = EngineClient::Create(frontend::swarm_host(), frontend::ca_file());
  if (!client.ok()) {
    frontend::NoteFailure();
    frontend::Print(client.err + "\n");
    return;
  }
  const ExecConfig config;
  const auto exec = client.value.ExecCreate(container_name, config);
  if (!exec.ok()) {
    frontend::NoteFailure();
    frontend::Print(exec.err + "\n");
    return;
  }

  WindowSize size;
  const auto measured = GetWinsize(STDIN_FILENO);
  if (measured.ok()) {
    size = measured.value;
  } else {
    // One line for the rows and one for the columns, as each is read on its own.
    frontend::Print("Error: GetWinsize: " + measured.err + "\n");
    frontend::Print("Error: GetWinsize: " + measured.err + "\n");
  }

  auto conn = client.value.ExecStart(exec.value, config);
  client.value.ExecResize(exec.value, size.rows, size.cols);
  if (!conn.ok()) {
    frontend::NoteFailure();
    return;
  }

  // Full-screen programs need every later change of the window too, not only the first size.
  std::optional<WindowWatcher> watcher;
  if (measured.ok()) {
    watcher.emplace(STDIN_FILENO, size, [&client, &exec](WindowSize now) {
      client.value.ExecResize(exec.value, now.rows, now.cols);
    });
  }
  const Error err = holdHijackedConnection({STDIN_FILENO, stdin, STDOUT_FILENO}, *conn.value);
  watcher.reset();
  conn.value->Close();
  if (!err.empty()) {
    frontend::NoteFailure();
    frontend::Print("Error hijack: " + err);
    return;
  }
  // A stream that ends while the shell behind it still runs was cut, not closed by the user.
  // When the engine cannot even be asked, the session did not end by the user's hand either.
  const auto running = client.value.ExecRunning(exec.value);
  if (!running.ok()) {
    frontend::NoteFailure();
    frontend::Print(frontend::color("\nThe connection to the console was lost (" +
                                        frontend::EscapeControls(running.err) + ").\n",
                                    "error"));
  } else if (running.value) {
    frontend::NoteFailure();
    frontend::Print(frontend::color("\nThe connection to the console was lost.\n", "error"));
  }
}

}  // namespace terminal
