#include "common/log/log.h"

#include <cstdio>

namespace common::log {
namespace {

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Created with the process so it exists before any tool code runs.
ToolLogger& global_logger = Global();

}  // namespace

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
  if (off < 0) off = -off;
  Append2(out, off / 3600);
  Append2(out, off / 60 % 60);
  return out;
}

base::IoResult toolLogWriter::Write(std::string_view data) {
  logger_->Log(min_verbosity_, data);
  return {data.size(), {}};
}

ToolLogger::ToolLogger(const VerbosityLevel* level) : writer_(&base::Stderr()), format_(&FormatLogTime) {
  SetVerbosity(level);
}

void ToolLogger::SetVerbosity(const VerbosityLevel* level) {
  int v = 0;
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

void ToolLogger::WriteLocked(std::string_view message) {
  std::string line = format_(platform::ToLocal(platform::Now()));
  line += '\t';
  line += message;
  line += '\n';
  base::IgnoreError(writer_->Write(line).err, "a failed log write is not the caller's concern");
}

ToolLogger& Global() {
  static ToolLogger logger;
  return logger;
}

}  // namespace common::log
