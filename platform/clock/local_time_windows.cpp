/*
 * Breaks a time down with localtime_s, which returns zero on success.
 */
#include <ctime>

namespace platform {

bool BreakDownLocal(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

}  // namespace platform
