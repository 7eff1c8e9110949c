/*
 * Keeps the process-wide values in one static object and reads the endpoint settings from the
 * environment. InitProcessValues fills the object at start-up; config_dir and msg_rwperms also
 * fill themselves when read earlier, while user_agent stays empty until then. Endpoint functions
 * cache nothing: each call looks at the environment again and returns a new string.
 */
#include "frontend/settings.h"

#include <cstdlib>

#include "frontend/platform.h"

namespace frontend {
namespace {

struct ProcessValues {
  std::string user_agent, config_dir, msg_rwperms;
};

ProcessValues& values() {
  static ProcessValues v;
  return v;
}

// A variable set to the empty string counts as unset, so it cannot blank out a default.
std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// Strips repeated slashes too, but leaves a lone "/" as it is.
std::string withoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

void InitProcessValues() {
  auto& v = values();
  // GetOSVersion reads a file or runs a command, so its result is stored here once.
  v.user_agent = std::string("Varnook-CLI/") + version + " (" + GetOSVersion() + ")";
  v.config_dir = getHomeDir() + "/.varnook";
  v.msg_rwperms = "Make sure you have read and write permissions to " + v.config_dir + " directory.";
}

const std::string& user_agent() { return values().user_agent; }
const std::string& config_dir() {
  if (values().config_dir.empty()) values().config_dir = getHomeDir() + "/.varnook";
  return values().config_dir;
}
const std::string& msg_rwperms() {
  if (values().msg_rwperms.empty())
    values().msg_rwperms = "Make sure you have read and write permissions to " + config_dir() + " directory.";
  return values().msg_rwperms;
}
std::string config_file() { return config_dir() + "/config"; }

// Hands out the one shared string itself; callers change the output form by assigning to it.
std::string& format() {
  static std::string f;
  return f;
}

std::string site() { return withoutTrailingSlash(setting("VARNOOK_SITE", "https://varnook.io")); }
std::string repo_url() { return withoutTrailingSlash(setting("VARNOOK_REPO_URL", "https://get.varnook.io")); }
std::string swarm_host() { return setting("VARNOOK_SWARM_HOST", "tcp://swarm.varnook.io:4430"); }
std::string consoles_short_url() { return setting("VARNOOK_SHORT_URL", "https://vrnk.io/c/"); }
std::string console_domain() { return setting("VARNOOK_DOMAIN", "varnook.io"); }
std::string support_email() { return setting("VARNOOK_SUPPORT_EMAIL", "support@varnook.io"); }
std::string ca_file() { return setting("VARNOOK_CA_FILE", ""); }

}  // namespace frontend
