#include "commands/credentials.h"

#include <unistd.h>

#include "api/tokens.h"
#include "frontend/log.h"
#include "frontend/output.h"
#include "frontend/settings.h"
#include "state/config.h"
#include "varnook/client.h"

namespace commands {
namespace {

using frontend::color;
using frontend::Print;

const char* const kNotAuthorized = "It looks like you didn't authorize your credentials.";

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

void printError(const std::string& text) { Print(color(text, "error") + "\n"); }

// One answer line from the shared reader, with its line feeds removed and
// nothing else (a carriage return stays part of the value).
std::string readAnswer(const std::string& prompt) {
  std::string line;
  frontend::AskLine(prompt, line);
  while (!line.empty() && line.front() == '\n') line.erase(0, 1);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

void testAndSave(const std::string& client_id, const std::string& client_secret) {
  const auto token = api::GetTokenAccessFromCredentials(client_id, client_secret);
  if (!token.ok()) {
    Print("Error:  " + token.err + "\n");
    return;
  }
  Print(color("Done.\n", "response"));
  Print(color("Saving credentials... ", "response"));
  if (const Error err = state::SaveCredentialsToFile(client_id, client_secret); !err.empty()) {
    Print(color("Error:", "error") + " " + err + "\n");
    return;
  }
  state::SaveTokenToFile(token.value);
  Print(color("Done.\n", "response"));
  Print(color("While where\u2019re on beta, please write us your thoughts/bugs at " + frontend::support_email() + "\n",
              "response"));
}

}  // namespace

std::string CmdGetTokenAccess() {
  const auto token = api::GetTokenAccess();
  if (contains(token.err, "Not Authorized")) {
    printError(kNotAuthorized);
    CmdConfigure();
    return state::GetTokenAccessFromFile();
  }
  if (contains(token.err, "Disconnected")) {
    printError("Can't connect to the Varnook API. Please try again");
    return token.value;
  }
  return token.value;
}

void CmdValidateCredentials() {
  const auto token = api::GetTokenAccess();
  if (!token.ok()) {
    if (contains(token.err, "Disconnected")) {
      printError("Can't connect to the Varnook API. Please verify your connection or try again.");
    } else if (contains(token.err, "Not Authorized") || contains(token.err, "No Credentials")) {
      printError(kNotAuthorized);
      CmdConfigure();
    } else {
      printError(token.err);
    }
    return;
  }
  if (token.value.empty()) {
    printError(kNotAuthorized);
    CmdConfigure();
  }
}

void CmdConfigure() {
  state::CreateConfigDir();
  Print(color("Get your API Key from " + frontend::site() + "/dashboard/profile \n", "response"));
  const std::string client_id = readAnswer(color("Client ID: ", "prompt"));
  std::string client_secret;
  if (isatty(STDIN_FILENO)) {
    client_secret = frontend::GetSecretFromPrompt("Client Secret", "");
  } else {
    client_secret = readAnswer(color("Client Secret: ", "prompt"));
  }
  Print(color("Testing credentials... ", "response"));
  testAndSave(client_id, client_secret);
}

void CmdConfigureCredentials(const std::string& client_id, const std::string& client_secret) {
  state::CreateConfigDir();
  testAndSave(client_id, client_secret);
}

void InitClientLibrary() {
  const auto [client_id, client_secret] = state::GetCredentialsFromFile();
  logging::AddSecret(client_secret);
  if (const Error err = varnook::Init(client_id, client_secret); !err.empty()) {
    logging::Warning("client library initialisation: " + err);
    Print(color("Authorization error", "error"));
  }
  varnook::SetUserAgent(frontend::user_agent());
}

std::string CommandToken() {
  const std::string stored = state::GetTokenAccessFromFile();
  if (stored.size() == 64) return stored;
  return CmdGetTokenAccess();
}

}  // namespace commands
