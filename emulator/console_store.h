#pragma once
// The consoles: their records in DIR/consoles.json and their /app directories
// under DIR/consoles/<container name>.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace emulator {

struct Console {
  long long id = 0;
  nlohmann::json content = "";  // text, or null when seeded so
  std::string title, name, container_name, container_type, custom_image, created_at, permalink, size, hostname, mode;
  std::string state = "stopped";  // "running" or "stopped"
  int clients = 0;
};

struct SiteUrls {
  std::string site;       // https://127.0.0.1:PORT
  std::string short_url;  // ends in /c/
  std::string domain;
};

class ConsoleStore {
 public:
  std::string Load(const std::string& data_dir);
  void set_urls(SiteUrls urls) { urls_ = std::move(urls); }

  std::vector<Console> All() const;
  std::optional<Console> Get(const std::string& container_name) const;
  // Adds a console; fields left empty are generated. Returns an error text, empty on success.
  std::string Add(Console* console);
  // Changes one console under the lock; false when it does not exist.
  template <class F>
  bool Update(const std::string& container_name, F&& change) {
    std::lock_guard lock(mu_);
    for (auto& c : consoles_)
      if (c.container_name == container_name) {
        change(c);
        Save();
        return true;
      }
    return false;
  }
  bool Remove(const std::string& container_name);

  std::string Dir(const std::string& container_name) const;  // the console's /app on disk
  nlohmann::ordered_json ToJson(const Console& c) const;
  static bool ValidName(const std::string& name);

 private:
  void Save() const;  // with mu_ held

  std::string data_dir_;
  SiteUrls urls_;
  mutable std::mutex mu_;
  std::vector<Console> consoles_;
};

}  // namespace emulator
