/*
 * Carries out the updater's file, environment and process operations with Win32 calls. Text is
 * UTF-8 on the callers' side: Wide converts it for the system calls and Utf8 converts results
 * back. CreateTruncate and RandomAccessFile::Open wrap a handle in an object that owns it until
 * Close or destruction. WinError turns a system code into an error with the operation, the path
 * and the system's text, so each code has to be fetched before a later call can overwrite it.
 */
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "base/format.h"
#include "veskUpdater/paths/paths.h"
#include "veskUpdater/sys/cmdline.h"
#include "veskUpdater/sys/sys.h"
#include "veskUpdater/sys/windows_link.h"

namespace vesk::sys {
namespace {

constexpr paths::Rules kRules = paths::Rules::kWindows;

// Converts in two passes, the first only measuring. The empty string is handled apart because
// MultiByteToWideChar rejects a length of 0. A failed conversion gives an empty result.
std::wstring Wide(const std::string& s) {
  if (s.empty()) return L"";
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Utf8(const wchar_t* s, size_t len) {
  if (len == 0) return "";
  // The length is passed explicitly, so n counts no terminator: the single UTF-16 unit of "é"
  // gives n = 2.
  int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

std::string Utf8(const std::wstring& s) { return Utf8(s.data(), s.size()); }

std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address in buf, hence the cast and the LocalFree
  // below. Ignoring inserts leaves placeholders such as %1 as they are, since there are no
  // arguments to fill them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? Utf8(buf, n) : "";
  if (buf) LocalFree(buf);
  // Trims the sentence ending so that the text fits at the end of an error line: "Access is
  // denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = base::Sprintf("Windows error %d", static_cast<uint32_t>(code));
  return text;
}

base::Error WinError(std::string_view op, const std::string& path, DWORD code) {
  return base::NewError(base::Sprintf("%s %s: %s", op, path, SystemMessage(code)));
}

// Owns h_, with INVALID_HANDLE_VALUE marking it closed: Write and Close then return ErrClosed and
// the destructor does nothing.
class HandleWriter : public base::WriteCloser {
 public:
  HandleWriter(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~HandleWriter() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  base::IoResult Write(std::string_view data) override {
    if (h_ == INVALID_HANDLE_VALUE) return {0, base::ErrClosed()};
    size_t done = 0;
    while (done < data.size()) {
      // WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 GiB; 2.5 GiB needs
      // pieces of 1, 1 and 0.5. Casting the full size would cut off its high bits.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD n = 0;
      if (!WriteFile(h_, data.data() + done, chunk, &n, nullptr)) {
        return {done, WinError("write", path_, GetLastError())};
      }
      done += n;
    }
    return {done, {}};
  }

  base::Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return base::ErrClosed();
    HANDLE h = h_;
    // Cleared first, so that a failing CloseHandle is not repeated by the destructor.
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return WinError("close", path_, GetLastError());
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

class WindowsRandomAccessFile : public RandomAccessFile {
 public:
  WindowsRandomAccessFile(HANDLE h, uint64_t size, std::string path) : h_(h), size_(size), path_(std::move(path)) {}
  ~WindowsRandomAccessFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  uint64_t Size() const override { return size_; }

  base::Error ReadAt(uint64_t off, std::span<char> buf) override {
    if (h_ == INVALID_HANDLE_VALUE) return base::ErrClosed();
    size_t done = 0;
    while (done < buf.size()) {
      // The handle is opened without FILE_FLAG_OVERLAPPED, so the read is still synchronous and
      // this structure only tells it where to start.
      OVERLAPPED at{};
      uint64_t pos = off + done;
      // Splits the 64-bit position into halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
      at.Offset = static_cast<DWORD>(pos & 0xffffffffu);
      at.OffsetHigh = static_cast<DWORD>(pos >> 32);
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
      DWORD n = 0;
      if (!ReadFile(h_, buf.data() + done, chunk, &n, &at)) {
        DWORD code = GetLastError();
        // With an OVERLAPPED given, a read starting at or past the end fails with this code. It is
        // reported like the 0-byte read below, so callers see one kind of early end.
        if (code == ERROR_HANDLE_EOF) return base::ErrUnexpectedEOF();
        return WinError("read", path_, code);
      }
      if (n == 0) return base::ErrUnexpectedEOF();
      done += n;
    }
    return {};
  }

  base::Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return base::ErrClosed();
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return WinError("close", path_, GetLastError());
    return {};
  }

 private:
  HANDLE h_;
  uint64_t size_;
  std::string path_;
};

bool IsFolder(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass
  // as a folder.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::vector<std::string> Args(int, char**) {
  // The narrow argv is in the ANSI code page; the wide command line is not.
  std::vector<std::string> out;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return out;
  for (int i = 1; i < argc; ++i) out.push_back(Utf8(argv[i], wcslen(argv[i])));
  LocalFree(argv);
  return out;
}

std::string Getenv(const std::string& name) {
  std::wstring wname = Wide(name);
  // The measuring call counts the terminating zero and the filling call does not. For the value
  // "abc", n is 4 and then 3, and the resize drops the spare character.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return Utf8(buf);
}

std::string Getwd() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  if (n == 0) return "";
  buf.resize(n);
  return Utf8(buf);
}

std::string LocalTimestamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return buf;
}

// Makes missing parents first, by recursion. perm is only handed down; new folders get the
// system's default security.
base::Error MkdirAll(const std::string& path, uint32_t perm) {
  std::wstring w = Wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return WinError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string parent = paths::Dir(path, kRules);
  if (parent != path && parent != ".") {
    if (base::Error err = MkdirAll(parent, perm)) return err;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD code = GetLastError();
    // Another process may have made the folder since the check above, which is as good as making
    // it here. The code is already saved because IsFolder makes a system call of its own.
    if (IsFolder(w)) return {};
    return WinError("mkdir", path, code);
  }
  return {};
}

std::expected<std::unique_ptr<base::WriteCloser>, base::Error> CreateTruncate(const std::string& path, uint32_t perm) {
  // Only the owner's write bit of perm counts: 0644 gives a normal file, 0444 a read-only one. The
  // new handle can still write to a file it creates read-only.
  DWORD attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(WinError("open", path, GetLastError()));
  return std::make_unique<HandleWriter>(h, path);
}

base::Error Symlink(const std::string& target, const std::string& link) {
  // Supplies the real system calls; MakeWindowsLink decides on flags, separators and the second
  // request.
  class System : public WindowsLinkSystem {
   public:
    uint32_t CreateSymbolicLink(const std::string& link, const std::string& target, uint32_t flags) override {
      if (CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), flags)) return 0;
      return GetLastError();
    }
    bool IsFolder(const std::string& path) override { return sys::IsFolder(Wide(path)); }
    std::string Message(uint32_t code) override { return SystemMessage(code); }
  } system;
  return MakeWindowsLink(target, link, system);
}

