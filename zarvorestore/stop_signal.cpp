/*
 * Calls the registered stops at a cut-off, under the same mutex that guards registering and
 * dropping them, so a stop is neither missed nor called twice.
 */
#include "zarvorestore/stop_signal.h"

namespace zarvorestore {

void StopSignal::CutOff() {
  Fail();
  std::lock_guard lock(mu_);
  // A repeated call leaves here, its Fail harmless.
  if (cutOff_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, stop] : stops_) stop();
}

StopSignal::Registration StopSignal::OnCutOff(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  if (cutOff_.load(std::memory_order_acquire)) {
    stop();
    return {};
  }
  uint64_t id = ++next_;
  stops_.emplace(id, std::move(stop));
  return Registration(this, id);
}

StopSignal::Registration::~Registration() {
  if (!s_) return;
  std::lock_guard lock(s_->mu_);
  s_->stops_.erase(id_);
}

}  // namespace zarvorestore
