// A named progress bar: "[#####.....] name\tdone/total (50.0%)". Attached to
// a progress Manager it is drawn as a row of the manager's grid; standalone it
// redraws itself to its Writer on a render thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/io.h"
#include "common/progress/progressor.h"
#include "common/text/grid_writer.h"

namespace common::progress {

// Used when a redraw interval is zero or negative.
inline constexpr std::chrono::nanoseconds kDefaultWaitTime = std::chrono::seconds(3);

class Bar {
 public:
  std::string Name;      // must be non-empty to attach to a manager
  int BarLength = 0;     // bar characters between the brackets
  bool IsBytes = false;  // counts are byte amounts
  std::shared_ptr<Progressor> Watching;
  std::shared_ptr<base::Writer> Writer;  // output of a standalone bar
  std::chrono::nanoseconds WaitTime{0};  // redraw interval of a standalone bar

  Bar() = default;
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;
  // Stops a running render thread first, so it never outlives the bar.
  ~Bar();

  // Starts the render thread of a standalone bar. Aborts without Watching or
  // Writer, and when the bar was started before. A thread that cannot start
  // is the error "cannot start the progress bar <Name>: <reason>"; the bar
  // then counts as started and is never drawn.
  base::Error Start();
  // Stops the render thread and returns once it has ended, after a final
  // draw when the bar was drawn at least once. Does nothing when not running.
  void Stop();

 private:
  friend class Manager;

  void validate() const;
  std::pair<std::string, std::string> formatCounts(int64_t total, int64_t done) const;
  void renderToWriter();
  void renderToGridRow(text::GridWriter& grid);
  void run(std::chrono::nanoseconds interval);

  struct StopSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  std::unique_ptr<StopSignal> stop_;  // made by Start: marks a started bar
  std::thread render_;                // joined by Stop: the done signal
  bool has_rendered_ = false;         // guarded by the drawing thread (or the manager's lock)
};

// "[" + n × "#" + (length − n) × "." + "]" with n = length × fraction cut
// toward zero and held within 0..length; "" for a length below 1.
std::string drawBar(int length, double fraction);

}  // namespace common::progress
