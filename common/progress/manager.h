// Draws every attached bar, every 3 seconds, as rows of one column-aligned
// grid: one output line per bar, and an empty line after each pass when more
// than one bar is attached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/io.h"
#include "common/progress/bar.h"

namespace common::progress {

class Manager {
 public:
  // Output and redraw interval (zero or negative: 3 seconds).
  explicit Manager(std::shared_ptr<base::Writer> writer, std::chrono::nanoseconds waitTime = kDefaultWaitTime);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Stops the render thread and waits for it.
  ~Manager();

  // Aborts for a nameless bar, a bar without Watching, a started bar and a
  // name already attached.
  void Attach(std::shared_ptr<Bar> bar);
  // Removes every bar of that name; a bar drawn before gets its row written
  // one last time. Aborts for a nameless bar.
  void Detach(const std::shared_ptr<Bar>& bar);

  // Starts the render thread; aborts without a writer. A thread that cannot
  // start is the error "cannot start the progress display: <reason>", and
  // nothing is drawn. A manager is started once; later calls do nothing.
  base::Error Start();
  // Tells the render thread to end and returns at once, without a final draw.
  void Stop();

 private:
  void run(std::chrono::nanoseconds interval);
  void renderPass();

  std::chrono::nanoseconds wait_time_;
  std::shared_ptr<base::Writer> writer_;
  std::vector<std::shared_ptr<Bar>> bars_;  // in attach order
  std::mutex bars_lock_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::thread render_;
};

// A manager writing through the global logger at VerbosityAlways, every 3 seconds.
std::unique_ptr<Manager> CreateProgressManager();

}  // namespace common::progress
