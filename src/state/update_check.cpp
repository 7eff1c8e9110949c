#include <optional>
#include <string>
#include <string_view>

#include "frontend/output.h"
#include "frontend/settings.h"
#include "net/http.h"
#include "state/config.h"
#include "state/update.h"
#include "state/update_net.h"
#include "state/update_time.h"
#include "state/version_compare.h"

namespace state {

std::string FailureText(const net::Response& response) {
  // The transport's own description first: it says which limit ran out.
  if (!response.failure_text.empty()) return response.failure_text;
  if (response.failure == net::FailureKind::None) return "";
  return net::FailureText(response);
}

// Digits and dots, at most one line end after them: anything else (an error page, a
// proxy's notice) says nothing about the newest version, whatever number it contains.
std::optional<std::string> VersionFromAnswer(const std::string& body) {
  std::string_view text(body);
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") {
    text.remove_suffix(2);
  } else if (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
  return std::string(text);
}

VersionAnswer AskLastVersion() {
  net::Request request;
  request.url = frontend::repo_url() + "/version";
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", frontend::user_agent()}};
  request.limits = kVersionLimits;
  const net::Response response = net::Perform(request);
  if (!response.answered()) return {"", state::FailureText(response), true};
  if (response.status != 200)
    return {"", "the update server answered " + std::to_string(response.status) + " instead of a version", false};
  const auto latest = VersionFromAnswer(response.body);
  if (!latest) return {"", "the update server's answer is not a version number", false};
  return {*latest, "", false};
}

Result<std::string> GetLastVersion() {
  const VersionAnswer latest = AskLastVersion();
  if (latest.transport_failure) frontend::Print(latest.err);
  return {latest.value, latest.err};
}

std::string NewerVersion() {
  const auto latest = GetLastVersion();
  if (!latest.ok() || !IsNewerVersion(latest.value, frontend::version)) return "";
  return latest.value;
}

bool IsLastVersion() { return NewerVersion().empty(); }

Result<bool> IsFirstCheck() {
  bool due = false, never_checked = false;
  const ConfigChange change = ModifyConfig([&](IniDocument& config) {
    const std::string last = config.Get("update", "last_update");
    never_checked = last.empty();
    const auto now = Clock::now();
    if (!never_checked && !IsCheckDue(last, now)) return false;
    due = true;
    config.Set("update", "last_update", FormatRfc3339Local(now));
    return true;
  });
  if (!change.load_error.empty()) return {false, change.load_error};
  // A file that cannot take its first record is a permissions problem worth stopping for;
  // a later record that fails only means the check runs again next time.
  if (!change.save_error.empty() && never_checked) return {false, change.save_error};
  return {due, ""};
}

Error CmdCheck() {
  if (Error err = CreateConfigDir(); !err.empty()) return err;
  const auto first = IsFirstCheck();
  if (!first.ok()) return first.err;
  if (first.value) {
    // One request answers both whether a newer version exists and which one.
    if (const std::string latest = NewerVersion(); !latest.empty()) {
      frontend::Print(
          frontend::color("Version " + latest + " is out! Update your version with 'varnook update'\n", "response"));
    }
  }
  return "";
}

}  // namespace state
