/*
 * Asks for API credentials, tests them by requesting a token, and supplies the other commands with
 * a token. CmdConfigure and CmdConfigureCredentials both end in testAndSave, which writes a pair
 * only after it has yielded a token. CommandToken prefers the stored token and otherwise calls
 * CmdGetTokenAccess, which starts CmdConfigure itself when the credentials are refused, so asking
 * for a token can lead to prompts.
 */
#include "commands/credentials.h"

#include <unistd.h>

#include "api/tokens.h"
#include "frontend/exit_status.h"
#include "frontend/log.h"
#include "frontend/output.h"
#include "frontend/settings.h"
#include "frontend/text_format.h"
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
// nothing else (a carriage return stays part of the value). False at end of input.
bool readAnswer(const std::string& prompt, std::string& line) {
  const bool read = frontend::AskLine(prompt, line);
  while (!line.empty() && line.front() == '\n') line.erase(0, 1);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return read;
}

// What a failed token request means to the user; a transport failure is shown as it is.
std::string tokenFailure(const std::string& err) {
  static const std::string bad_status = "bad status: ";
  // rfind from position 0 is a prefix test: "bad status: 503" becomes "Can't get an access token:
  // the Varnook API answered 503."
  if (err.rfind(bad_status, 0) == 0)
    return "Can't get an access token: the Varnook API answered " + err.substr(bad_status.size()) + ".";
  if (err == "the service answered without a token") return "Can't get an access token: " + err + ".";
  return err;
}

void testAndSave(const std::string& client_id, const std::string& client_secret) {
  const auto token = api::GetTokenAccessFromCredentials(client_id, client_secret);
  if (!token.ok()) {
    frontend::NoteFailure();
    Print("Error:  " + frontend::EscapeControls(token.err) + "\n");
    return;
  }
  Print(color("Done.\n", "response"));
  Print(color("Saving credentials... ", "response"));
  if (const Error err = state::SaveCredentialsToFile(client_id, client_secret); !err.empty()) {
    frontend::NoteFailure();
    Print(color("Error:", "error") + " " + err + "\n");
    return;
  }
  // Reached only once the credentials are saved, so a failed save doesn't leave a new token beside
  // the old pair.
  state::SaveTokenToFile(token.value);
  Print(color("Done.\n", "response"));
  Print(color("While where\u2019re on beta, please write us your thoughts/bugs at " + frontend::support_email() + "\n",
              "response"));
}

}  // namespace

// After a refusal the result is read back from the token file, because that is where testAndSave
// leaves the new token; CmdConfigure itself returns nothing.
std::string CmdGetTokenAccess() {
  const auto token = api::GetTokenAccess();
  if (contains(token.err, "Not Authorized")) {
    printError(kNotAuthorized);
    CmdConfigure();
    return state::GetTokenAccessFromFile();
  }
  if (contains(token.err, "Disconnected")) {
    frontend::NoteFailure();
    printError("Can't connect to the Varnook API. Please try again");
    return token.value;
  }
  // "No Credentials" passes without a message or a noted failure here; CmdValidateCredentials is
  // the one that answers it by starting the configuration.
  if (!token.ok() && token.err != "No Credentials") {
    frontend::NoteFailure();
    printError(frontend::EscapeControls(tokenFailure(token.err)));
  }
  return token.value;
}

// Requests a token only to see whether that works and drops the value; success prints nothing.
void CmdValidateCredentials() {
  const auto token = api::GetTokenAccess();
  if (!token.ok()) {
    if (contains(token.err, "Disconnected")) {
      frontend::NoteFailure();
      printError("Can't connect to the Varnook API. Please verify your connection or try again.");
    } else if (contains(token.err, "Not Authorized") || contains(token.err, "No Credentials")) {
      printError(kNotAuthorized);
      CmdConfigure();  // notes its own failure; credentials it saves let the command go on
    } else {
      frontend::NoteFailure();
      printError(frontend::EscapeControls(tokenFailure(token.err)));
    }
    return;
  }
}

void CmdConfigure() {
  state::CreateConfigDir();
  Print(color("Get your API Key from " + frontend::site() + "/dashboard/profile \n", "response"));
  std::string client_id, client_secret;
  bool answered = readAnswer(color("Client ID: ", "prompt"), client_id);
  // A terminal goes through the secret prompt, and `answered` then speaks for the client id alone.
  // Piped input has to supply both lines.
  if (isatty(STDIN_FILENO)) {
    client_secret = frontend::GetSecretFromPrompt("Client Secret", "");
  } else {
    // The read stands before `&& answered` so that it takes place even when the first one failed.
    answered = readAnswer(color("Client Secret: ", "prompt"), client_secret) && answered;
  }
  // Saving what an ended input or a slip of the Enter key left would replace working credentials.
  const char* missing = !answered               ? "the input ended before both were given"
                        : client_id.empty()     ? "the client id is empty"
                        : client_secret.empty() ? "the client secret is empty"
                                                : nullptr;
  if (missing) {
    frontend::NoteFailure();
    printError(std::string("Nothing saved: ") + missing + ".");
    return;
  }
  Print(color("Testing credentials... ", "response"));
  testAndSave(client_id, client_secret);
}

// For credentials already in hand: it skips the prompts and goes straight to the same test and
// save.
void CmdConfigureCredentials(const std::string& client_id, const std::string& client_secret) {
  state::CreateConfigDir();
  testAndSave(client_id, client_secret);
}

void InitClientLibrary() {
  const auto [client_id, client_secret] = state::GetCredentialsFromFile();
  // The secret is made known to the logger before Init, whose error text may be logged just below.
  logging::AddSecret(client_secret);
  if (const Error err = varnook::Init(client_id, client_secret); !err.empty()) {
    logging::Warning("client library initialisation: " + err);
    Print(color("Authorization error", "error"));
  }
  // Set even when Init failed, since that failure is only reported and doesn't stop the start-up.
  varnook::SetUserAgent(frontend::user_agent());
}

std::string CommandToken() {
  const std::string stored = state::GetTokenAccessFromFile();
  // Length is the only test, so a token the service no longer accepts is still returned; the list
  // commands meet that case by renewing it on "Invalid Token".
  if (stored.size() == 64) return stored;
  return CmdGetTokenAccess();
}

}  // namespace commands
