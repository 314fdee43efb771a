// Entry point of QORVMonitor. The service control manager starts the Windows
// build; the Linux build runs against the stand-in service API (started plainly
// it behaves as the Windows program run from a console).
#include "QORVMonitor/monitor.h"

#ifdef _WIN32
int wmain(int, wchar_t**) { return qorvmonitor::Main(); }
#else
int main() { return qorvmonitor::Main(); }
#endif
