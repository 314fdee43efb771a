// A writer for tests that keeps every Write as one line and lets the test
// wait for what a render thread writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"

namespace common::progress {

class LineRecorder : public base::Writer {
 public:
  base::IoResult Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(data);
    }
    cv_.notify_all();
    return {data.size(), {}};
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Waits until pred holds for the lines written so far; false after a
  // generous time-out (the test's watchdog is the real limit).
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(lines_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace common::progress
