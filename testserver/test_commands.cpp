// Commands for tests only (with --enable-test-commands): fault injection and
// the log of the commands received.
#include "testserver/server.h"

#include <algorithm>

#include "testserver/bsonio.h"
#include "testserver/command_args.h"

namespace testserver {

using namespace args;

// ---------------------------------------------------------------------------
// Test commands

bson::D Server::SetTestFault(Session&, const std::string&, bson::D& cmd) {
  // The value of setTestFault picks the fault and the other fields are its parameters. fault_mu_
  // is held for the whole call, so a command passing through Intercept sees a fault either
  // complete or not at all.
  std::string kind = GetString(cmd, "setTestFault");
  std::lock_guard lock(fault_mu_);
  if (kind == "failCommand") {
    std::string name = GetString(cmd, "command");
    if (name.empty()) return Error(9, "failCommand needs a command name", "FailedToParse");
    // A second failCommand for the same name replaces the first. With times 2 two commands fail
    // and the entry is erased; the default -1, and 0 as well, fail the command until the entry is
    // cleared or replaced.
    fail_commands_[name] =
        FailCommand{GetString(cmd, "errmsg"), static_cast<int>(GetInt(cmd, "code", 1)), GetInt(cmd, "times", -1)};
  } else if (kind == "hook") {
    Hook h;
    h.command = GetString(cmd, "command");
    if (h.command.empty()) return Error(9, "a hook needs a command name", "FailedToParse");
    h.ns = GetString(cmd, "ns");
    h.after = GetInt(cmd, "after", 0);
    if (const bson::Value* ops = Get(cmd, "ops")) {
      if (!ops->Is<bson::A>()) return Error(14, "ops has to be an array", "TypeMismatch");
      h.ops = *ops->Get<bson::A>();
    }
    // Negative leaves the oplog alone, while 0 is a real request that empties it.
    h.keep_oplog = GetInt(cmd, "keepOplog", -1);
    h.block = GetBool(cmd, "block", false);
    if (Get(cmd, "errmsg")) {
      h.fail = CommandError{static_cast<int>(GetInt(cmd, "code", 1)), GetString(cmd, "errmsg"), ""};
    }
    h.id = next_hook_id_++;
    hooks_.push_back(std::move(h));
  } else if (kind == "release") {
    ++release_count_;
    hook_cv_.notify_all();
    // The woken commands need fault_mu_ before they can count themselves out, so blocked_ still
    // includes those this call lets go.
    return {{"released", blocked_}, {"ok", 1.0}};
  } else if (kind == "closeConnection") {
    close_after_ = GetInt(cmd, "after", 0);
  } else if (kind == "delay") {
    delay_ms_ = GetInt(cmd, "ms", 0);
  } else if (kind == "clear") {
    fail_commands_.clear();
    close_after_ = -1;
    delay_ms_ = 0;
    hooks_.clear();
    // Dropping the hooks would not wake a command already blocked by one, since it waits on the
    // release count and not on its hook.
    ++release_count_;
    hook_cv_.notify_all();
  } else {
    return Error(2, "unknown fault: " + kind, "BadValue");
  }
  return {{"ok", 1.0}};
}

bson::D Server::GetTestHooks(Session&, const std::string&, bson::D& cmd) {
  std::unique_lock lock(fault_mu_);
  int64_t wait_ms = GetInt(cmd, "waitMS", 0);
  auto all_acted = [&] { return std::all_of(hooks_.begin(), hooks_.end(), [](const Hook& h) { return h.acted; }); };
  // An empty hook list counts as all acted, so this returns at once without hooks, or when a clear
  // arrives during the wait. On a timeout the reply shows the hooks as they stand.
  if (wait_ms > 0) hook_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), all_acted);
  bson::A list;
  for (const Hook& h : hooks_) {
    bson::D d{{"command", h.command}, {"ns", h.ns}, {"fired", h.acted}};
    // The first entry that failed to apply, so a test sees a hook that
    // did not do what it meant.
    if (!h.error.empty()) d.push_back({"error", h.error});
    list.emplace_back(std::move(d));
  }
  return {{"hooks", std::move(list)}, {"blocked", blocked_}, {"ok", 1.0}};
}

