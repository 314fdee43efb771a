// SASLprep (RFC 4013): the form a password takes before SCRAM derives keys
// from it, so that every way of typing the same password gives the same keys.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace driver {

// Prepares a UTF-8 text as a query string of RFC 4013: non-ASCII spaces become
// U+0020, characters commonly mapped to nothing are dropped, the result is in
// Unicode normalisation form KC; unassigned code points are let through.
// Fails, with a text that never quotes the input, when the text is no valid
// UTF-8 or holds a prohibited character (controls, private use, surrogates,
// non-characters, ...) or breaks the rules on right-to-left text.
// Safe to call from any thread.
std::expected<std::string, base::Error> SaslPrep(std::string_view text);

}  // namespace driver
