#pragma once
// Process-wide values and the endpoint settings. Every host the program talks to
// is a compiled-in default that an environment variable overrides; nothing else
// in the program reads these variables.
#include <string>

namespace frontend {

inline constexpr const char* version = "1.22";

// Builds user_agent, config_dir and msg_rwperms once, in that order (start-up step 1).
void InitProcessValues();

const std::string& user_agent();   // "Varnook-CLI/1.22 (<OS>)"
const std::string& config_dir();   // getHomeDir() + "/.varnook"
const std::string& msg_rwperms();  // permission message naming config_dir
std::string config_file();         // config_dir() + "/config"

// Output form chosen by --format or the shell; anything but "json" means text.
std::string& format();

// Endpoint settings: VARNOOK_SITE, VARNOOK_REPO_URL, VARNOOK_SWARM_HOST,
// VARNOOK_SHORT_URL, VARNOOK_DOMAIN, VARNOOK_SUPPORT_EMAIL, VARNOOK_CA_FILE.
std::string site();                // service web-site base URL, no trailing "/"
std::string repo_url();            // update server base URL
std::string swarm_host();          // container engine, "tcp://host:4430"
std::string consoles_short_url();  // short-link base ending in "/c/"
std::string console_domain();      // domain of console web addresses
std::string support_email();
std::string ca_file();  // extra CA certificate to trust; empty: none

}  // namespace frontend
