// The levelled logger every message of the database tools goes through: one
// line per message ("<local time>\t<message>\n"), written whole under a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/abort.h"
#include "base/error.h"
#include "base/format.h"
#include "base/io.h"
#include "platform/clock/local_time.h"

namespace common::log {

constexpr int VerbosityAlways = 0;
constexpr int VerbosityInfo = 1;
constexpr int VerbosityDetail = 2;
constexpr int VerbosityTrace = 3;

// The logger's view of the verbosity options.
class VerbosityLevel {
 public:
  virtual ~VerbosityLevel() = default;
  virtual bool IsQuiet() const = 0;
  virtual int Level() const = 0;
};

// 2017-03-05T14:07:09.123+0100
std::string FormatLogTime(const platform::LocalTime& t);

using DateFormat = std::function<std::string(const platform::LocalTime&)>;

class ToolLogger;

// Adapts the logger to a Writer: every Write is one log line at a fixed level.
class toolLogWriter : public base::Writer {
 public:
  toolLogWriter(ToolLogger* logger, int min_verbosity) : logger_(logger), min_verbosity_(min_verbosity) {}
  base::IoResult Write(std::string_view data) override;

 private:
  ToolLogger* logger_;
  int min_verbosity_;
};

class ToolLogger {
 public:
  // NewToolLogger: writes to standard error; level may be null (verbosity 0).
  explicit ToolLogger(const VerbosityLevel* level = nullptr);

  void SetVerbosity(const VerbosityLevel* level);
  void SetWriter(base::Writer* writer);  // not owned
  void SetDateFormat(DateFormat format);
  int Verbosity() const { return verbosity_.load(std::memory_order_relaxed); }

  template <class... A>
  void Logf(int min_level, std::string_view format, const A&... args) {
    if (!Passes(min_level)) return;
    std::lock_guard lock(mu_);
    WriteLocked(base::Sprintf(format, args...));
  }

  void Log(int min_level, std::string_view message) {
    if (!Passes(min_level)) return;
    std::lock_guard lock(mu_);
    WriteLocked(message);
  }

  toolLogWriter Writer(int min_level) { return toolLogWriter(this, min_level); }

 private:
  bool Passes(int min_level) const {
    if (min_level < 0) base::Abort("cannot set a minimum log verbosity that is less than 0");
    return Verbosity() >= min_level;
  }
  void WriteLocked(std::string_view message);

  std::mutex mu_;
  base::Writer* writer_;
  DateFormat format_;
  std::atomic<int> verbosity_{0};
};

// The global logger, created before any tool code runs.
ToolLogger& Global();

// Log lines of a caller that must never wait for the log: the interrupt
// handling, whose thread has to stay free for the next interrupt while a
// routine may hold the logger blocked on a standard error nobody reads.
// Post queues a line and waits for it at most a given time; a thread of the
// handoff's own writes the queued lines through the logger, in order. A line
// that finds the queue full is dropped. Until Start has succeeded, Post
// writes the line itself (the tests' handlers). Thread-safe.
class Handoff {
 public:
  explicit Handoff(ToolLogger& logger) : logger_(logger) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Starts the writing thread, which lives until the process ends; fails
  // with "cannot start the log writer: <cause>". Call once.
  base::Error Start();

  // Queues the line when its level passes, then waits up to `wait` for it to
  // be written; returns whether it was.
  bool Post(int min_level, std::string message, std::chrono::milliseconds wait);

 private:
  struct state;
  ToolLogger& logger_;
  // Set once by Start, read by Post on any thread (an interrupt may come
  // while it starts); lives as long as the process, as its thread does.
  std::atomic<state*> s_{nullptr};
};

template <class... A>
void Logf(int min_level, std::string_view format, const A&... args) {
  Global().Logf(min_level, format, args...);
}
inline void Log(int min_level, std::string_view message) { Global().Log(min_level, message); }
inline void SetVerbosity(const VerbosityLevel* level) { Global().SetVerbosity(level); }

}  // namespace common::log
