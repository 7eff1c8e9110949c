#pragma once
// The configuration file's own INI form: sections and keys in first-seen order,
// comments kept with what follows them, values quoted only when they must be.
#include <optional>
#include <string>
#include <vector>

namespace state {

class IniDocument {
 public:
  // Empty result and a non-empty error when the text is malformed.
  static std::optional<IniDocument> Parse(const std::string& text, std::string* error = nullptr);
  std::string Write() const;
  // Whether some written form of `value` reads back unchanged. Only a value spanning
  // lines whose inner lines hold both kinds of quotes has none.
  static bool CanHold(const std::string& value);

  std::string Get(const std::string& section, const std::string& key) const;  // "" when absent
  bool Has(const std::string& section, const std::string& key) const;
  void Set(const std::string& section, const std::string& key, const std::string& value);
  void Delete(const std::string& section, const std::string& key);
  std::vector<std::string> Keys(const std::string& section) const;

 private:
  struct Entry {
    std::vector<std::string> comments;
    std::string key, value;
  };
  struct Section {
    std::vector<std::string> comments;
    std::string name;
    std::vector<Entry> entries;
  };
  std::vector<Section> sections_;      // the unnamed section, when present, is first with name ""
  std::vector<std::string> trailing_;  // comments after the last key, written last
  Section* find(const std::string& name);
  const Section* find(const std::string& name) const;
};

}  // namespace state
