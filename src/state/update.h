#pragma once
#include "frontend/error.h"

namespace state {

Error CmdCheck();   // start-up check: configuration directory and file, daily version notice
void CmdUpdate();

}  // namespace state