FileKind Lookup(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    // Only these two codes show that nothing is there. Others, such as a refused access, give
    // kOther.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FileKind::kMissing : FileKind::kOther;
  }
  // Junctions and other reparse points redirect like links do.
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? FileKind::kSymlink : FileKind::kOther;
}

std::expected<std::string, base::Error> RealPath(const std::string& path) {
  // Access 0 is enough to ask for the name, and FILE_FLAG_BACKUP_SEMANTICS is what allows a folder
  // to be opened. Links are followed, since the reparse point itself is not asked for.
  HANDLE h = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(WinError("realpath", path, GetLastError()));
  std::wstring buf(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  // When the buffer is too small, n is the size needed; on success it is the length without the
  // terminator. A second call then has room.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  // Read before CloseHandle, which could replace it.
  DWORD code = GetLastError();
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return std::unexpected(WinError("realpath", path, code));
  buf.resize(n);
  return Utf8(buf);
}

std::expected<std::unique_ptr<RandomAccessFile>, base::Error> RandomAccessFile::Open(const std::string& path) {
  // Sharing only reads makes this fail while another handle has the file open for writing, and
  // keeps new writers out while the file is held.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(WinError("open", path, GetLastError()));
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    return std::unexpected(WinError("stat", path, code));
  }
  return std::make_unique<WindowsRandomAccessFile>(h, static_cast<uint64_t>(size.QuadPart), path);
}

base::Error StartProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // CreateProcessW may modify the command line, so it gets a writable buffer. The program comes
  // first in it because the new process takes the first argument as its own name.
  std::wstring line = Wide(WindowsCommandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return WinError("start", program, GetLastError());
  }
  // Closing these handles only gives up access to the process; it keeps running.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace vesk::sys
