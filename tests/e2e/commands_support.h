#pragma once
// Shared set-up of the console-command end-to-end tests: one emulator, a configured
// home per test, and the coloured texts the program prints.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/process.h"

namespace commands_e2e {

// The colour escapes of each output kind, as the terminal receives them.
inline std::string C(const std::string& text, const std::string& kind) {
  static const std::map<std::string, std::pair<std::string, std::string>> kinds = {
      {"error", {"196", "\x1b[38;5;68m"}}, {"response", {"81", "\x1b[38;5;68m"}},
      {"prompt", {"133", "\x1b[38;5;68m"}}, {"data", {"72", "\x1b[38;5;68m"}},
      {"table", {"244", "\x1b[38;5;68m"}},  {"off", {"66", "\x1b[38;5;72m"}},
      {"exit", {"81", "\x1b[39m"}},
  };
  const auto& k = kinds.at(kind);
  return "\x1b[38;5;" + k.first + "m" + text + k.second;
}
inline const std::string kReset = "\x1b[39m";  // every run ends with it

class CommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = std::make_unique<testsupport::Emulator>(); }
  static void TearDownTestSuite() { emulator_.reset(); }
  void SetUp() override {
    home_ = std::make_unique<testsupport::TempDir>();
    testsupport::ConfigureHome(*emulator_, home_->path());
    emulator_->Normal();
  }
  void TearDown() override { emulator_->Normal(); }

  const testsupport::Emulator& emu() const { return *emulator_; }
  const std::string& home() const { return home_->path(); }

  testsupport::RunResult Run(const std::vector<std::string>& args, const std::string& input = "",
                             const std::string& cwd = "") const {
    auto options = emulator_->VarnookOptions(home_->path(), input);
    if (!cwd.empty()) options.cwd = cwd;
    return testsupport::Varnook(args, options);
  }

  // Seeds a console and answers its id.
  std::string Seed(const nlohmann::json& console) const {
    return emulator_->SeedConsole(console)["container_name"].get<std::string>();
  }

  // Requests to the API below `path_part` since the last ClearRequests, in order.
  std::vector<nlohmann::json> RequestsTo(const std::string& path_part) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : emulator_->Requests())
      if (r["path"].get<std::string>().find(path_part) != std::string::npos) out.push_back(r);
    return out;
  }

  // What start-up and the credential check print when the service refuses connections:
  // the library's failed start, then the refused token exchange and the check's own line.
  static std::string UnreachableStartUp() {
    const std::string verify =
        C("Can't connect to the Varnook API. Please verify your connection or try again.", "error") + "\n";
    return C("Authorization error", "error") + verify + verify;
  }

  std::string UsageMessage() const {
    return C("You have exceeded your monthly usage. Upgrade your account at " + emu().get("VARNOOK_SITE") +
                 "/dashboard/funds.\n",
             "error");
  }

  static std::unique_ptr<testsupport::Emulator> emulator_;
  std::unique_ptr<testsupport::TempDir> home_;
};

inline std::unique_ptr<testsupport::Emulator> CommandsTest::emulator_;

}  // namespace commands_e2e
