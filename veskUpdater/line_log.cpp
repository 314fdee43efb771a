/*
 * Builds the whole stamped line first, so each entry reaches the writer in a single Write call.
 */
#include "veskUpdater/line_log.h"

#include "veskUpdater/sys/sys.h"

namespace vesk {

std::string FormatLogLine(std::string_view timestamp, std::string_view text) {
  std::string line(timestamp);
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

base::Error LineLog::Println(std::string_view text) {
  return out_->Write(FormatLogLine(sys::LocalTimestamp(), text)).err;
}

}  // namespace vesk
