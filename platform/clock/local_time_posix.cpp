/*
 * Breaks a time down with localtime_r, whose null result means failure.
 */
#include <ctime>

namespace platform {

bool BreakDownLocal(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

}  // namespace platform
