#pragma once
// The program's own calls for consoles. Each takes the caller's access token and
// never renews it: a refused token comes back as "Invalid Token".
#include <string>
#include <vector>

#include "api/console_records.h"
#include "frontend/error.h"
#include "net/http.h"

namespace api {

// Error texts: "Invalid Token" (401), "Usage Exceeded" (429), a transport failure
// as the HTTP layer reports it, "bad status: ..." for another error status.
Result<std::vector<ConsoleJson>> ListConsoles(const std::string& access_token);
Result<std::vector<ConsoleJson>> DecodeConsoleList(const net::Response& response);  // its answer
// The answer body unchanged when it is a JSON object; the failure otherwise, as for ListConsoles.
Result<std::string> JsonListConsoles(const std::string& access_token);
Result<std::string> DecodeJsonConsoleList(const net::Response& response);  // its answer
// The request behind ListConsoles (`json` false) or JsonListConsoles (`json` true).
net::Request ListConsolesRequest(const std::string& access_token, bool json);

struct ConsoleLookup {
  bool found = false;
  ConsoleJson console;
  Error err;
};
ConsoleLookup isValidConsole(const std::string& token, const std::string& console);
// found: the service listed its consoles and this one is among them; err: the list could not be had.
ConsoleJson GetConsoleInfo(const std::string& access_token, const std::string& myconsole);
bool IsEmpty(const ConsoleJson& console);

struct CreatedConsole {
  std::string ContainerName, Url;
};
// Two empty texts and no error when the service answered without a console.
Result<CreatedConsole> CreateConsole(const std::string& access_token, const ConsoleExtra& console_extra);

// Errors: "Disconnected" (no answer), "Invalid Token", "Usage Exceeded",
// "Not Found" (404), "bad status: ..." (any other error status).
Error StartConsole(const std::string& access_token, const std::string& container_name);
Error StopConsole(const std::string& access_token, const std::string& container_name);
Error RestartConsole(const std::string& access_token, const std::string& container_name);
Error RemoveConsole(const std::string& access_token, const std::string& console);

// Errors as for the lifecycle calls, except that a transport failure is reported
// as the HTTP layer describes it. An answer that is not a JSON object is a failure too.
Result<std::vector<JsonCommand>> ExecConsole(const std::string& token, const std::string& console,
                                             const std::string& command);
Result<std::vector<JsonCommand>> DecodeExecAnswer(const net::Response& response);  // its answer

}  // namespace api
