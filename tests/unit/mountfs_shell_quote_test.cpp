// The mount's console commands, run by a real bash with a scratch folder as /app (the
// console's working folder), touch, move and remove exactly the named file and nothing
// else, whatever the name. Through the real tools a name costs a few process starts, so
// the long run checks what bash hands the tools instead: VARNOOK_QUOTE_NAMES raises the
// names whose words are checked, VARNOOK_QUOTE_FILES those run on real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mountfs/remote/http_remote.h"

namespace {

namespace fs = std::filesystem;

// Names made of the pieces that break careless quoting, and of plain random bytes.
std::string generatedName(std::mt19937_64& random, bool utf8_only) {
  static const std::vector<std::string> pieces = {
      "'", "\"", "\n", "-", "--", "-rf", "$(", ")", "`", "*", "?", "[a]", "\\", " ", "\t", "$HOME", "${x}",
      ";", "&&", "|", ">", "<", "!", "#", "~", "%", "é", "漢字", "\xF0\x9F\x98\x80", "'\\''", "\r", "{a,b}"};
  std::string name;
  const std::size_t want = random() % 8 == 0 ? 255 : 1 + random() % 40;
  while (name.size() < want) {
    std::string piece;
    if (random() % 3 == 0 && !utf8_only) {
      piece.push_back(static_cast<char>(1 + random() % 255));
    } else if (random() % 3 == 0) {
      piece.push_back(static_cast<char>(1 + random() % 127));
    } else {
      piece = pieces[random() % pieces.size()];
    }
    if (piece.find('/') != std::string::npos || name.size() + piece.size() > want) piece = "x";
    name += piece;
  }
  if (name == "." || name == "..") name += "x";
  return name;
}

std::string commandsOf(const std::optional<std::string>& exec_body) {
  if (!exec_body) {
    ADD_FAILURE() << "no command built";
    return "";
  }
  const auto body = nlohmann::json::parse(*exec_body);
  return body.at("commands").get<std::string>();
}

// Every path below `folder`, relative to it.
std::set<std::string> contents(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(entry.path(), folder));
  return out;
}

// bash -c over `script` with `scratch` as /app; its output.
std::string runInApp(const fs::path& scratch, const std::string& script) {
  const fs::path script_file = scratch.parent_path() / "script";
  std::ofstream(script_file, std::ios::binary) << script;
  const std::string command = "bwrap --ro-bind /usr /usr --symlink usr/bin /bin --symlink usr/lib /lib "
                              "--symlink usr/lib64 /lib64 --proc /proc --dev /dev --bind '" + scratch.string() +
                              "' /app --ro-bind '" + script_file.string() + "' /script --chdir /app "
                              "bash -c 'source /script' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output.substr(0, 2000);
  return output;
}

std::size_t wantedNames(const char* variable, std::size_t otherwise) {
  const char* wanted = std::getenv(variable);
  return wanted ? std::strtoul(wanted, nullptr, 10) : otherwise;
}

class ShellQuoteTest : public ::testing::TestWithParam<bool> {};

