/*
 * Prints the consoles and the stacks, as a table or as JSON, and the details of one console. The
 * console list can be requested early: StartListAhead performs the request on another thread,
 * CmdListConsoles uses the answer if it still fits, and EndListAhead waits for one that was not
 * taken. They share the sent_ahead pointer, which is cleared by whoever takes it, so an answer
 * serves once at most. A list refused with "Invalid Token" is asked for once more with a new
 * token.
 */
#include "commands/listing.h"

#include <future>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/consoles.h"
#include "api/stacks.h"
#include "api/tokens.h"
#include "commands/credentials.h"
#include "commands/outcome.h"
#include "commands/table.h"
#include "frontend/exit_status.h"
#include "frontend/output.h"
#include "frontend/settings.h"
#include "frontend/text_format.h"
#include "state/config.h"

namespace commands {
namespace {

bool jsonFormat() { return frontend::format() == "json"; }

// Cells are joined by "|"; the index of the MOUNTED cell counts the bars that the
// cells before it bring along, so only that cell is ever dimmed.
TableRow consoleRow(const api::ConsoleJson& c, bool mounted) {
  using frontend::EscapeControls;
  // The order must match the header row in CmdListConsoles. Moving or adding a cell also means
  // changing the loop's bound of 6 and the marked index 4.
  const std::string fields[] = {EscapeControls(c.ContainerName), EscapeControls(ShortTitle(c.Title)),
                                EscapeControls(c.ContainerType), FormatCreatedAt(c.CreatedAt), mounted ? "YES" : "NO",
                                frontend::consoles_short_url() + EscapeControls(c.Permalink)};
  TableRow row;
  int bars = 0;
  for (int i = 0; i < 6; ++i) {
    if (i) row.line += '|';
    // A title that arrives as "a|b" adds one bar, so MOUNTED is marked as cell 5 instead of 4.
    // Bars are counted after this test, so a cell's own bars don't shift its mark.
    if (i == 4) row.marked_cell = i + bars;
    for (char ch : fields[i]) bars += ch == '|';
    row.line += fields[i];
  }
  return row;
}

// Besides the pending answer, this keeps what the request was made with, so that takeListAhead can
// compare it with what holds when the command runs.
struct ListSentAhead {
  bool json = false;
  std::string token, client_id, client_secret;
  std::future<net::Response> answer;
};
// Owned here until the command takes its answer or EndListAhead waits for it.
ListSentAhead* sent_ahead = nullptr;

// The answer of the list sent ahead, if it stands for the request the command makes now
// with `token`: the same request, or one made with a token the credentials it was tied
// to gave to this very command, answered with a success.
std::optional<net::Response> takeListAhead(const std::string& token, bool json) {
  if (!sent_ahead) return std::nullopt;
  // The pointer is cleared before the wait, so a later EndListAhead finds nothing to do. get()
  // blocks until the request is over, even if its answer is then dropped.
  std::unique_ptr<ListSentAhead> ahead(std::exchange(sent_ahead, nullptr));
  net::Response response = ahead->answer.get();
  if (ahead->json != json) return std::nullopt;
  // With the same token a new request would only repeat this one, so even a failed answer is
  // returned; the caller handles its error and any retry.
  if (ahead->token == token) return response;
  const auto [client_id, client_secret] = state::GetCredentialsFromFile();
  // The token has changed since the request was sent. The answer still counts if the stored
  // credentials are the ones it was sent under, they have been confirmed, and the status is 2xx.
  const bool same_owner = client_id == ahead->client_id && client_secret == ahead->client_secret &&
                          api::CredentialsConfirmed(client_id, client_secret);
  if (same_owner && response.answered() && response.status >= 200 && response.status <= 299) return response;
  return std::nullopt;
}

}  // namespace

void StartListAhead(bool json) {
  const auto [client_id, client_secret] = state::GetCredentialsFromFile();
  const std::string token = state::GetTokenAccessFromFile();
  // 64 is the length CommandToken accepts; with any other the command would fetch a new token and
  // the early request would go out with the wrong one.
  if (client_id.empty() || client_secret.empty() || token.size() != 64) return;
  // The recorded owner must match this pair and token, otherwise the token may belong to other
  // credentials and nothing is sent.
  if (state::GetTokenOwnerFromFile() != api::TokenOwner(client_id, client_secret, token)) return;
  auto* ahead = new ListSentAhead{json, token, client_id, client_secret, {}};
  // launch::async starts the request now; a deferred one would not run until get(). The lambda
  // owns its copy of the request and doesn't touch `ahead` from the other thread.
  ahead->answer = std::async(std::launch::async,
                             [request = api::ListConsolesRequest(token, json)] { return net::Perform(request); });
  sent_ahead = ahead;
}

// Drops the answer after waiting for it, and returns at once if none is pending or the command has
// taken it.
void EndListAhead() {
  if (!sent_ahead) return;
  std::unique_ptr<ListSentAhead> ahead(std::exchange(sent_ahead, nullptr));
  ahead->answer.wait();
}

void CmdListConsoles() {
  std::string token = CommandToken();
  std::optional<net::Response> early = takeListAhead(token, jsonFormat());
  if (jsonFormat()) {
    auto json = early ? api::DecodeJsonConsoleList(*early) : api::JsonListConsoles(token);
    // The early answer can be refused too, and the second try always asks the service directly. If
    // that also fails, its error goes to the tests below.
    if (Contains(json.err, "Invalid Token")) {
      token = CmdGetTokenAccess();
      json = api::JsonListConsoles(token);
    }
    if (Contains(json.err, "Usage Exceeded")) {
      PrintUsageExceeded();
    } else if (!json.ok()) {
      PrintFailure(json.err, "");
    } else {
      frontend::PrintDocument(json.value + "\n");
    }
    return;
  }
  auto list = early ? api::DecodeConsoleList(*early) : api::ListConsoles(token);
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
    // An id that is in the registry but has an empty mount list of its own shows NO.
    const bool mounted = mounts.count(c.ContainerName) && !state::GetMountsFromFile(c.ContainerName).empty();
    rows.push_back(consoleRow(c, mounted));
  }
  PrintTable(LayOutColumns(rows));
}

