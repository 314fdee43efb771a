#include <errno.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "platform/console/console.h"

namespace platform {

bool StdinIsTerminal() {
  termios t;
  return tcgetattr(STDIN_FILENO, &t) == 0;
}

namespace {

// One byte from fd 0; false at the end of input or on an error.
bool ReadByte(char& c) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The terminal's settings while a prompt has changed them.
std::mutex g_prompt_mu;
std::optional<termios> g_before_prompt;

void SetTerminal(const termios& t) { tcsetattr(STDIN_FILENO, TCSANOW, &t); }

}  // namespace

void RestoreConsole() {
  std::lock_guard lock(g_prompt_mu);
  if (g_before_prompt) SetTerminal(*g_before_prompt);
}

std::string ReadConsoleLineNoEcho() {
  termios saved;
  bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    std::lock_guard lock(g_prompt_mu);
    g_before_prompt = saved;
    termios raw = saved;
    // No echo and no line editing by the terminal: the line is taken byte by
    // byte here. Signals (Ctrl+C) still work. Type-ahead from before the
    // prompt is dropped so that it cannot become part of the password.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  }
  std::string line;
  char c;
  while (ReadByte(c)) {
    if (c == '\r' || c == '\n') break;
    if (c == '\b' || c == 127) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line += c;
  }
  // Restored at once: input typed after the password stays for whoever reads next.
  if (restore) {
    std::lock_guard lock(g_prompt_mu);
    SetTerminal(saved);
    g_before_prompt.reset();
  }
  return line;
}

base::IoResult RawStdin::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, base::ErrEOF()};
    if (errno == EINTR) continue;
    return {0, base::PathError("read", "/dev/stdin", errno)};
  }
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace platform
