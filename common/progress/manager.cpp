/*
 * Shows a set of named bars together, redrawn by one thread. Attach and Detach change the list
 * while run calls renderPass at each interval, and bars_lock_ keeps the two apart and guards the
 * bars' has_rendered_ flags. A separate mutex guards the stop flag, so Stop need not wait for a
 * pass that is being drawn. Stop only signals; the destructor joins the thread.
 */
#include "common/progress/manager.h"

#include <algorithm>
#include <system_error>

#include "base/abort.h"
#include "base/format.h"
#include "base/out_of_memory.h"
#include "common/log/log.h"
#include "common/text/grid_writer.h"

namespace common::progress {

Manager::Manager(std::shared_ptr<base::Writer> writer, std::chrono::nanoseconds waitTime)
    : wait_time_(waitTime), writer_(std::move(writer)) {}

std::unique_ptr<Manager> CreateProgressManager() {
  return std::make_unique<Manager>(std::make_shared<log::toolLogWriter>(log::Global().Writer(log::VerbosityAlways)),
                                   kDefaultWaitTime);
}

Manager::~Manager() {
  Stop();
  // The thread uses the bars, the writer and the locks, so it has to end before the members are
  // destroyed.
  if (render_.joinable()) render_.join();
}

void Manager::Attach(std::shared_ptr<Bar> bar) {
  if (!bar || bar->Name.empty()) base::Abort("cannot attach a nameless bar to a progress bar manager");
  bar->validate();
  std::lock_guard lock(bars_lock_);
  for (const auto& attached : bars_) {
    // Names must be unique because Detach removes by name, not by pointer.
    if (attached->Name == bar->Name) {
      base::Abort(base::Sprintf("progress bar with name '%v' already exists in manager", bar->Name));
    }
  }
  bars_.push_back(std::move(bar));
}

void Manager::Detach(const std::shared_ptr<Bar>& bar) {
  if (!bar || bar->Name.empty()) base::Abort("cannot detach a nameless bar from a progress bar manager");
  std::lock_guard lock(bars_lock_);
  // A bar that has been on display gets one last row with its final counts. One that came and went
  // between two passes leaves no trace.
  if (bar->has_rendered_) {
    text::GridWriter grid;
    grid.ColumnPadding = 2;
    bar->renderToGridRow(grid);
    grid.FlushRows(*writer_);
  }
  std::erase_if(bars_, [&](const std::shared_ptr<Bar>& b) { return b->Name == bar->Name; });
}

base::Error Manager::Start() {
  if (!writer_) base::Abort("Cannot use a progress.Manager with an unset Writer");
  // Stop does not join, so this stays true after it: a stopped manager is not started again, and
  // the call still reports success.
  if (render_.joinable()) return {};  // started before
  auto interval = wait_time_ > std::chrono::nanoseconds::zero() ? wait_time_ : kDefaultWaitTime;
  try {
    render_ = std::thread([this, interval] { run(interval); });
  } catch (const std::system_error& e) {
    return base::Errorf("cannot start the progress display: %v", e.what());
  }
  return {};
}

void Manager::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
}

void Manager::run(std::chrono::nanoseconds interval) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(stop_mu_);
      // Leaves without a closing pass, unlike a standalone bar; final rows come from Detach.
      if (stop_cv_.wait_until(lock, next, [&] { return stopped_; })) return;
    }
    // A pass that finds no memory draws nothing: the display is no part of
    // the run's result, and the run's own work meets the shortage too.
    base::IgnoreError(base::OutOfMemoryAsError([this] { renderPass(); }), "a progress pass is only shown");
    next += interval;
    if (auto now = Clock::now(); next <= now) next = now + interval;
  }
}

void Manager::renderPass() {
  // Held for the whole pass, so a detached bar's last row never lands inside it.
  std::lock_guard lock(bars_lock_);
  text::GridWriter grid;
  grid.ColumnPadding = 2;
  for (const auto& bar : bars_) bar->renderToGridRow(grid);
  grid.FlushRows(*writer_);
  // A single bar needs no separator, so its rows follow one another directly.
  if (bars_.size() > 1) (void)writer_->Write("");  // separates the passes in the log
}

}  // namespace common::progress