void CmdInspectConsole(const std::string& console_id) {
  const std::string token = CommandToken();
  const api::ConsoleLookup lookup = api::isValidConsole(token, console_id);
  if (Contains(lookup.err, "Usage Exceeded")) {
    PrintUsageExceeded();
    return;
  }
  if (!lookup.err.empty()) {
    PrintFailure(lookup.err, console_id);
    return;
  }
  // Only a list that came and lacks this id makes it "not a valid console".
  const api::ConsoleJson& c = lookup.console;
  if (!lookup.found || api::IsEmpty(c)) {
    frontend::NoteFailure();
    frontend::Print(frontend::color("This is not a valid console. Please try again \n", "error"));
    return;
  }
  using frontend::EscapeControls;
  const std::string name = EscapeControls(c.ContainerName), type = EscapeControls(c.ContainerType);
  std::string out = frontend::color("Console Id: " + name + " \n", "response");
  if (!c.Title.empty()) out += frontend::color("Console Title: " + EscapeControls(c.Title) + " \n", "response");
  out += frontend::color("Console Type: " + type + " \n", "response");
  out += frontend::color("Console URL: " + frontend::consoles_short_url() + EscapeControls(c.Permalink) + " \n",
                         "response");
  // The host is made of name and type: "abc" and "python" give one starting with "abc-python."
  out += frontend::color("External URL: https://" + name + "-" + type + "." + frontend::console_domain() + " \n",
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
    // Drops identifiers that begin with "devpad"; one that has it further in stays. This comes
    // before the choice of format, so JSON and table show the same stacks.
    if (s.Identifier.rfind("devpad", 0) != 0) shown.push_back(s);
  }
  if (jsonFormat()) {
    // ordered_json keeps the keys in the order written below, and starting from an array makes an
    // empty list print as [] instead of null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : shown) {
      out.push_back({{"identifier", s.Identifier},
                     {"name", s.Name},
                     {"short_name", s.ShortName},
                     {"version", s.Version},
                     {"image_name", s.ImageName},
                     {"group", s.Group}});
    }
    // With the replace handler, bytes that aren't valid UTF-8 become U+FFFD; the default handler
    // would throw out of the command.
    frontend::PrintDocument(out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    return;
  }
  std::vector<TableRow> rows{{"IDENTIFIER|NAME|GROUP"}};
  for (const auto& s : shown) {
    rows.push_back({frontend::EscapeControls(s.Identifier) + "|" + frontend::EscapeControls(s.Name) + "|" +
                    frontend::EscapeControls(s.Group)});
  }
  PrintTable(LayOutColumns(rows));
}

}  // namespace commands
