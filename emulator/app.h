/*
 * Groups the stores, faults, logs, engine and listeners of one emulator, so that handlers can
 * share them through a single reference.
 */
#pragma once
// Everything one running emulator holds, wired together by main.
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "auth.h"
#include "console_store.h"
#include "engine.h"
#include "faults.h"
#include "http_server.h"
#include "request_log.h"
#include "update_store.h"

namespace emulator {

// Members are destroyed in reverse order: the listeners go first, then the engine, then the state
// above them.
struct App {
  std::string data_dir;
  Auth auth;
  ConsoleStore consoles;
  UpdateStore updates;
  Faults service_faults, engine_faults;
  RequestLog service_log, engine_log;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Listener> service, engine_port, admin;
};

}  // namespace emulator
