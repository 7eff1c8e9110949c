#include "mountfs/nodes/scratch_names.h"

#include <cctype>

namespace mountfs {

// Editor swap files (".x.swp", ".x.swo"...), backups ("x~"), an editor's write probe
// ("4913") and the desktop's resource-fork companions ("._x"). Only a swap suffix of
// exactly one letter counts, so names such as "ui.switch.js" or "app.swift" are real files.
bool IsScratchName(std::string_view name) {
  const std::size_t n = name.size();
  if (n >= 5 && name.substr(n - 4, 3) == ".sw" && std::isalpha(static_cast<unsigned char>(name[n - 1])))
    return true;
  if (n >= 2 && name.back() == '~') return true;
  if (name == "4913") return true;
  if (n >= 3 && name.substr(0, 2) == "._") return true;
  return false;
}

}  // namespace mountfs
