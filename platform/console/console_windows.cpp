/*
 * Reads a line from the console without showing it, and moves raw bytes through standard input and
 * standard error. The prompt saves the input mode in g_before_prompt, guarded by g_prompt_mu,
 * before changing it, and clears it once the mode is back. RestoreConsole can therefore be called
 * from another thread in mid-prompt, and does nothing at other times.
 */
#include <windows.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/console/console.h"

namespace platform {

bool StdinIsTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

namespace {

std::string ToUtf8(const std::wstring& w) {
  // WideCharToMultiByte fails on a length of zero, so empty input returns early. The first call
  // below only measures: a single "é" gives n = 2, and the second call fills those two bytes.
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The console's input mode while a prompt has changed it.
std::mutex g_prompt_mu;
std::optional<DWORD> g_before_prompt;

}  // namespace

void RestoreConsole() {
  std::lock_guard lock(g_prompt_mu);
  if (g_before_prompt) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), *g_before_prompt);
}

std::string ReadConsoleLineNoEcho() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  bool restore = GetConsoleMode(in, &saved) != 0;
  if (restore) {
    std::lock_guard lock(g_prompt_mu);
    g_before_prompt = saved;
    // Characters one at a time, no echo; Ctrl+C is still processed by the system.
    SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) | ENABLE_PROCESSED_INPUT);
  }
  std::wstring line;
  for (;;) {
    wchar_t c;
    DWORD n = 0;
    if (!ReadConsoleW(in, &c, 1, &n, nullptr) || n == 0) break;
    if (c == L'\r' || c == L'\n') break;
    // With line input off the console no longer edits the line, so backspace is applied here:
    // "ab", backspace, "c" gives "ac".
    if (c == L'\b' || c == 127) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line += c;
  }
  if (restore) {
    std::lock_guard lock(g_prompt_mu);
    SetConsoleMode(in, saved);
    g_before_prompt.reset();
  }
  return ToUtf8(line);
}

base::IoResult RawStdin::Read(std::span<char> buf) {
  // Without this, an empty buffer would read zero bytes and be reported as the end of the input.
  if (buf.empty()) return {};
  DWORD n = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
    DWORD e = GetLastError();
    // A pipe whose writer has gone is the end of the input.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return {0, base::ErrEOF()};
    return {0, base::NewError("read standard input: error " + std::to_string(e))};
  }
  if (n == 0) return {0, base::ErrEOF()};
  return {n, {}};
}

void WriteStderr(std::string_view text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  while (!text.empty()) {
    DWORD n = 0;
    // A write may take only part of the text; one that takes nothing ends the loop, which would
    // otherwise spin.
    if (!WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}

}  // namespace platform
