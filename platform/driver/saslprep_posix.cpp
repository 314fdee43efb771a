// SASLprep through libidn's stringprep profile of the same name.
#include <stringprep.h>

#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "platform/driver/saslprep.h"

namespace driver {

std::expected<std::string, base::Error> SaslPrep(std::string_view text) {
  std::string in(text);
  if (in.find('\0') != std::string::npos) {
    return std::unexpected(base::NewError("SASLprep: prohibited character in input"));
  }
  char* out = nullptr;
  // No STRINGPREP_NO_UNASSIGNED: SCRAM prepares passwords as query strings.
  int rc = stringprep_profile(in.c_str(), &out, "SASLprep", Stringprep_profile_flags{});
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  if (rc != STRINGPREP_OK) {
    return std::unexpected(base::Errorf("SASLprep: %s", stringprep_strerror(static_cast<Stringprep_rc>(rc))));
  }
  return std::string(out);
}

}  // namespace driver
