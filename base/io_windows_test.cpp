#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/io.h"

namespace base {
namespace {

// Reads back what the console shows from where the cursor was.
std::wstring Shown(HANDLE console, COORD from, size_t n) {
  std::wstring out(n, L'\0');
  DWORD got = 0;
  EXPECT_TRUE(ReadConsoleOutputCharacterW(console, out.data(), static_cast<DWORD>(n), from, &got));
  out.resize(got);
  return out;
}

TEST(ConsoleWrite, Utf8TextShowsAsItsCharactersEvenWhenASequenceIsCutBetweenWrites) {
  // A console of the test's own, whatever it was started from.
  FreeConsole();
  AllocConsole();
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) {
    // wine without a display gives a console whose screen cannot be read back.
    GTEST_SKIP() << "no readable console screen buffer here (error " << GetLastError() << ")";
  }
  std::FILE* spare = std::tmpfile();
  ASSERT_NE(spare, nullptr);
  {
    File f(spare, true, "console");
    f.WriteToConsole(console);
    // "café кол 😀": é cut after its first byte, the emoji after two.
    for (std::string piece : {"caf\xC3", "\xA9 \xD0\xBA\xD0\xBE\xD0\xBB \xF0\x9F", "\x98\x80!"}) {
      IoResult r = f.Write(piece);
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.n, piece.size());
    }
    // Nothing went to the stream itself.
    EXPECT_EQ(std::ftell(spare), 0);
  }
  std::wstring want = L"caf\u00e9 \u043a\u043e\u043b \U0001F600!";
  EXPECT_EQ(Shown(console, info.dwCursorPosition, want.size()), want);
  CloseHandle(console);
}

}  // namespace
}  // namespace base
