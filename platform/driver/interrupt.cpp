// Stopping a session from another thread: the connections its operations
// hold are shut down, so a read blocked on a server that does not answer
// returns at once instead of when (or whether) the server answers.
#include <algorithm>

#include "platform/driver/internal.h"

namespace driver {

const base::Error& ErrInterrupted() {
  static const base::Error err = base::NewError("operation interrupted");
  return err;
}

base::Error SessionStop::Enter(Connection* c) {
  std::lock_guard lock(mu_);
  if (stopped_) return ErrInterrupted();
  live_.push_back(c);
  return {};
}

bool SessionStop::Leave(Connection* c) {
  std::lock_guard lock(mu_);
  auto it = std::find(live_.begin(), live_.end(), c);
  if (it != live_.end()) live_.erase(it);
  return stopped_;
}

void SessionStop::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // Shutting down (not closing) leaves the descriptor to its owner: no other
  // thread can find it reused. The owner sees the failure and, leaving, closes.
  for (Connection* c : live_) c->Shutdown();
}

base::Error Lease::Guard(std::shared_ptr<SessionStop> stop) {
  if (!stop || !conn_) return {};
  if (base::Error err = stop->Enter(conn_.get())) return err;
  stop_ = std::move(stop);
  return {};
}

std::function<void()> Session::Interrupter() const {
  std::shared_ptr<SessionStop> stop = state().stop;
  return [stop] { stop->Stop(); };
}

}  // namespace driver
