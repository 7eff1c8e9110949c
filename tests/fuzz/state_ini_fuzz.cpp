// The configuration file's reader on any bytes, and its writer's round trip.
#include <string>

#include "fuzz_input.h"
#include "state/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  if (input.Byte() % 2 == 0) {
    // Any text parses or names the line that does not; what parses writes out in a
    // form that reads back to the same document.
    const std::string text = input.Rest();
    std::string error;
    const auto doc = state::IniDocument::Parse(text, &error);
    if (!doc) {
      fuzz::Require(error.rfind("line ", 0) == 0);
      return 0;
    }
    const std::string written = doc->Write();
    const auto again = state::IniDocument::Parse(written, &error);
    fuzz::Require(again.has_value());
    fuzz::Require(again->Write() == written);
    return 0;
  }
  // A value the setters accept, under a real key and a console-named one, reads back equal
  // beside the other keys.
  std::string console = input.Text();
  for (char& c : console)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) c = 'x';
  if (console.empty()) console = "console";
  const std::string first = input.Text();
  const std::string second = input.Rest();
  if (!state::IniDocument::CanHold(first) || !state::IniDocument::CanHold(second)) return 0;
  state::IniDocument doc;
  doc.Set("credentials", "client_id", "id");
  doc.Set("credentials", "client_secret", first);
  doc.Set("mounts", console, second);
  doc.Set("mounts", "other_mount", "/mnt/other");
  const auto back = state::IniDocument::Parse(doc.Write());
  fuzz::Require(back.has_value());
  fuzz::Require(back->Get("credentials", "client_id") == "id");
  fuzz::Require(back->Get("credentials", "client_secret") == first);
  fuzz::Require(back->Get("mounts", console) == second);
  fuzz::Require(back->Get("mounts", "other_mount") == "/mnt/other");
  return 0;
}
