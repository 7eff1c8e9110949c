#pragma once
// The stacks (container types) the service offers.
#include <string>
#include <vector>

#include "api/console_records.h"
#include "frontend/error.h"
#include "net/http.h"

namespace api {

// Errors: "Disconnected" (no answer), "Invalid Token", "Usage Exceeded",
// "bad status: ..." for another error status.
Result<std::vector<StackJson>> ListStacks(const std::string& access_token);
Result<std::vector<StackJson>> DecodeStackList(const net::Response& response);  // its answer
// The first stack whose identifier is `mystack`; an empty record otherwise.
StackJson GetStackInfo(const std::string& access_token, const std::string& mystack);
bool IsEmpty(const StackJson& stack);

}  // namespace api
