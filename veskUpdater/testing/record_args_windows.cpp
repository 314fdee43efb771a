// Records how it was started: the raw command line, then each argument as
// the system splits it, one per line in UTF-8, into the file named by
// VESK_RECORD_FILE (or "record.txt" beside the program). Stands in for
// rundll32.exe in the Windows check of the update applier's relaunch.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string Utf8(const wchar_t* s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

}  // namespace

int main() {
  const wchar_t* line = GetCommandLineW();
  std::string record = Utf8(line) + "\n";
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line, &argc);
  for (int i = 0; argv && i < argc; ++i) record += Utf8(argv[i]) + "\n";

  wchar_t path[MAX_PATH * 4];
  DWORD n = GetEnvironmentVariableW(L"VESK_RECORD_FILE", path, MAX_PATH * 4);
  if (n == 0 || n >= MAX_PATH * 4) {
    n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4) return 1;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash) return 1;
    wcscpy(slash + 1, L"record.txt");
  }
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  BOOL ok = WriteFile(f, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  CloseHandle(f);
  return ok && written == record.size() ? 0 : 1;
}
