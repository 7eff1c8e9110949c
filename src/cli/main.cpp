#include "cli/repl.h"
#include "frontend/output.h"
#include "frontend/settings.h"

int main() {
  frontend::InitProcessValues();
  cli::Repl();
  frontend::color_exit();
  return 0;
}
