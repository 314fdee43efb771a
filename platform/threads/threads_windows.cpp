#include <windows.h>

#include "platform/threads/threads.h"

namespace platform::threads {

base::Error SetStackReservation(size_t) { return {}; }

size_t StackReservation() {
  // The reservation every thread takes: the program's header says it.
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return static_cast<size_t>(nt->OptionalHeader.SizeOfStackReserve);
}

}  // namespace platform::threads
