/*
 * Carries out the updater's file, environment and process operations with POSIX calls.
 * CreateTruncate and RandomAccessFile::Open turn a path into a descriptor wrapped in an object
 * that owns it, and that object does the writing or positioned reading until Close or destruction
 * releases it. Most failed system calls become base errors built from errno with the operation and
 * path, while Getenv and Getwd answer with an empty string instead.
 */
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/format.h"
#include "veskUpdater/paths/paths.h"
#include "veskUpdater/sys/sys.h"

extern char** environ;

namespace vesk::sys {
namespace {

// Owns fd_, with -1 marking it closed: after Close, the destructor does nothing and a further
// Write or Close returns ErrClosed.
class FdWriter : public base::WriteCloser {
 public:
  FdWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdWriter() override {
    // An error from close is lost here, so a caller that needs to hear of it must call Close
    // itself.
    if (fd_ >= 0) ::close(fd_);
  }

  base::IoResult Write(std::string_view data) override {
    if (fd_ < 0) return {0, base::ErrClosed()};
    size_t done = 0;
    while (done < data.size()) {
      // write may take fewer bytes than offered. If it takes 4 of 10, the next round offers the
      // last 6.
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, base::PathError("write", path_, errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

  base::Error Close() override {
    if (fd_ < 0) return base::ErrClosed();
    int fd = fd_;
    // Cleared before the close, so that even after a failing one the destructor does not close the
    // same number again, which may by then belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return base::PathError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// Reads through pread, which leaves the descriptor's file position alone, so no read depends on an
// earlier one. size_ is the size found at opening and is not refreshed.
class PosixRandomAccessFile : public RandomAccessFile {
 public:
  PosixRandomAccessFile(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  ~PosixRandomAccessFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  uint64_t Size() const override { return size_; }

  base::Error ReadAt(uint64_t off, std::span<char> buf) override {
    if (fd_ < 0) return base::ErrClosed();
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::PathError("read", path_, errno);
      }
      // Reading 8 bytes at offset 96 of a 100-byte file gets 4, then 0, and ends here; buf then
      // holds those 4 bytes although the call fails.
      if (n == 0) return base::ErrUnexpectedEOF();
      done += static_cast<size_t>(n);
    }
    return {};
  }

  base::Error Close() override {
    if (fd_ < 0) return base::ErrClosed();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::PathError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  uint64_t size_;
  std::string path_;
};

}  // namespace

std::vector<std::string> Args(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string Getwd() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// Climbs to the nearest existing folder and makes the missing ones on the way back: with only "a"
// present, "a/b/c" makes "a/b", then "a/b/c". New folders get perm less the umask; existing ones
// keep their mode.
base::Error MkdirAll(const std::string& path, uint32_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = paths::Dir(path, paths::Rules::kPosix);
  if (parent != path && parent != "." && parent != "/") {
    if (base::Error err = MkdirAll(parent, perm)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    // Saved because the stat below may overwrite errno.
    int e = errno;
    // Made meanwhile, or "x/." style names: fine when a folder is there now.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", path, e);
  }
  return {};
}

std::expected<std::unique_ptr<base::WriteCloser>, base::Error> CreateTruncate(const std::string& path, uint32_t perm) {
  // O_CLOEXEC keeps the descriptor out of programs started later. perm counts only when the file
  // is created; an existing file is emptied and keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  return std::make_unique<FdWriter>(fd, path);
}

base::Error Symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return base::NewError(base::Sprintf("symlink %s %s: %s", target, link, std::strerror(errno)));
  }
  return {};
}

FileKind Lookup(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link is still kSymlink. Errors other than ENOENT
  // do not prove absence and give kOther.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? FileKind::kMissing : FileKind::kOther;
  return S_ISLNK(st.st_mode) ? FileKind::kSymlink : FileKind::kOther;
}

std::expected<std::string, base::Error> RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::unexpected(base::PathError("realpath", path, errno));
  std::string out(real);
  std::free(real);
  return out;
}

std::expected<std::unique_ptr<RandomAccessFile>, base::Error> RandomAccessFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(base::PathError("stat", path, e));
  }
  // Opening a folder read-only succeeds, so it is refused here rather than at the first read.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(base::PathError("read", path, EISDIR));
  }
  return std::make_unique<PosixRandomAccessFile>(fd, static_cast<uint64_t>(st.st_size), path);
}

base::Error StartProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return base::PathError("start", program, rc);
  return {};
}

}  // namespace vesk::sys
