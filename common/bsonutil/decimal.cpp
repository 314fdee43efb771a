#include "common/bsonutil/decimal.h"

#include <cstdint>
#include <string>

#include "base/format.h"

namespace common::bsonutil {

namespace {

constexpr int kMaxDigits = 34;
constexpr int kMinExponent = -6176;
constexpr int kMaxExponent = 6111;
constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr uint64_t kInfinity = 0x7800000000000000ULL;
constexpr uint64_t kNaN = 0x7C00000000000000ULL;

bool equalsFolded(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A coefficient of up to 34 decimal digits: below 2^113, so it fits two
// 64-bit words. Built without 128-bit integers, which 32-bit targets lack.
struct Coefficient {
  uint64_t high = 0;
  uint64_t low = 0;
  void TimesTenPlus(unsigned digit) {
    uint64_t a = (low & 0xFFFFFFFFu) * 10 + digit;
    uint64_t b = (low >> 32) * 10 + (a >> 32);
    low = (b << 32) | (a & 0xFFFFFFFFu);
    high = high * 10 + (b >> 32);
  }
};

}  // namespace

std::expected<bson::Decimal128, base::Error> parseDecimal128(std::string_view text) {
  auto invalid = [&] { return std::unexpected(base::Errorf("cannot parse %q as a 128-bit decimal", text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const uint64_t sign = negative ? kSignBit : 0;
  if (equalsFolded(s, "nan")) return bson::Decimal128{0, kNaN};
  if (equalsFolded(s, "infinity") || equalsFolded(s, "inf")) return bson::Decimal128{0, sign | kInfinity};

  Coefficient coef;
  int significant = 0;  // digits counted since the first non-zero one
  int64_t fractionDigits = 0;
  bool anyDigit = false;
  bool point = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    anyDigit = true;
    if (point) ++fractionDigits;
    if (significant == 0 && c == '0') continue;
    if (++significant > kMaxDigits) return invalid();
    coef.TimesTenPlus(static_cast<unsigned>(c - '0'));
  }
  if (!anyDigit) return invalid();
  int64_t exponent = 0;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return invalid();
    ++i;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negativeExponent = s[i++] == '-';
    if (i == s.size()) return invalid();
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return invalid();
      exponent = exponent * 10 + (s[i] - '0');
      if (exponent > 100000) return invalid();
    }
    if (negativeExponent) exponent = -exponent;
  }
  exponent -= fractionDigits;
  if (exponent < kMinExponent || exponent > kMaxExponent) return invalid();
  const uint64_t biased = static_cast<uint64_t>(exponent - kMinExponent);
  return bson::Decimal128{coef.low, sign | (biased << 49) | coef.high};
}

}  // namespace common::bsonutil
