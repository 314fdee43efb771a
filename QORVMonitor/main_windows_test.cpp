// The built QORVMonitor.exe started from a console, beside this test: the
// service dispatcher cannot start, and the log lines it writes on the way
// reach standard output ending in a line feed alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// GetModuleFileNameW returns the length without the terminator, and the buffer is cut to it before
// the last separator is searched for. With no separator, npos + 1 wraps to 0 and the result is
// just `name`.
std::wstring ProgramBesideThisTest(const wchar_t* name) {
  std::wstring self(MAX_PATH, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  self.resize(n);
  return self.substr(0, self.find_last_of(L"\\/") + 1) + name;
}

TEST(StandardOutput, LinesEndWithALineFeedOnly) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  // CreatePipe made both ends inheritable; the child must get the write end alone, so the read end
  // is taken out of inheritance here.
  ASSERT_TRUE(SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write_end;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring program = ProgramBesideThisTest(L"QORVMonitor.exe");
  std::wstring command = L"\"" + program + L"\"";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  // The child holds its own write end by now. While this copy stayed open, ReadFile would keep
  // waiting after the child had ended, and the loop below would not finish.
  CloseHandle(write_end);
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(read_end);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  const std::string failed = "\tQORVMonitor: Main: StartServiceCtrlDispatcher returned error. ";
  size_t at = out.find(failed);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("\tQORVMonitor inicializado\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(status, 0u);
  // The text after the message must be the exit status itself: status 1063 requires exactly
  // "1063\n", with nothing behind it.
  EXPECT_EQ(out.substr(at + failed.size()), std::to_string(status) + "\n");
}

}  // namespace
