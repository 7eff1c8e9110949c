#include "commands/listing.h"

#include <set>

#include <nlohmann/json.hpp>

#include "api/consoles.h"
#include "api/stacks.h"
#include "commands/credentials.h"
#include "commands/outcome.h"
#include "commands/table.h"
#include "frontend/output.h"
#include "frontend/settings.h"
#include "state/config.h"

namespace commands {
namespace {

bool jsonFormat() { return frontend::format() == "json"; }

// Cells are joined by "|"; the index of the MOUNTED cell counts the bars that the
// cells before it bring along, so only that cell is ever dimmed.
TableRow consoleRow(const api::ConsoleJson& c, bool mounted) {
  const std::string fields[] = {c.ContainerName, ShortTitle(c.Title), c.ContainerType,
                                FormatCreatedAt(c.CreatedAt), mounted ? "YES" : "NO",
                                frontend::consoles_short_url() + c.Permalink};
  TableRow row;
  int bars = 0;
  for (int i = 0; i < 6; ++i) {
    if (i) row.line += '|';
    if (i == 4) row.marked_cell = i + bars;
    for (char ch : fields[i]) bars += ch == '|';
    row.line += fields[i];
  }
  return row;
}

}  // namespace

void CmdListConsoles() {
  std::string token = CommandToken();
  if (jsonFormat()) {
    frontend::Print(api::JsonListConsoles(token) + "\n");
    return;
  }
  auto list = api::ListConsoles(token);
  if (Contains(list.err, "Invalid Token")) {
    token = CmdGetTokenAccess();
    list = api::ListConsoles(token);
  }
  if (Contains(list.err, "Usage Exceeded")) {
    PrintUsageExceeded();
    return;
  }
  // "No consoles" is only said when the service said so.
  if (!list.ok()) {
    PrintFailure(list.err, "");
    return;
  }
  if (list.value.empty()) {
    frontend::Print(frontend::color("Aww, you haven't created any consoles yet. Try 'varnook create'.\n", "error"));
    return;
  }

  // One look at the mounts registry; only consoles recorded there are looked up one by one.
  const auto recorded = state::GetAllMountsFromFile();
  const std::set<std::string> mounts(recorded.begin(), recorded.end());
  std::vector<TableRow> rows{{"CONSOLE ID |TITLE|TYPE|CREATED|MOUNTED|URL"}};
  rows.reserve(list.value.size() + 1);
  for (const auto& c : list.value) {
    if (c.ContainerName.empty()) continue;
    const bool mounted = mounts.count(c.ContainerName) && !state::GetMountsFromFile(c.ContainerName).empty();
    rows.push_back(consoleRow(c, mounted));
  }
  PrintTable(LayOutColumns(rows));
}

void CmdInspectConsole(const std::string& console_id) {
  const std::string token = CommandToken();
  const api::ConsoleJson c = api::GetConsoleInfo(token, console_id);
  if (api::IsEmpty(c)) {
    frontend::Print(frontend::color("This is not a valid console. Please try again \n", "error"));
    return;
  }
  std::string out = frontend::color("Console Id: " + c.ContainerName + " \n", "response");
  if (!c.Title.empty()) out += frontend::color("Console Title: " + c.Title + " \n", "response");
  out += frontend::color("Console Type: " + c.ContainerType + " \n", "response");
  out += frontend::color("Console URL: " + frontend::consoles_short_url() + c.Permalink + " \n", "response");
  out += frontend::color("External URL: https://" + c.ContainerName + "-" + c.ContainerType + "." +
                             frontend::console_domain() + " \n",
                         "response");
  frontend::Print(out);
}

void CmdListStacks() {
  std::string token = CommandToken();
  auto list = api::ListStacks(token);
  if (Contains(list.err, "Invalid Token")) {
    token = CmdGetTokenAccess();
    list = api::ListStacks(token);
  }
  // A header without rows would read as "the service offers nothing".
  if (Contains(list.err, "Usage Exceeded")) {
    PrintUsageExceeded();
    return;
  }
  if (!list.ok()) {
    PrintFailure(list.err, "");
    return;
  }

  std::vector<api::StackJson> shown;
  for (const auto& s : list.value) {
    if (s.Identifier.rfind("devpad", 0) != 0) shown.push_back(s);
  }
  if (jsonFormat()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : shown) {
      out.push_back({{"identifier", s.Identifier},
                     {"name", s.Name},
                     {"short_name", s.ShortName},
                     {"version", s.Version},
                     {"image_name", s.ImageName},
                     {"group", s.Group}});
    }
    frontend::Print(out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    return;
  }
  std::vector<TableRow> rows{{"IDENTIFIER|NAME|GROUP"}};
  for (const auto& s : shown) rows.push_back({s.Identifier + "|" + s.Name + "|" + s.Group});
  PrintTable(LayOutColumns(rows));
}

}  // namespace commands
