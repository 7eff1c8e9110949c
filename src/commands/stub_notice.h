#pragma once
#include <string>

#include "frontend/output.h"

// Handlers that are not built yet say so in one line and do nothing else.
inline void NotAvailableYet(const std::string& what) {
  frontend::Print(frontend::color(what + " is not available yet.", "error") + "\n");
}
