/*
 * Declares the commands that act on a console; they return nothing, because each gets its own
 * token and prints its own outcome.
 */
#pragma once
#include <string>

#include "api/console_records.h"

namespace commands {

void CmdCreateConsole(const api::ConsoleExtra& console);
void CmdStartConsole(const std::string& console_id);
void CmdStopConsole(const std::string& console_id);
void CmdRestartConsole(const std::string& console_id);
void CmdRemoveConsole(const std::string& console_id);
void CmdExecConsole(const std::string& console_id, const std::string& command);

}  // namespace commands
