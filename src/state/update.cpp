#include "state/update.h"

#include "state/config.h"

namespace state {
// The daily version notice and the self-update are not built yet.
Error CmdCheck() { return CreateConfigDir(); }
void CmdUpdate() {}
}  // namespace state
