/*
 * Turns the error text of a failed console call into one sentence for the user and prints it in
 * the error kind. Both printing functions call NoteFailure first, so that ExitStatus can later
 * report the failure. The functions that build the text have no side effects and can be used on
 * their own.
 */
#include "commands/outcome.h"

#include <array>

#include "frontend/exit_status.h"
#include "frontend/output.h"
#include "frontend/settings.h"
#include "frontend/text_format.h"

namespace commands {

std::string UsageExceededMessage() {
  return "You have exceeded your monthly usage. Upgrade your account at " + frontend::site() +
         "/dashboard/funds.\n";
}

void PrintUsageExceeded() {
  frontend::NoteFailure();
  frontend::Print(frontend::color(UsageExceededMessage(), "error"));
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string FailureSentence(const std::string& err, const std::string& console_id) {
  static const std::array<const char*, 6> connectivity = {"Host not found",        "Connection Refused",
                                                          "TCP Timeout",           "Client Timeout",
                                                          "TLS Handshake Timeout", "Network Unreachable"};
  // This test and the next also match inside a longer error text; the comparisons after them need
  // the whole text to be equal.
  if (Contains(err, "Invalid Token"))
    return "The Varnook API refused the access token. Run 'varnook configure' to check your credentials.";
  if (Contains(err, "Usage Exceeded")) return "You have exceeded your monthly usage.";
  if (err == "Not Found") return "There is no console " + console_id + ".";
  if (err == "Disconnected") return "Can't connect to the Varnook API. Please try again.";
  for (const char* text : connectivity) {
    if (err == text) return "Can't connect to the Varnook API (" + err + "). Please try again.";
  }
  static const std::string bad_status = "bad status: ";
  // With position 0, rfind matches only at the start: "bad status: 502" becomes "The Varnook API
  // answered 502."
  if (err.rfind(bad_status, 0) == 0) return "The Varnook API answered " + err.substr(bad_status.size()) + ".";
  return err;
}

void PrintFailure(const std::string& err, const std::string& console_id) {
  frontend::NoteFailure();
  // The line end and the colour are added after the escaping, so EscapeControls cannot alter them.
  frontend::Print(frontend::color(frontend::EscapeControls(FailureSentence(err, console_id)) + "\n", "error"));
}

}  // namespace commands
