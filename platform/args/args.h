// The program's command line as UTF-8 strings, taken once at start. On
// Windows the arguments main receives are in the ANSI code page, which turns
// most non-ASCII text into '?': there the UTF-16 command line is read and
// converted instead. Elsewhere argv is used as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::args {

class Utf8Args {
 public:
  // argc and argv are main's; on Windows they are not read.
  Utf8Args(int argc, char** argv);
  Utf8Args(const Utf8Args&) = delete;
  Utf8Args& operator=(const Utf8Args&) = delete;

  // main's argc and argv again, now UTF-8. argv()[argc()] is null; the
  // pointers live as long as this object.
  int argc() const { return static_cast<int>(args_.size()); }
  char** argv() { return ptrs_.data(); }
  const std::vector<std::string>& strings() const { return args_; }

 private:
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
};

#ifdef _WIN32
// Splits a UTF-16 command line the way the system does and converts each
// argument to UTF-8.
std::vector<std::string> SplitCommandLine(std::wstring_view line);
#endif

}  // namespace platform::args
