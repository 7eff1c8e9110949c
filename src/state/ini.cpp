/*
 * Turns INI text into ordered sections and entries and back again. Parse goes through the lines
 * once, holding comment lines aside until a header or key claims them, and Write puts them back in
 * front of their owner. For quoting, quoteKey and valueForm run candidate spellings through Parse
 * and look for one that comes back unchanged. Parse uses none of the quoting helpers, so this does
 * not recurse, and a change to its rules shifts what the writer chooses.
 */
#include "state/ini.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace state {
namespace {

const char* const kBlanks = " \t\r\f\v";

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

std::string trimLeft(const std::string& s) {
  const auto first = s.find_first_not_of(kBlanks);
  return first == std::string::npos ? "" : s.substr(first);
}

// Lines as they are, carriage returns included: the trimming of keys and bare values
// drops them, and a quoted value spanning lines keeps every byte between its quotes.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool contains(const std::string& s, char c) { return s.find(c) != std::string::npos; }

bool keyReadsBack(const std::string& form, const std::string& key);

std::string quoteKey(const std::string& key) {
  std::string preferred = key;
  if (contains(key, '"') || contains(key, '=') || contains(key, ':')) {
    preferred = "`" + key + "`";
  } else if (contains(key, '`')) {
    preferred = "\"\"\"" + key + "\"\"\"";
  }
  // The tests above miss some keys: [x has none of those characters, but bare it would be taken
  // for a section header, so the loop below settles on backquotes.
  if (keyReadsBack(preferred, key)) return preferred;
  // A key read bare that holds both kinds of quotes: another form may still hold it.
  for (const std::string& form : {key, "`" + key + "`", "\"\"\"" + key + "\"\"\""})
    if (keyReadsBack(form, key)) return form;
  return preferred;
}

// Would the value, written bare, read back as something else?
bool bareIsLossy(const std::string& value) {
  if (value.empty()) return false;
  // The reader trims blanks at either end, joins the next line after a final backslash, and strips
  // a matching pair of quotes. A lone quote is kept, hence the length test further down.
  if (value.find_first_of(kBlanks) == 0 || value.find_last_of(kBlanks) == value.size() - 1) return true;
  if (value.back() == '\\') return true;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return true;
  return false;
}

std::string usualForm(const std::string& value) {
  if (contains(value, '\n') || contains(value, '`')) return "\"\"\"" + value + "\"\"\"";
  // A bare value is cut at the first # or ; wherever it stands: a#b would come back as a.
  if (contains(value, '#') || contains(value, ';') || bareIsLossy(value)) return "`" + value + "`";
  return value;
}

// What `form`, written after "k = " and followed by another key line, reads back as.
std::optional<std::string> readBack(const std::string& form) {
  const auto doc = IniDocument::Parse("k = " + form + "\nz = z\n");
  if (!doc || doc->Get("", "z") != "z") return std::nullopt;
  return doc->Get("", "k");
}

// The usual form when it reads back unchanged, else the first other one that does.
std::optional<std::string> valueForm(const std::string& value) {
  // For """a the usual form is the bare one, which does not read back because its triple quotes
  // are never closed; the backquoted form is then taken.
  for (const std::string& form : {usualForm(value), value, "`" + value + "`", "\"\"\"" + value + "\"\"\""}) {
    if (readBack(form) == value) return form;
  }
  return std::nullopt;
}

std::string commentLine(const std::string& comment) {
  if (!comment.empty() && (comment[0] == '#' || comment[0] == ';')) return comment;
  return "; " + comment;
}

// Reads a value that opened with `delim` on `rest`, running to the last `delim`,
// across following lines when this one does not close it.
bool readDelimited(const std::string& rest, const std::string& delim, const std::vector<std::string>& lines,
                   size_t& index, std::string& value) {
  std::string body = rest.substr(delim.size());
  // The last delimiter closes the value, so the same character may stand inside: `a`b` gives a`b.
  // Whatever follows it on the line is dropped.
  if (auto close = body.rfind(delim); close != std::string::npos) {
    value = body.substr(0, close);
    return true;
  }
  std::string acc = body;
  // index is the caller's line counter. Moving it here keeps the lines of the value from being
  // parsed again as keys; on success it rests on the closing line.
  while (++index < lines.size()) {
    const std::string& line = lines[index];
    if (auto close = line.rfind(delim); close != std::string::npos) {
      value = acc + "\n" + line.substr(0, close);
      return true;
    }
    acc += "\n" + line;
  }
  return false;
}

bool keyReadsBack(const std::string& form, const std::string& key) {
  const auto doc = IniDocument::Parse(form + " = x\n");
  return doc && doc->Keys("") == std::vector<std::string>{key};
}

}  // namespace

