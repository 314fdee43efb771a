#include "platform/args/args.h"

namespace platform::args {

// Arguments are bytes here, UTF-8 when the user's locale is.
std::vector<std::string> OsArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace platform::args
