/*
 * Draws progress either on a bar's own thread or as a row in a manager's grid. A standalone bar
 * goes through Start, which launches run; run redraws at each interval until Stop sets the shared
 * flag, wakes it and joins it. Both drawing paths take their counts from Watching and set
 * has_rendered_, which decides whether a closing draw follows.
 */
#include "common/progress/bar.h"

#include <cmath>
#include <system_error>

#include "base/abort.h"
#include "base/format.h"
#include "base/out_of_memory.h"

namespace common::progress {

std::string drawBar(int length, double fraction) {
  if (length < 1) return "";
  // Held within range as a double: converting an out-of-range double is undefined.
  double filled = std::trunc(static_cast<double>(length) * fraction);
  if (!(filled > 0)) filled = 0;  // also NaN
  if (filled > length) filled = length;
  int n = static_cast<int>(filled);
  std::string bar;
  bar.reserve(static_cast<size_t>(length) + 2);
  bar += '[';
  bar.append(static_cast<size_t>(n), '#');
  bar.append(static_cast<size_t>(length - n), '.');
  bar += ']';
  return bar;
}

Bar::~Bar() { Stop(); }

// Attaching to a manager runs this check too, so a bar once started on its own cannot be attached.
// Writer is left to Start, because a grid row does not use it.
void Bar::validate() const {
  if (!Watching) base::Abort("Cannot use a Bar with a nil Watching");
  if (stop_) base::Abort("Cannot start a Bar more than once");
}

base::Error Bar::Start() {
  validate();
  if (!Writer) base::Abort("Cannot use a Bar with an unset Writer");
  // Must exist before the thread does, since run waits on it. It is never reset, so a bar cannot
  // be started again after Stop or a failed launch.
  stop_ = std::make_unique<StopSignal>();
  std::chrono::nanoseconds interval = WaitTime > std::chrono::nanoseconds::zero() ? WaitTime : kDefaultWaitTime;
  try {
    render_ = std::thread([this, interval] { run(interval); });
  } catch (const std::system_error& e) {
    return base::Errorf("cannot start the progress bar %v: %v", Name, e.what());
  }
  return {};
}

void Bar::Stop() {
  // Also covers a bar that was never started, whose stop_ is still null.
  if (!render_.joinable()) return;
  {
    // Setting the flag under the lock keeps the wake-up from falling between run's test of the
    // flag and its wait.
    std::lock_guard lock(stop_->mu);
    stop_->stopped = true;
  }
  stop_->cv.notify_all();
  render_.join();
}

void Bar::run(std::chrono::nanoseconds interval) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(stop_->mu);
      if (stop_->cv.wait_until(lock, next, [&] { return stop_->stopped; })) break;
    }
    // A draw that finds no memory is left out: the bar is only shown.
    base::IgnoreError(base::OutOfMemoryAsError([this] { renderToWriter(); }), "a bar's draw is only shown");
    // Like a ticker: keep the beat, but skip beats missed by a slow draw.
    next += interval;
    // With a 3 s interval and a draw due at 3 s, finishing at 4 s leaves the next at 6 s, while
    // finishing at 10 s moves it to 13 s.
    if (auto now = Clock::now(); next <= now) next = now + interval;
  }
  // Work that ends before the first tick leaves no output; otherwise the last line shows the final
  // counts.
  if (has_rendered_) {
    base::IgnoreError(base::OutOfMemoryAsError([this] { renderToWriter(); }), "a bar's draw is only shown");
  }
}

std::pair<std::string, std::string> Bar::formatCounts(int64_t total, int64_t done) const {
  if (IsBytes) return {text::FormatByteAmount(total), text::FormatByteAmount(done)};
  return {std::to_string(total), std::to_string(done)};
}

void Bar::renderToWriter() {
  // Set before anything that can run out of memory, so a failed draw still earns the closing one.
  has_rendered_ = true;
  auto [total, done] = Watching->Progress();
  auto [total_text, done_text] = formatCounts(total, done);
  std::string line;
  // A total of zero leaves no fraction to compute, so only the done count is shown.
  if (total == 0) {
    line = base::Sprintf("%v\t%v", Name, done_text);
  } else {
    double fraction = static_cast<double>(done) / static_cast<double>(total);
    line = base::Sprintf("%v %v\t%s/%s (%2.1f%%)", drawBar(BarLength, fraction), Name, done_text, total_text,
                         fraction * 100);
  }
  (void)Writer->Write(line);  // output errors are not the bar's concern
}

void Bar::renderToGridRow(text::GridWriter& grid) {
  has_rendered_ = true;
  auto [total, done] = Watching->Progress();
  auto [total_text, done_text] = formatCounts(total, done);
  if (total == 0) {
    grid.WriteCells(Name, done_text);
  } else {
    // May exceed 1: 15 of 10 gives a full bar, but the text still says 150.0%.
    double fraction = static_cast<double>(done) / static_cast<double>(total);
    grid.WriteCells(drawBar(BarLength, fraction), Name, base::Sprintf("%s/%s", done_text, total_text),
                    base::Sprintf("(%2.1f%%)", fraction * 100));
  }
  grid.EndRow();
}

}  // namespace common::progress
