/*
 * Reads and changes the process-wide default thread attributes through a local copy, which has to
 * be written back to take effect.
 */
#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/threads/threads.h"

namespace platform::threads {

base::Error SetStackReservation(size_t bytes) {
  pthread_attr_t attr;
  if (int rc = pthread_getattr_default_np(&attr); rc != 0) {
    return base::Errorf("cannot read the threads' default attributes: %v", std::strerror(rc));
  }
  // Starting from the current defaults keeps every other attribute as it was. If either step
  // refuses the size, the defaults have not changed.
  int rc = pthread_attr_setstacksize(&attr, bytes);
  if (rc == 0) rc = pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::Errorf("cannot set the threads' stack to %v bytes: %v", bytes, std::strerror(rc));
  return {};
}

size_t StackReservation() {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return 0;
  size_t bytes = 0;
  if (pthread_attr_getstacksize(&attr, &bytes) != 0) bytes = 0;
  pthread_attr_destroy(&attr);
  return bytes;
}

}  // namespace platform::threads
