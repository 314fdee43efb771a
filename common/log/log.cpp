/*
 * Builds and writes the log lines, and runs the thread that writes them for callers who must not
 * block. A message that passes the verbosity check is stamped and written under the logger's
 * mutex, so time stamps are taken in the order the lines come out. Handoff puts a second, briefly
 * held mutex in front: Post queues under it, and the thread logs with it released.
 */
#include "common/log/log.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>

namespace common::log {
namespace {

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Created with the process so it exists before any tool code runs.
ToolLogger& global_logger = Global();

}  // namespace

// Fractions are cut, not rounded: 123456789 ns gives .123.
std::string FormatLogTime(const platform::LocalTime& t) {
  char year[16];
  std::snprintf(year, sizeof year, "%04d", t.year);
  std::string out = year;
  out += '-';
  Append2(out, t.month);
  out += '-';
  Append2(out, t.day);
  out += 'T';
  Append2(out, t.hour);
  out += ':';
  Append2(out, t.minute);
  out += ':';
  Append2(out, t.second);
  out += '.';
  int ms = t.nanosecond / 1000000;
  out += static_cast<char>('0' + ms / 100);
  Append2(out, ms % 100);
  int off = t.utc_offset_seconds;
  out += off < 0 ? '-' : '+';
  // The sign is already written; digits taken from a negative offset would not be digits. -19800
  // becomes 5 and 30, hence -0530.
  if (off < 0) off = -off;
  Append2(out, off / 3600);
  Append2(out, off / 60 % 60);
  return out;
}

// Reports full length even for a filtered line, so callers see no short write.
base::IoResult toolLogWriter::Write(std::string_view data) {
  logger_->Log(min_verbosity_, data);
  return {data.size(), {}};
}

ToolLogger::ToolLogger(const VerbosityLevel* level) : writer_(&base::Stderr()), format_(&FormatLogTime) {
  SetVerbosity(level);
}

void ToolLogger::SetVerbosity(const VerbosityLevel* level) {
  int v = 0;
  // Accepted message levels start at 0, so -1 hides them all.
  if (level) v = level->IsQuiet() ? -1 : level->Level();
  verbosity_.store(v, std::memory_order_relaxed);
}

void ToolLogger::SetWriter(base::Writer* writer) {
  std::lock_guard lock(mu_);
  writer_ = writer;
}

void ToolLogger::SetDateFormat(DateFormat format) {
  std::lock_guard lock(mu_);
  format_ = std::move(format);
}

// Call with mu_ held. format_ runs under it and must not log here itself.
void ToolLogger::WriteLocked(std::string_view message) {
  std::string line = format_(platform::ToLocal(platform::Now()));
  line += '\t';
  line += message;
  line += '\n';
  base::IgnoreError(writer_->Write(line).err, "a failed log write is not the caller's concern");
}

struct Handoff::state {
  std::mutex mu;  // guards the rest; never held while a line is written
  std::condition_variable cv;
  std::deque<std::pair<int, std::string>> lines;
  // Lines are written in queue order, so written >= n means the nth line is done.
  uint64_t posted = 0;
  uint64_t written = 0;
};

namespace {
// Lines waiting beyond this are dropped: a caller posts a few lines at most.
constexpr size_t kHandoffQueue = 16;
}  // namespace

base::Error Handoff::Start() {
  auto* s = new state;
  try {
    std::thread([s, &logger = logger_] {
      std::unique_lock lock(s->mu);
      for (;;) {
        s->cv.wait(lock, [&] { return !s->lines.empty(); });
        auto [level, line] = std::move(s->lines.front());
        s->lines.pop_front();
        // Log may block for long; Post must still get the mutex meanwhile.
        lock.unlock();
        logger.Log(level, line);
        lock.lock();
        ++s->written;
        s->cv.notify_all();
      }
    }).detach();
  } catch (const std::system_error& e) {
    delete s;
    return base::Errorf("cannot start the log writer: %v", e.what());
  }
  // Pairs with the acquire load in Post, which then sees a complete state.
  s_.store(s, std::memory_order_release);
  return {};
}

bool Handoff::Post(int min_level, std::string message, std::chrono::milliseconds wait) {
  state* s = s_.load(std::memory_order_acquire);
  if (!s) {
    logger_.Log(min_level, message);
    return true;
  }
  if (logger_.Verbosity() < min_level) return true;
  std::unique_lock lock(s->mu);
  if (s->lines.size() >= kHandoffQueue) return false;
  s->lines.emplace_back(min_level, std::move(message));
  uint64_t ticket = ++s->posted;
  // Posters wait on the same condition variable, so waking just one could miss the thread.
  s->cv.notify_all();
  // On a timeout the line stays queued and is written later.
  return s->cv.wait_for(lock, wait, [&] { return s->written >= ticket; });
}

ToolLogger& Global() {
  static ToolLogger logger;
  return logger;
}

}  // namespace common::log
