// A log of whole lines in a file, each "YYYY/MM/DD HH:MM:SS <text>\n" in
// local time. Not thread-safe; the update applier runs on one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace vesk {

// "<timestamp> <text>\n".
std::string FormatLogLine(std::string_view timestamp, std::string_view text);

class LineLog {
 public:
  explicit LineLog(std::unique_ptr<base::WriteCloser> out) : out_(std::move(out)) {}

  // Writes one line stamped with the current local time.
  base::Error Println(std::string_view text);
  base::Error Close() { return out_->Close(); }

 private:
  std::unique_ptr<base::WriteCloser> out_;
};

}  // namespace vesk
