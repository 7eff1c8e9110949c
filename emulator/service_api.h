#pragma once
// The service port: token exchange, the console API below /api, the update
// server's two files and the short links.
#include <chrono>

#include "auth.h"
#include "console_store.h"
#include "http_types.h"
#include "update_store.h"

namespace emulator {

struct ServiceContext {
  Auth* auth;
  ConsoleStore* consoles;
  UpdateStore* updates;
  std::chrono::seconds exec_limit{120};
};

HttpResponse HandleService(const ServiceContext& ctx, HttpRequest& request);

}  // namespace emulator
