// The text of a 128-bit decimal back into its value: what the metadata
// reader does with a {"$numberDecimal": "..."} document that the dump wrote
// from the decimal's text form.
#pragma once

#include <expected>
#include <string_view>

#include "base/error.h"
#include "platform/bson/value.h"

namespace common::bsonutil {

// An optional sign, then "NaN", "Infinity"/"Inf" (any letter case), or digits
// with an optional point and an optional exponent ("1.50", "-0.001",
// "1.5E+3", ".5", "7e-6176"). The value is taken exactly: more than 34
// significant digits, or an exponent that leaves the decimal's range, is
// refused rather than rounded, so reading back what Decimal128::String wrote
// gives the same number, trailing zeros included. A decimal that is not
// canonical (a NaN with a payload or a sign, an out-of-range coefficient)
// reads back as its canonical equal.
std::expected<bson::Decimal128, base::Error> parseDecimal128(std::string_view text);

}  // namespace common::bsonutil
