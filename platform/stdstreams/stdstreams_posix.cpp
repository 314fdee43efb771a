#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/abort.h"
#include "platform/stdstreams/stdstreams.h"

namespace platform::stdstreams {

void HoldClosedStreams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower stream is open by now, so the lowest free number is fd.
    int null = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (null < 0) base::Abort(std::string("cannot hold a closed standard stream: open /dev/null: ") + strerror(errno));
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

}  // namespace platform::stdstreams
