#pragma once
// The plain-HTTP admin port tests use to steer the emulator.
#include "app.h"

namespace emulator {

HttpResponse HandleAdmin(App& app, HttpRequest& request);

}  // namespace emulator
