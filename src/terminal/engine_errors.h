#pragma once
// The engine client's error texts, the ones users of container engines know.
#include <string>

namespace terminal {

// An answer with a status below 200 or from 400 up; `url` is the full request URL.
std::string EngineStatusError(int status, const std::string& body, const std::string& url);

// The engine refused the connection; `setting` is the endpoint as configured.
std::string EngineRefusedError(const std::string& setting);

// Any other transport failure; `cause` says what went wrong.
std::string EngineConnectError(const std::string& method, const std::string& url, const std::string& cause);

// The standard reason phrase of an HTTP status, empty for unknown ones.
std::string StatusText(int status);

}  // namespace terminal