std::optional<CommandError> Server::Intercept(const std::string& command, const std::string& ns) {
  std::optional<CommandError> result;
  std::unique_lock lock(fault_mu_);
  for (size_t i = 0; i < hooks_.size(); ++i) {
    if (hooks_[i].fired || hooks_[i].command != command || (!hooks_[i].ns.empty() && hooks_[i].ns != ns)) continue;
    if (hooks_[i].after > 0) {
      --hooks_[i].after;
      continue;
    }
    // Set before the lock is let go, so that no other command fires the same hook while its ops
    // run. The acted flag follows only once they are done.
    hooks_[i].fired = true;
    // The list may change while fault_mu_ is let go: act on a copy, find the
    // hook again by its id.
    Hook h = hooks_[i];
    // fault_mu_ is released before mu_ is taken, so the two are not held together here and other
    // commands can pass while the ops are applied.
    lock.unlock();
    {
      std::lock_guard data(mu_);
      for (const auto& op : h.ops) {
        // An entry that fails does not stop the ones after it; only the first message is kept.
        if (auto err = ApplyEntry(ToD(op)); err && h.error.empty()) h.error = err->msg;
      }
      if (h.keep_oplog >= 0) TrimOplog(static_cast<size_t>(h.keep_oplog));
    }
    lock.lock();
    auto mark = [&] {
      for (Hook& x : hooks_) {
        if (x.id == h.id) {
          x.acted = true;
          x.error = h.error;
        }
      }
      hook_cv_.notify_all();
    };
    if (h.block && !never_block_) {
      ++blocked_;
      // Marked before the wait, so GetTestHooks can report the hook as acted while its command is
      // still held.
      mark();
      // Waiting for a change of the count, rather than for a flag, lets one release free every
      // command blocked at that time and still hold those that block later.
      uint64_t seen = release_count_;
      hook_cv_.wait(lock, [&] { return release_count_ != seen || never_block_; });
      --blocked_;
    } else {
      mark();
    }
    if (h.fail && !result) result = h.fail;
    // Start over: the list may have changed while unlocked.
    i = static_cast<size_t>(-1);
  }
  auto it = fail_commands_.find(command);
  // A failCommand entry is used, and its times counted down, only if no hook has already supplied
  // the error.
  if (!result && it != fail_commands_.end()) {
    // Copied first, because the erase below destroys the entry that code and errmsg are read from.
    FailCommand f = it->second;
    if (f.times > 0 && --it->second.times == 0) fail_commands_.erase(it);
    result = CommandError{f.code, f.errmsg, ""};
  }
  return result;
}

void Server::ReleaseBlocked() {
  std::lock_guard lock(fault_mu_);
  // Ends the present waits and also keeps later hooks from blocking, as Intercept tests the flag
  // before it waits and again on each wakeup.
  never_block_ = true;
  hook_cv_.notify_all();
}

void Server::TrimOplog(size_t keep) {
  Collection* c = engine_.Find("local", "oplog.rs");
  if (!c || c->live <= keep) return;
  size_t extra = c->live - keep;
  // Walks up from the lowest slot, passing over empty ones, which do not count as live. With 5
  // live entries and keep 2, the first 3 live ones go.
  for (uint64_t seq = 0; seq < c->slots() && extra > 0; ++seq) {
    if (c->bytes(seq).empty()) continue;
    c->Remove(seq);
    --extra;
  }
}

bson::D Server::GetCommandLog(Session&, const std::string&, bson::D& cmd) {
  std::lock_guard lock(log_mu_);
  bson::A list;
  // The getCommandLog command itself is the last entry: leave it out.
  for (size_t i = 0; i + 1 < command_log_.size(); ++i) list.emplace_back(command_log_[i]);
  if (GetBool(cmd, "clear", false)) command_log_.clear();
  return {{"commands", std::move(list)}, {"ok", 1.0}};
}

}  // namespace testserver
