// Entry point of QORVMonitor. The service control manager starts the Windows
// build; the Linux build runs against the stand-in service API (started plainly
// it behaves as the Windows program run from a console).
#include "QORVMonitor/monitor.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>

int wmain(int, wchar_t**) {  // NOLINT(readability-identifier-naming): the wide-character entry point
  // Log lines end with a line feed alone, as in the log file; the C
  // runtime's text mode would put a carriage return before it.
  _setmode(_fileno(stdout), _O_BINARY);
  return qorvmonitor::Main();
}
#else
int main() { return qorvmonitor::Main(); }
#endif
