// The standard streams of a process started without some of them. A process
// started with standard input, output or error closed (`2>&-` in a script, a
// service manager, cron) would give that stream's number to the first file
// or socket it opens, and then send what was meant for the log or for
// standard output into it, or read its standard input from it.
#pragma once

namespace platform::stdstreams {

// Puts the null device in the place of every standard stream that is closed,
// opened the other way round (write-only for standard input, read-only for
// standard output and error): no file or socket can take the stream's place,
// and using the stream still fails as it would have closed, with "bad file
// descriptor" (on Windows, the C runtime's descriptor fails so, and the
// stream's handle refuses with "access denied"). So an archive written to a
// closed standard output fails rather than vanishing as if written, and a
// closed standard error loses the log lines and nothing else. Streams that
// are open are left alone, so a second call changes nothing.
//
// Call first in main, before any other thread runs and before anything is
// opened. The null device failing to open aborts the process (status 2).
//
// On Windows a stream is closed when its standard handle is null, invalid,
// or no handle of this process (a value its starter never gave it, which a
// later handle could take). The C runtime's descriptors 0 to 2 are reserved
// from its start-up whatever the handles, so only the standard handles are
// replaced.
void HoldClosedStreams();

}  // namespace platform::stdstreams
