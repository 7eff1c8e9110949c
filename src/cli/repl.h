#pragma once

namespace cli {

// The interactive shell; returns when the user leaves it.
void Repl();

}  // namespace cli
