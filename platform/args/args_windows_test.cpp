/*
 * Checks that a UTF-16 command line is split by the system's quoting rules and that its arguments
 * arrive as UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/args/args.h"

namespace platform::args {
namespace {

TEST(SplitCommandLine, NonAsciiArgumentsArriveAsUtf8AndQuotingIsTheSystems) {
  struct Case {
    std::wstring line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {L"zarvorestore.exe --dir=\u0434\u0430\u043c\u043f",
       {"zarvorestore.exe", "--dir=\xD0\xB4\xD0\xB0\xD0\xBC\xD0\xBF"}},
      {L"\"C:\\Program Files\\x.exe\" \"caf\u00e9 au lait.bson\" /dir:Y:\\",
       {"C:\\Program Files\\x.exe", "caf\xC3\xA9 au lait.bson", "/dir:Y:\\"}},
      // Outside the basic plane: a surrogate pair becomes one 4-byte sequence.
      {L"x \U0001F600 \"a\\\"b\"", {"x", "\xF0\x9F\x98\x80", "a\"b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want);
}

}  // namespace
}  // namespace platform::args
