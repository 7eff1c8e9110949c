#pragma once
// Relays bytes between the local terminal and the engine connection of a session
// with a terminal: what the connection sends is copied to the output unchanged,
// what the user types is sent at once, and the end of the local input half-closes
// the connection. Returns when the remote output ends (no error) or fails (its error).
#include <cstdio>

#include "frontend/error.h"
#include "terminal/hijacked_connection.h"

namespace terminal {

struct LocalStreams {
  int input = 0;
  FILE* input_buffer = nullptr;  // stdio's reader of `input`, whose buffered bytes are sent first
  int output = 1;
};

Error holdHijackedConnection(const LocalStreams& streams, HijackedConnection& resp);

}  // namespace terminal
