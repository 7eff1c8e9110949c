// varnook-emulator: a local stand-in for the console service, its container
// engine and its update server, for tests and trials.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "admin.h"
#include "app.h"
#include "certs.h"
#include "service_api.h"
#include "util.h"

namespace {

// Turns the command line into a running set of three loopback listeners and publishes how to reach
// them. Arguments are checked first, then signals are blocked, the data directory and its stored
// state are loaded, and only then do the ports open. The addresses depend on the ports actually
// bound, so the settings are built last, written to the env file and printed. The main thread then
// sleeps until a signal ends the process. Exit status is 2 for bad usage and 1 for a failed
// set-up.
const char* kUsage =
    "Usage: varnook-emulator --data DIR [options]\n"
    "\n"
    "Emulates the console service (HTTPS), its container engine (TLS) and its update\n"
    "server on 127.0.0.1, keeping every console, file, credential and certificate in DIR.\n"
    "Once listening it prints the settings that point varnook at it and writes them to\n"
    "DIR/env as NAME=value lines a shell can source.\n"
    "\n"
    "Options:\n"
    "  --data DIR            state directory (created when missing)\n"
    "  --port N              service port (default 0: a free port)\n"
    "  --engine-port N       container engine port (default 0: a free port)\n"
    "  --admin-port N        plain-HTTP admin port for tests (default 0: a free port)\n"
    "  --token-ttl SECONDS   lifetime of access tokens (default 7200)\n"
    "  --quota N             API requests allowed before every one answers 429 (default 0: no limit)\n"
    "  --exec-timeout SECONDS  time limit of one exec request (default 120)\n"
    "  --help                this text\n";

// Accepts a whole decimal number within min and max, both inclusive. On failure out is left
// untouched, so a default stored there survives.
bool ParseNumber(const char* text, long long min, long long max, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  // Each test catches a different input: errno an overflow of long long, end == text a string
  // without digits such as "", and *end trailing text, as in "80x".
  if (errno || end == text || *end || v < min || v > max) return false;
  *out = v;
  return true;
}

// Words made only of characters the shell takes literally stay bare; others are wrapped in single
// quotes. An empty value must count as not plain, so that it comes out as ''.
std::string ShellQuote(const std::string& v) {
  bool plain = !v.empty();
  for (char c : v)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/:._-+=,@%", c))) plain = false;
  if (plain) return v;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace emulator;
  std::string data_dir;
  // A ttl of 0 can only mean that the option was not given, because --token-ttl accepts nothing
  // below 1.
  long long port = 0, engine_port = 0, admin_port = 0, ttl = 0, quota = 0, exec_timeout = 120;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Captures i by reference: taking the value advances the loop past it, so it isn't read again
    // as an option. The next argument is taken whatever it looks like.
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "varnook-emulator: %s needs a value\n%s", what, kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](const char* what, long long min, long long max, long long* out) {
      const char* v = value(what);
      if (!ParseNumber(v, min, max, out)) {
        std::fprintf(stderr, "varnook-emulator: %s wants a number from %lld to %lld, not \"%s\"\n", what, min, max, v);
        std::exit(2);
      }
    };
    if (a == "--data") data_dir = value("--data");
    else if (a == "--port") number("--port", 0, 65535, &port);
    else if (a == "--engine-port") number("--engine-port", 0, 65535, &engine_port);
    else if (a == "--admin-port") number("--admin-port", 0, 65535, &admin_port);
    else if (a == "--token-ttl") number("--token-ttl", 1, 100LL * 365 * 24 * 3600, &ttl);
    else if (a == "--quota") number("--quota", 0, 1LL << 40, &quota);
    else if (a == "--exec-timeout") number("--exec-timeout", 1, 24 * 3600, &exec_timeout);
    else {
      std::fprintf(stderr, "varnook-emulator: unknown argument \"%s\"\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (data_dir.empty()) {
    std::fprintf(stderr, "varnook-emulator: --data DIR is required\n%s", kUsage);
    return 2;
  }

  // Signals are taken by the main thread alone; every other thread inherits this mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must run before any thread is created, since threads inherit the mask. Blocking is also what
  // lets sigwait below collect these signals; one that arrives during start-up stays pending until
  // then.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of killing the
  // whole process.
  signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // The path becomes absolute, so the settings stay valid from another working directory.
  // Normalising keeps a trailing slash, which the loop removes: "data/" under /tmp ends as
  // "/tmp/data", while "/" alone is kept.
  data_dir = std::filesystem::absolute(data_dir, ec).lexically_normal().string();
  while (data_dir.size() > 1 && data_dir.back() == '/') data_dir.pop_back();
  // The errors of the two calls above are not examined; this one test covers them, including a
  // path that exists but is a plain file.
  if (!std::filesystem::is_directory(data_dir)) {
    std::fprintf(stderr, "varnook-emulator: cannot use %s as the data directory\n", data_dir.c_str());
    return 1;
  }
  auto fail = [](const std::string& err) {
    std::fprintf(stderr, "varnook-emulator: %s\n", err.c_str());
    return 1;
  };

  // Only a warning, because the rest of the emulator can run without bwrap.
  if (std::system("command -v bwrap >/dev/null 2>&1") != 0)
    std::fputs("varnook-emulator: bubblewrap (bwrap) is not installed: exec and engine sessions will fail\n", stderr);

  App app;
  app.data_dir = data_dir;
  CertPaths certs;
  if (auto err = EnsureCertificates(data_dir, &certs); !err.empty()) return fail(err);
  if (auto err = app.auth.Load(data_dir, ttl, static_cast<long>(quota)); !err.empty()) return fail(err);
  if (auto err = app.consoles.Load(data_dir); !err.empty()) return fail(err);

  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
  try {
    tls.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                    boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                    boost::asio::ssl::context::no_tlsv1_1);
    // A client may half-close TCP under TLS; that is end of input, not an attack.
    SSL_CTX_set_options(tls.native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    tls.use_certificate_chain_file(certs.server_cert);
    tls.use_private_key_file(certs.server_key, boost::asio::ssl::context::pem);
  } catch (const std::exception& e) {
    return fail(std::string("TLS set-up: ") + e.what());
  }

  // Holds pointers into app, and the handler below captures it by reference, so both must outlive
  // the listeners' use of them.
  ServiceContext service{&app.auth, &app.consoles, &app.updates, std::chrono::seconds(exec_timeout)};
  // Created before the engine port opens, because that listener's handler dereferences app.engine
  // on every request.
  app.engine = std::make_unique<Engine>(&app.consoles);
  app.service = std::make_unique<Listener>(ListenerConfig{
      "service", &tls, [&service](HttpRequest& r) { return HandleService(service, r); }, &app.service_faults,
      &app.service_log, std::size_t(1) << 30});  // uploads up to 1 GiB
  app.engine_port = std::make_unique<Listener>(ListenerConfig{
      "engine", &tls, [&app](HttpRequest& r) { return app.engine->Handle(r); }, &app.engine_faults, &app.engine_log,
      std::size_t(1) << 20});
  // A null TLS context makes this port plain HTTP; the null faults and log keep test control
  // undisturbed by injected faults and out of the recorded requests.
  app.admin = std::make_unique<Listener>(ListenerConfig{
      "admin", nullptr, [&app](HttpRequest& r) { return HandleAdmin(app, r); }, nullptr, nullptr, std::size_t(256) << 20});
  if (auto err = app.service->Open(static_cast<int>(port)); !err.empty()) return fail(err);
  if (auto err = app.engine_port->Open(static_cast<int>(engine_port)); !err.empty()) return fail(err);
  if (auto err = app.admin->Open(static_cast<int>(admin_port)); !err.empty()) return fail(err);

  // With port 0 the system picks the number, so the URL can be formed only after Open has
  // succeeded.
  const std::string site = "https://127.0.0.1:" + std::to_string(app.service->port());
  app.consoles.set_urls({site, site + "/c/", "emulator.localhost"});
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"VARNOOK_SITE", site},
      {"VARNOOK_REPO_URL", site},
      {"VARNOOK_SWARM_HOST", "tcp://127.0.0.1:" + std::to_string(app.engine_port->port())},
      {"VARNOOK_SHORT_URL", site + "/c/"},
      {"VARNOOK_DOMAIN", "emulator.localhost"},
      {"VARNOOK_CA_FILE", certs.ca_cert},
      {"EMULATOR_ADMIN_URL", "http://127.0.0.1:" + std::to_string(app.admin->port())},
      {"EMULATOR_CLIENT_ID", app.auth.client_id()},
      {"EMULATOR_CLIENT_SECRET", app.auth.client_secret()},
  };
  std::string env;
  for (const auto& [k, v] : settings) env += k + "=" + ShellQuote(v) + "\n";
  const std::string env_path = data_dir + "/env";
  // The env file holds the client secret: owner only.
  if (!WriteFileAtomic(env_path, env, 0600)) return fail("cannot write " + env_path);
  std::fputs(env.c_str(), stdout);
  // Output to a pipe is buffered, and the process is about to block; without the flush a waiting
  // parent would see nothing.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  app.service->Refuse();
  app.engine_port->Refuse();
  app.admin->Refuse();
  // The settings name ports that no longer answer, so the file goes away with them.
  std::filesystem::remove(env_path, ec);
  std::fflush(nullptr);
  // Every change is on disk already; connection threads need no unwinding.
  _exit(0);
}