TEST_P(ShellQuoteTest, CommandsChangeExactlyTheNamedFile) {
  const bool utf8_only = GetParam();
  const std::size_t count = wantedNames("VARNOOK_QUOTE_FILES", 100);
  const fs::path base = fs::temp_directory_path() / ("varnook-quote-" + std::to_string(::getpid()));
  const fs::path scratch = base / "app";
  std::mt19937_64 random(utf8_only ? 20 : 21);
  for (std::size_t done = 0; done < count;) {
    // A batch of names per bash run keeps a large run affordable.
    fs::remove_all(base);
    fs::create_directories(scratch);
    const std::size_t batch = std::min<std::size_t>(count - done, 200);
    std::vector<std::string> names;
    std::string script;
    for (std::size_t drawn = 0; drawn < batch; ++drawn) {
      const std::string name = generatedName(random, utf8_only);
      if (!mountfs::IsUtf8(name)) {
        // No JSON text carries it unchanged: nothing may be sent for it.
        EXPECT_FALSE(mountfs::TouchCommand("k/" + name).has_value());
        EXPECT_FALSE(mountfs::MoveCommand("k/" + name, "k/sub/x").has_value());
        EXPECT_FALSE(mountfs::MoveCommand("k/x", "k/sub/" + name).has_value());
        EXPECT_FALSE(mountfs::RemoveFileCommand("k/" + name).has_value());
        EXPECT_FALSE(mountfs::RemoveDirCommand("k/" + name).has_value());
        continue;
      }
      const std::size_t i = names.size();
      names.push_back(name);
      const std::string k = "k" + std::to_string(i), d = "d" + std::to_string(i);
      fs::create_directories(scratch / k / "sub");
      std::ofstream(scratch / k / "keep") << "x";
      std::ofstream(scratch / k / "sub" / "keep") << "x";
      fs::create_directories(scratch / d / name / "inner");
      std::ofstream(scratch / d / name / "inner" / "file") << "x";
      std::ofstream(scratch / d / "keep") << "x";
      fs::create_directories(scratch / d / "sub");
      // Each step's folder content is printed after it, NUL-separated, by bash alone.
      const std::string show = "shopt -s dotglob nullglob; printf '%s\\0' " + k + "/* " + k + "/sub/*; printf '\\n'\n";
      script += commandsOf(mountfs::TouchCommand(k + "/" + name)) + "\n" + show;
      script += commandsOf(mountfs::MoveCommand(k + "/" + name, k + "/sub/" + name)) + "\n" + show;
      script += commandsOf(mountfs::RemoveFileCommand(k + "/sub/" + name)) + "\n" + show;
      script += commandsOf(mountfs::RemoveDirCommand(d + "/" + name)) + "\n";
    }
    const std::string output = runInApp(scratch, script);
    // Three listings per name, each ending in a line end; the commands print nothing.
    std::vector<std::set<std::string>> listings;
    std::set<std::string> current;
    std::size_t at = 0;
    while (at < output.size()) {
      if (output[at] == '\n') {
        listings.push_back(current);
        current.clear();
        ++at;
        continue;
      }
      const auto end = output.find('\0', at);
      ASSERT_NE(end, std::string::npos) << "unexpected output: " << output.substr(at, 200);
      current.insert(output.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_EQ(listings.size(), 3 * names.size()) << output.substr(0, 400);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      const std::string k = "k" + std::to_string(i), d = "d" + std::to_string(i);
      const std::string shown = nlohmann::json(name).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
      EXPECT_EQ(listings[3 * i], (std::set<std::string>{k + "/keep", k + "/sub", k + "/" + name, k + "/sub/keep"}))
          << "touch of " << shown;
      EXPECT_EQ(listings[3 * i + 1], (std::set<std::string>{k + "/keep", k + "/sub", k + "/sub/keep", k + "/sub/" + name}))
          << "move of " << shown;
      EXPECT_EQ(listings[3 * i + 2], (std::set<std::string>{k + "/keep", k + "/sub", k + "/sub/keep"}))
          << "removal of " << shown;
      EXPECT_EQ(contents(scratch / d), (std::set<std::string>{"keep", "sub"})) << "folder removal of " << shown;
    }
    EXPECT_EQ(std::count_if(fs::directory_iterator(scratch), fs::directory_iterator(), [](auto&) { return true; }),
              static_cast<long>(2 * names.size()));
    done += batch;
    if (HasFailure()) break;
  }
  fs::remove_all(base);
}

// The same commands with the tools replaced by shell functions that print the words they
// were given: each command must hand its tool exactly the words meant, whatever the name.
// No process starts per command, so a million names take minutes. Unmatched globs fail and
// no other program can be found, so a word left open to expansion or a command let loose
// shows in the output too.
TEST_P(ShellQuoteTest, CommandsHandTheToolsExactlyTheirWords) {
  const bool utf8_only = GetParam();
  const std::size_t count = wantedNames("VARNOOK_QUOTE_NAMES", 2000);
  const fs::path base = fs::temp_directory_path() / ("varnook-words-" + std::to_string(::getpid()));
  const fs::path scratch = base / "app";
  std::mt19937_64 random(utf8_only ? 30 : 31);
  std::size_t through_bash = 0, refused = 0;
  for (std::size_t done = 0; done < count && !HasFailure();) {
    fs::remove_all(base);
    fs::create_directories(scratch);
    // Files for a stray glob to match.
    for (const char* file : {"a", "keep", "-rf", "x y"}) std::ofstream(scratch / file) << "x";
    const std::size_t batch = std::min<std::size_t>(count - done, 5000);
    std::string script =
        "shopt -s failglob\nPATH=/nonexistent\n"
        "touch() { printf '%s\\0' touch \"$@\"; }\nmv() { printf '%s\\0' mv \"$@\"; }\n"
        "rm() { printf '%s\\0' rm \"$@\"; }\n";
    std::vector<std::string> names, expected;
    std::vector<std::size_t> owner;  // which name each expected word belongs to
    auto expect = [&](std::initializer_list<std::string> words) {
      for (const auto& word : words) {
        expected.push_back(word);
        owner.push_back(names.size() - 1);
      }
    };
    for (std::size_t drawn = 0; drawn < batch; ++drawn) {
      const std::string name = generatedName(random, utf8_only);
      if (!mountfs::IsUtf8(name)) {
        EXPECT_FALSE(mountfs::TouchCommand("k/" + name).has_value());
        ++refused;
        continue;
      }
      names.push_back(name);
      script += commandsOf(mountfs::TouchCommand("k/" + name)) + "\n";
      script += commandsOf(mountfs::MoveCommand("k/" + name, "k/sub/" + name)) + "\n";
      script += commandsOf(mountfs::RemoveFileCommand("k/sub/" + name)) + "\n";
      script += commandsOf(mountfs::RemoveDirCommand("d/" + name)) + "\n";
      expect({"touch", "--", "k/" + name});
      expect({"mv", "-T", "--", "k/" + name, "k/sub/" + name});
      expect({"rm", "--", "k/sub/" + name});
      expect({"rm", "-rf", "--", "/app/d/" + name});
    }
    script += "printf '%s\\0' end \"$PWD\"\n";
    expected.push_back("end");
    expected.push_back("/app");
    owner.push_back(names.size());
    owner.push_back(names.size());
    const std::string output = runInApp(scratch, script);
    std::vector<std::string> words;
    for (std::size_t at = 0; at < output.size();) {
      const auto end = output.find('\0', at);
      words.push_back(output.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? output.size() : end + 1;
    }
    const auto [want, got] = std::mismatch(expected.begin(), expected.end(), words.begin(), words.end());
    if (want != expected.end() || got != words.end()) {
      const std::size_t at = static_cast<std::size_t>(want - expected.begin());
      const std::size_t who = owner[std::min(at, owner.size() - 1)];
      auto shown = [](const std::string& text) {
        return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
      };
      ADD_FAILURE() << "the commands of " << (who < names.size() ? shown(names[who]) : "the batch's end")
                    << " handed " << (got == words.end() ? "nothing" : shown(*got)) << " where "
                    << (want == expected.end() ? "nothing" : shown(*want)) << " was meant";
    }
    through_bash += names.size();
    done += batch;
  }
  fs::remove_all(base);
  std::printf("%zu names through bash, %zu refused as not UTF-8\n", through_bash, refused);
}

// Names that are text, and names of any bytes but NUL and "/".
INSTANTIATE_TEST_SUITE_P(Names, ShellQuoteTest, ::testing::Values(true, false),
                         [](const auto& name) { return name.param ? "Utf8" : "AnyBytes"; });

}  // namespace
