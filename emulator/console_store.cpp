/*
 * Keeps the list of consoles in memory, mirrors it to consoles.json and owns one directory per
 * console. Load fills the list before the store is shared, as it takes no lock; later access goes
 * through mu_. Add and Remove change the list and rewrite the file within one locked section, so
 * saves cannot overtake each other. Container names double as directory names, which is why
 * ValidName guards both the file's entries and the names callers give.
 */
#include "console_store.h"

#include <filesystem>

#include "util.h"

namespace emulator {
namespace fs = std::filesystem;

namespace {

// The form on disk, whose keys must match those Load reads. It differs from ToJson: it keeps
// hostname and mode, writes "size" instead of "container_size" and leaves out the derived URLs.
nlohmann::json Persisted(const Console& c) {
  return {{"id", c.id},           {"content", c.content},     {"title", c.title},
          {"name", c.name},       {"container_name", c.container_name},
          {"container_type", c.container_type},               {"custom_image", c.custom_image},
          {"created_at", c.created_at},                       {"permalink", c.permalink},
          {"size", c.size},       {"hostname", c.hostname},   {"mode", c.mode},
          {"state", c.state}};
}

// A missing key and a value that is not a text both give an empty text.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// With no slash allowed and "." and ".." refused, a valid name is exactly one component below the
// consoles directory.
bool ConsoleStore::ValidName(const std::string& name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

std::string ConsoleStore::Load(const std::string& data_dir) {
  data_dir_ = data_dir;
  std::error_code ec;
  fs::create_directories(data_dir_ + "/consoles", ec);
  if (ec) return "cannot create " + data_dir_ + "/consoles: " + ec.message();
  bool ok = false;
  std::string text = ReadWholeFile(data_dir_ + "/consoles.json", &ok);
  // No readable file counts as a first start with an empty list, not as an error.
  if (!ok) return {};
  auto j = nlohmann::json::parse(text, nullptr, false);
  // Text that does not parse gives a discarded value, which is no array either, so it ends here
  // too.
  if (!j.is_array()) return data_dir_ + "/consoles.json is not a list of consoles";
  for (const auto& e : j) {
    Console c;
    c.id = e.value("id", 0LL);
    c.content = e.contains("content") ? e["content"] : nlohmann::json();
    c.title = Text(e, "title");
    c.name = Text(e, "name");
    c.container_name = Text(e, "container_name");
    c.container_type = Text(e, "container_type");
    c.custom_image = Text(e, "custom_image");
    c.created_at = Text(e, "created_at");
    c.permalink = Text(e, "permalink");
    c.size = Text(e, "size");
    c.hostname = Text(e, "hostname");
    c.mode = Text(e, "mode");
    // Any other text, or none, counts as stopped.
    c.state = Text(e, "state") == "running" ? "running" : "stopped";
    // An entry with an invalid name is left out, because Dir would build a path from it.
    if (ValidName(c.container_name)) consoles_.push_back(std::move(c));
  }
  return {};
}

// Returns a copy, so the caller can go through it without the lock while consoles come and go.
std::vector<Console> ConsoleStore::All() const {
  std::lock_guard lock(mu_);
  return consoles_;
}

std::optional<Console> ConsoleStore::Get(const std::string& container_name) const {
  std::lock_guard lock(mu_);
  for (const auto& c : consoles_)
    if (c.container_name == container_name) return c;
  return std::nullopt;
}

// Fills the gaps in *c in place, so the caller sees the chosen values, then stores a copy. An
// empty name gets a random one, drawn again until no console has it; a given name must be valid
// and not taken.
std::string ConsoleStore::Add(Console* c) {
  std::lock_guard lock(mu_);
  if (c->container_name.empty()) {
    do c->container_name = "console-" + RandomName(8);
    while (std::any_of(consoles_.begin(), consoles_.end(), [&](const Console& o) { return o.container_name == c->container_name; }));
  } else {
    if (!ValidName(c->container_name)) return "container_name may hold only letters, digits, '-', '_' and '.'";
    for (const auto& o : consoles_)
      if (o.container_name == c->container_name) return "a console named " + c->container_name + " exists";
  }
  if (c->id == 0) {
    // The next id is one above the highest in the list: 3 and 7 give 8, and an empty list gives 1.
    // If 7 is removed, the next one is 4.
    long long max_id = 0;
    for (const auto& o : consoles_) max_id = std::max(max_id, o.id);
    c->id = max_id + 1;
  }
  if (c->permalink.empty()) c->permalink = RandomName(10);
  if (c->name.empty()) c->name = c->container_name;
  if (c->container_type.empty()) c->container_type = "bash";
  if (c->created_at.empty()) c->created_at = IsoMillis(std::chrono::system_clock::now());
  if (c->size.empty()) c->size = "medium";
  if (c->mode.empty()) c->mode = "draft";
  std::error_code ec;
  // The directory is made before the record is added, so a failure here leaves the list and the
  // file unchanged.
  fs::create_directories(Dir(c->container_name), ec);
  if (ec) return "cannot create the console directory: " + ec.message();
  consoles_.push_back(*c);
  Save();
  return {};
}

bool ConsoleStore::Remove(const std::string& container_name) {
  std::lock_guard lock(mu_);
  // The name must match a stored console before anything on disk is touched, so an unknown name
  // never reaches remove_all.
  auto it = std::find_if(consoles_.begin(), consoles_.end(), [&](const Console& c) { return c.container_name == container_name; });
  if (it == consoles_.end()) return false;
  consoles_.erase(it);
  // The record goes first: if the process stops before the deletion ends, a stray directory
  // remains, not a console without its files. An error while deleting does not change the result.
  Save();
  std::error_code ec;
  fs::remove_all(Dir(container_name), ec);
  return true;
}

std::string ConsoleStore::Dir(const std::string& container_name) const { return data_dir_ + "/consoles/" + container_name; }

nlohmann::ordered_json ConsoleStore::ToJson(const Console& c) const {
  const std::string web = "https://" + c.container_name + "-" + c.container_type + "." + urls_.domain;
  return {{"id", c.id},
          {"content", c.content},
          {"title", c.title},
          {"name", c.name},
          {"container_name", c.container_name},
          {"container_type", c.container_type},
          {"custom_image", c.custom_image},
          {"created_at", c.created_at},
          {"permalink", c.permalink},
          {"url", urls_.short_url + c.permalink},
          {"embed_url", urls_.site + "/embed/" + c.permalink},
          {"terminal_url", urls_.site + "/terminal/" + c.permalink},
          {"web_url", web},
          {"container_size", c.size},
          {"state", c.state}};
}

// Runs with mu_ held by Add or Remove and rewrites the whole file each time.
void ConsoleStore::Save() const {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& c : consoles_) j.push_back(Persisted(c));
  WriteFileAtomic(data_dir_ + "/consoles.json", Dump(j) + "\n");
}

}  // namespace emulator
