/*
 * Splits the configured engine address into host and port, refusing it with one and the same error
 * at the first rule it breaks, and joins the two again for URLs. The host is kept without
 * brackets, so Authority() has to put them back.
 */
#include "terminal/engine_host.h"

#include "net/http.h"

#include <cctype>

namespace terminal {

std::string EngineEndpoint::Authority() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + port;
}

Result<EngineEndpoint> ParseEngineHost(const std::string& setting) {
  const Error bad = "unable to parse docker host `" + setting + "`";
  const std::string scheme = "tcp://";
  if (setting.rfind(scheme, 0) != 0) return {{}, bad};
  std::string rest = setting.substr(scheme.size());
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  EngineEndpoint ep;
  ep.setting = setting;
  size_t colon;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    // In "[::1]:4430" close is 4 and the colon must follow at 5, giving host "::1" and port
    // "4430".
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return {{}, bad};
    ep.host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) return {{}, bad};
    ep.host = rest.substr(0, colon);
    // An unbracketed "::1:4430" splits at its last colon and leaves "::1", which is refused here.
    if (ep.host.find(':') != std::string::npos) return {{}, bad};
  }
  ep.port = rest.substr(colon + 1);
  // Five digits at most keep std::stoi below from overflowing.
  if (ep.host.empty() || ep.port.empty() || ep.port.size() > 5) return {{}, bad};
  for (char c : ep.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return {{}, bad};
  if (std::stoi(ep.port) > 65535) return {{}, bad};
  for (char c : ep.host)
    if (c == '/' || c == '@' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c))) return {{}, bad};
  return {ep, ""};
}

std::string EscapePathSegment(const std::string& segment) { return net::EscapePathSegment(segment); }

}  // namespace terminal
