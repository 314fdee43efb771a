// Commands for tests only (with --enable-test-commands): fault injection and
// the log of the commands received.
#include "testserver/server.h"


#include "testserver/bsonio.h"
#include "testserver/command_args.h"

namespace testserver {

using namespace args;

// ---------------------------------------------------------------------------
// Test commands

bson::D Server::SetTestFault(Session&, const std::string&, bson::D& cmd) {
  std::string kind = GetString(cmd, "setTestFault");
  std::lock_guard lock(fault_mu_);
  if (kind == "failCommand") {
    std::string name = GetString(cmd, "command");
    if (name.empty()) return Error(9, "failCommand needs a command name", "FailedToParse");
    fail_commands_[name] = FailCommand{GetString(cmd, "errmsg"), static_cast<int>(GetInt(cmd, "code", 1)),
                                       GetInt(cmd, "times", -1)};
  } else if (kind == "closeConnection") {
    close_after_ = GetInt(cmd, "after", 0);
  } else if (kind == "delay") {
    delay_ms_ = GetInt(cmd, "ms", 0);
  } else if (kind == "clear") {
    fail_commands_.clear();
    close_after_ = -1;
    delay_ms_ = 0;
  } else {
    return Error(2, "unknown fault: " + kind, "BadValue");
  }
  return {{"ok", 1.0}};
}

bson::D Server::GetCommandLog(Session&, const std::string&, bson::D& cmd) {
  std::lock_guard lock(fault_mu_);
  bson::A list;
  // The getCommandLog command itself is the last entry: leave it out.
  for (size_t i = 0; i + 1 < command_log_.size(); ++i) list.emplace_back(command_log_[i]);
  if (GetBool(cmd, "clear", false)) command_log_.clear();
  return {{"commands", std::move(list)}, {"ok", 1.0}};
}


}  // namespace testserver