bool IniDocument::CanHold(const std::string& value) { return valueForm(value).has_value(); }

std::optional<IniDocument> IniDocument::Parse(const std::string& text, std::string* error) {
  auto fail = [&](size_t index, const std::string& why) -> std::optional<IniDocument> {
    if (error) *error = "line " + std::to_string(index + 1) + ": " + why;
    return std::nullopt;
  };
  IniDocument doc;
  const std::vector<std::string> lines = splitLines(text);
  std::vector<std::string> pending;  // comments waiting for what follows them
  // Indexes by name, so that a file of many keys or sections reads in linear time.
  std::unordered_map<std::string, size_t> section_index;
  // Runs parallel to doc.sections_: entry_index[n] maps the keys of section n to their places in
  // its entries, so a section added to one needs a map added to the other at the same position.
  std::vector<std::unordered_map<std::string, size_t>> entry_index;
  size_t current = 0;
  bool in_section = false;
  // Keys before the first header and keys under "[]" share the unnamed section, always
  // first: it is written without a header, so anywhere else its keys would read back
  // into the section before it.
  auto unnamed = [&]() -> size_t {
    if (!section_index.contains("")) {
      // The new section goes in at the front, so the others move up by one: with a at 0 and b at
      // 1, they become 1 and 2. A section number held from before is then stale, and both callers
      // assign current from the result.
      for (auto& named : section_index) ++named.second;
      section_index.emplace("", 0);
      doc.sections_.insert(doc.sections_.begin(), Section{{}, "", {}});
      entry_index.emplace(entry_index.begin());
    }
    return 0;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = trimLeft(lines[i]);
    if (trim(line).empty()) continue;
    if (line[0] == '#' || line[0] == ';') {
      pending.push_back(trim(line));
      continue;
    }
    if (line[0] == '[') {
      const auto close = line.rfind(']');
      if (close == std::string::npos) return fail(i, "unclosed section header");
      const std::string name = trim(line.substr(1, close - 1));
      if (name.empty()) {
        current = unnamed();
      } else {
        // The size before the push is the index the new section will get. A header seen before
        // leads back to its first section, so repeated sections merge into one.
        const auto [it, added] = section_index.try_emplace(name, doc.sections_.size());
        if (added) {
          doc.sections_.push_back(Section{{}, name, {}});
          entry_index.emplace_back();
        }
        current = it->second;
      }
      in_section = true;
      Section& section = doc.sections_[current];
      section.comments.insert(section.comments.end(), pending.begin(), pending.end());
      pending.clear();
      continue;
    }

    std::string key;
    size_t after_key = 0;
    if (line.rfind("\"\"\"", 0) == 0) {
      // Unlike a value, a quoted key ends at the first closing quotes, since more quotes may
      // follow in the value.
      const auto close = line.find("\"\"\"", 3);
      if (close == std::string::npos) return fail(i, "unclosed key quotes");
      key = line.substr(3, close - 3);
      after_key = close + 3;
    } else if (line[0] == '`') {
      const auto close = line.find('`', 1);
      if (close == std::string::npos) return fail(i, "unclosed key quotes");
      key = line.substr(1, close - 1);
      after_key = close + 1;
    }
    // Searching past the quotes lets a key hold separators: `a=b` = c has the key a=b. In a bare
    // key the first = or : splits, so a:b=c gives a and b=c. An after_key of 0 means bare, as
    // quoted keys end further on.
    const auto sep = line.find_first_of("=:", after_key);
    if (sep == std::string::npos) return fail(i, "key without \"=\" or \":\"");
    if (after_key == 0) key = trim(line.substr(0, sep));
    // Blanks after the opening quotes of a value that goes on to the next line belong to it.
    const std::string rest = trimLeft(line.substr(sep + 1));

    std::string value;
    if (rest.rfind("\"\"\"", 0) == 0) {
      if (!readDelimited(rest, "\"\"\"", lines, i, value)) return fail(i, "unclosed triple quotes");
    } else if (!rest.empty() && rest[0] == '`') {
      if (!readDelimited(rest, "`", lines, i, value)) return fail(i, "unclosed backquote");
    } else {
      std::string acc;
      std::string part = rest;
      while (true) {
        // The comment goes before the backslash test, so a backslash inside a comment does not
        // continue the line. Single or double quotes do not shield these characters: "a;b" is cut
        // to "a here.
        if (auto comment = part.find_first_of("#;"); comment != std::string::npos) part.erase(comment);
        part = trim(part);
        // Only the backslash is removed, and the next line loses its leading blanks, so a blank
        // that should separate the parts goes before the backslash. On the last line there is
        // nothing to join, and the backslash stays.
        if (!part.empty() && part.back() == '\\' && i + 1 < lines.size()) {
          part.pop_back();
          acc += part;
          part = trimLeft(lines[++i]);
          continue;
        }
        acc += part;
        break;
      }
      value = trim(acc);
      // Stripped after the trimming, so blanks inside the quotes survive.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    }

    if (!in_section) {
      current = unnamed();
      in_section = true;
    }
    Section& section = doc.sections_[current];
    const auto [it, added] = entry_index[current].try_emplace(key, section.entries.size());
    if (added) {
      section.entries.push_back(Entry{pending, key, value});
    } else {
      // A repeated key keeps its first place but takes the last value, and the comments of both.
      Entry& existing = section.entries[it->second];
      existing.value = value;
      existing.comments.insert(existing.comments.end(), pending.begin(), pending.end());
    }
    pending.clear();
  }
  doc.trailing_ = std::move(pending);
  return doc;
}

std::string IniDocument::Write() const {
  std::string out;
  for (const Section& section : sections_) {
    // The unnamed section has no header to write; without keys only its comments are left, and on
    // the next read they attach to whatever follows.
    if (section.name.empty() && section.entries.empty()) {
      for (const auto& c : section.comments) out += commentLine(c) + "\n";
      continue;
    }
    for (const auto& c : section.comments) out += commentLine(c) + "\n";
    if (!section.name.empty()) out += "[" + section.name + "]\n";
    size_t width = 0;
    // Measured on the quoted forms, so the equals signs line up: id and secret give a width of 6,
    // and id gets four spaces.
    for (const Entry& e : section.entries) width = std::max(width, quoteKey(e.key).size());
    for (const Entry& e : section.entries) {
      for (const auto& c : e.comments) out += commentLine(c) + "\n";
      std::string key = quoteKey(e.key);
      key.append(width - key.size(), ' ');
      // A value no form can hold (the setters refuse those) is written in its usual form.
      out += key + " = " + valueForm(e.value).value_or(usualForm(e.value)) + "\n";
    }
    out += "\n";
  }
  for (const auto& c : trailing_) out += commentLine(c) + "\n";
  return out;
}

// The pointer is good only until a section is added, which may move the whole vector.
IniDocument::Section* IniDocument::find(const std::string& name) {
  for (auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

const IniDocument::Section* IniDocument::find(const std::string& name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::string IniDocument::Get(const std::string& section, const std::string& key) const {
  if (const Section* s = find(section))
    for (const Entry& e : s->entries)
      if (e.key == key) return e.value;
  return "";
}

// Tells an absent key from one with an empty value, which Get returns alike.
bool IniDocument::Has(const std::string& section, const std::string& key) const {
  if (const Section* s = find(section))
    for (const Entry& e : s->entries)
      if (e.key == key) return true;
  return false;
}

void IniDocument::Set(const std::string& section, const std::string& key, const std::string& value) {
  Section* s = find(section);
  if (!s) {
    if (section.empty()) {
      sections_.insert(sections_.begin(), Section{{}, "", {}});
      s = &sections_.front();
    } else {
      sections_.push_back(Section{{}, section, {}});
      s = &sections_.back();
    }
  }
  for (Entry& e : s->entries) {
    if (e.key == key) {
      e.value = value;
      return;
    }
  }
  s->entries.push_back(Entry{{}, key, value});
}

void IniDocument::Delete(const std::string& section, const std::string& key) {
  Section* s = find(section);
  if (!s) return;
  auto it = std::find_if(s->entries.begin(), s->entries.end(), [&](const Entry& e) { return e.key == key; });
  if (it == s->entries.end()) return;
  // The deleted key's comment lines stay, in place, with whatever follows it.
  std::vector<std::string> orphans = std::move(it->comments);
  const auto next = s->entries.erase(it);
  if (orphans.empty()) return;
  std::vector<std::string>* home = nullptr;
  if (next != s->entries.end()) {
    home = &next->comments;
  } else {
    // The section's last key is gone, so its comments pass to the header after it, or to the end
    // of the document when this section is the last.
    const auto after = std::next(sections_.begin(), (s - sections_.data()) + 1);
    home = after != sections_.end() ? &after->comments : &trailing_;
  }
  // They go to the front because they stood above the comments already there.
  home->insert(home->begin(), orphans.begin(), orphans.end());
}

std::vector<std::string> IniDocument::Keys(const std::string& section) const {
  std::vector<std::string> keys;
  if (const Section* s = find(section))
    for (const Entry& e : s->entries) keys.push_back(e.key);
  return keys;
}

}  // namespace state
