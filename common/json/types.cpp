/*
 * Turns typed values such as dates, ids, numbers and binary data into plain text (String), JSON
 * text (MarshalJSON) and bson::Value (ToBSON). The JSON is assembled by hand as objects with
 * $-prefixed keys, and DBRef and JavaScript call Marshal for the value nested in them and pass its
 * error on. Number works in the other direction: it holds a literal as text and parses it only
 * when a numeric type is asked for. The helpers at the top serve both directions.
 */
#include "common/json/types.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/calendar.h"
#include "common/json/encode.h"
#include "common/json/text.h"

namespace common::json {

namespace {

std::string quoted(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

std::string decimal(int64_t v) {
  // An int64_t needs at most 20 characters, sign included. to_chars writes no terminator, so the
  // string is built from the end pointer it returns.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

// Rounds toward negative infinity, where plain division rounds toward zero: floorDiv(-1, 1000) is
// -1, not 0. Times before 1970 depend on this.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A minus sign would count toward the width and end up behind the zeros, so callers pass
// non-negative values. Longer numbers are written in full, not cut.
void appendPadded(std::string& out, int64_t v, int width) {
  std::string d = decimal(v);
  if (static_cast<int>(d.size()) < width) out.append(width - d.size(), '0');
  out += d;
}

base::Error syntaxError(std::string_view text) {
  return base::NewError("parsing " + base::Quote(text) + ": invalid syntax");
}

base::Error rangeError(std::string_view text) {
  return base::NewError("parsing " + base::Quote(text) + ": value out of range");
}

// Parses the magnitude of an integer literal: digits in base 16 after a
// hexadecimal prefix, else base 10. The sign has been removed by the caller.
std::expected<uint64_t, base::Error> parseMagnitude(std::string_view whole, std::string_view digits, bool hex) {
  // The caller has already checked that the two prefix characters are there.
  if (hex) digits.remove_prefix(2);
  if (digits.empty()) return std::unexpected(syntaxError(whole));
  uint64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
  // Tested before the range, since from_chars consumes all matching digits even on overflow: a
  // huge number followed by a letter is a syntax error. A second sign also ends up here, as
  // from_chars takes none for an unsigned target.
  if (r.ptr != digits.data() + digits.size() || r.ec == std::errc::invalid_argument) {
    return std::unexpected(syntaxError(whole));
  }
  if (r.ec == std::errc::result_out_of_range) return std::unexpected(rangeError(whole));
  return v;
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether an out-of-range decimal literal is too small (rather than too
// large): its leading non-zero digit lies left of the point by a negative
// count once the exponent is applied.
bool underflows(std::string_view body) {
  int64_t pos = 0;  // decimal exponent of the leading non-zero digit, plus one
  bool seenPoint = false, seenNonZero = false;
  int64_t intDigits = 0, leadingFracZeros = 0;
  size_t i = 0;
  for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
    char c = body[i];
    if (c == '.') {
      seenPoint = true;
      continue;
    }
    // Leading zeros are not significant; only those after the point shift the first non-zero
    // digit.
    if (!seenNonZero && c == '0') {
      if (seenPoint) ++leadingFracZeros;
      continue;
    }
    if (!seenNonZero) seenNonZero = true;
    if (!seenPoint) ++intDigits;
  }
  if (!seenNonZero) return true;
  // "123e400" gives 3 + 400, too large; "0.001e-400" gives -2 - 400, too small.
  pos = intDigits > 0 ? intDigits : -leadingFracZeros;
  int64_t exp = 0;
  if (i < body.size()) {
    std::string_view e = body.substr(i + 1);
    bool neg = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    for (char c : e) {
      // Stops growing once it reaches 100000, so an exponent of any length cannot overflow exp,
      // yet its sign still decides the result.
      if (exp < 100000) exp = exp * 10 + (c - '0');
    }
    if (neg) exp = -exp;
  }
  return pos + exp < 0;
}

}  // namespace

// --- dates ---

std::string FormatUTC(int64_t millis) {
  // For millis = -1 this gives secs = -1 and ms = 999, then days = -1 and sod = 86399, which
  // prints as 1969-12-31T23:59:59.999Z.
  int64_t secs = floorDiv(millis, 1000);
  int64_t ms = millis % 1000;  // not millis - secs * 1000, which overflows at the minimum
  if (ms < 0) ms += 1000;
  int64_t days = floorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  base::CivilDate date = base::CivilFromDays(days);
  int64_t year = date.year;

  std::string out;
  out.reserve(24);
  // The sign is written separately so that the padding applies to the digits alone: year -5
  // becomes "-0005".
  if (year < 0) {
    out += '-';
    appendPadded(out, -year, 4);
  } else {
    appendPadded(out, year, 4);
  }
  out += '-';
  appendPadded(out, date.month, 2);
  out += '-';
  appendPadded(out, date.day, 2);
  out += 'T';
  appendPadded(out, sod / 3600, 2);
  out += ':';
  appendPadded(out, sod / 60 % 60, 2);
  out += ':';
  appendPadded(out, sod % 60, 2);
  out += '.';
  appendPadded(out, ms, 3);
  out += 'Z';
  return out;
}

// --- ObjectId ---

std::string ObjectId::String() const { return "ObjectId(" + value + ")"; }
MarshalResult ObjectId::MarshalJSON() const { return "{ \"$oid\": " + quoted(value) + " }"; }
bson::Value ObjectId::ToBSON() const { return bson::Value(value); }

// --- Date ---

std::string Date::String() const {
  if (isFormattable(value)) return FormatUTC(value);
  // Values outside the formattable range show as their JSON form. Dereferencing is fine because
  // both branches of MarshalJSON return text.
  return *MarshalJSON();
}

MarshalResult Date::MarshalJSON() const {
  if (isFormattable(value)) return "{ \"$date\": \"" + FormatUTC(value) + "\" }";
  // Falls back to the raw millisecond count, written as a string so that a reader using doubles
  // does not lose digits.
  return "{ \"$date\": { \"$numberLong\" : \"" + decimal(value) + "\" }}";
}

bson::Value Date::ToBSON() const { return bson::Value(value); }

bson::Value ISODate::ToBSON() const { return bson::Value(value); }

// --- NumberInt, NumberLong ---

std::string NumberInt::String() const { return decimal(value); }
void NumberInt::GoFormat(std::string& out, const base::FormatSpec& spec) const {
  // The text verbs print the bare decimal; the rest are handled as an integer, with the type name
  // passed along.
  if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q') base::FormatString(out, String(), spec);
  else base::FormatInt(out, value, spec, kTypeName);
}
MarshalResult NumberInt::MarshalJSON() const { return decimal(value); }
bson::Value NumberInt::ToBSON() const { return bson::Value(value); }

std::string NumberLong::String() const { return decimal(value); }
void NumberLong::GoFormat(std::string& out, const base::FormatSpec& spec) const {
  if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q') base::FormatString(out, String(), spec);
  else base::FormatInt(out, value, spec, kTypeName);
}
MarshalResult NumberLong::MarshalJSON() const { return "{ \"$numberLong\": \"" + decimal(value) + "\" }"; }
bson::Value NumberLong::ToBSON() const { return bson::Value(value); }

// --- NumberFloat ---

std::string NumberFloat::String() const { return base::FormatFloatShortest(value); }

MarshalResult NumberFloat::MarshalJSON() const {
  std::string out;
  appendFloat(out, value, 64);
  // Integral values keep a ".0" so they read back as floating point.
  if (std::isfinite(value) && std::trunc(value) == value && out.find('e') == std::string::npos) {
    // Skipped when there is an exponent, because "1e+30.0" would not be a number, and for
    // infinities and NaN.
    out += ".0";
  }
  return out;
}

bson::Value NumberFloat::ToBSON() const { return bson::Value(value); }

bool NumberFloat::operator==(const NumberFloat& o) const {
  return std::bit_cast<uint64_t>(value) == std::bit_cast<uint64_t>(o.value);
}

// --- Timestamp ---

std::string Timestamp::String() const { return *MarshalJSON(); }

MarshalResult Timestamp::MarshalJSON() const {
  return "{ \"$timestamp\": { \"t\": " + decimal(Seconds) + ", \"i\": " + decimal(Increment) + " } }";
}

bson::Value Timestamp::ToBSON() const {
  // Brace initialisation compiles only if the fields fit int64_t without narrowing, so a later
  // change of their type cannot silently lose bits.
  return bson::Value(
      bson::D{{"seconds", bson::Value(int64_t{Seconds})}, {"increment", bson::Value(int64_t{Increment})}});
}

// --- BinData ---

std::string BinData::String() const {
  auto bytes = DecodeBase64(Base64);
  // Undecodable Base64 yields an empty string here, whereas MarshalJSON writes the stored text
  // without decoding it.
  if (!bytes) return "";
  std::string_view b = *bytes;
  // Subtype 2 (old binary) starts with a 4-byte length of its own.
  if (Type == 2) b.remove_prefix(std::min<size_t>(4, b.size()));
  return EncodeHex(b, true);
}

MarshalResult BinData::MarshalJSON() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "{ \"$binary\": ";
  appendString(out, Base64);
  out += ", \"$type\": \"";
  // Always two digits, so type 5 is written as "05".
  out += kHex[Type >> 4];
  out += kHex[Type & 15];
  out += "\" }";
  return out;
}

bson::Value BinData::ToBSON() const {
  return bson::Value(bson::D{{"type", bson::Value(int32_t{Type})}, {"base64", bson::Value(Base64)}});
}

// --- RegExp ---

std::string RegExp::String() const { return "/" + Pattern + "/" + Options; }

MarshalResult RegExp::MarshalJSON() const {
  return "{ \"$regex\": " + quoted(Pattern) + ", \"$options\": " + quoted(Options) + " }";
}

bson::Value RegExp::ToBSON() const {
  return bson::Value(bson::D{{"pattern", bson::Value(Pattern)}, {"options", bson::Value(Options)}});
}

// --- DBRef ---

std::string DBRef::String() const {
  // Unlike MarshalJSON, this prints $db even when Database is empty and inserts the names without
  // escaping, so it is meant for display rather than parsing.
  return base::Sprintf("{ \"$ref\": \"%v\", \"$id\": %v, \"$db\": \"%v\" }", Collection, Id, Database);
}

MarshalResult DBRef::MarshalJSON() const {
  auto id = Marshal(Id);
  // Id can hold any value, so marshalling it may fail; the error is handed back unchanged.
  if (!id) return id;
  std::string out = "{ \"$ref\": " + quoted(Collection) + ", \"$id\": " + *id;
  // With no database the key is left out entirely and the closing brace follows the id directly.
  if (!Database.empty()) out += ", \"$db\": " + quoted(Database) + " ";
  out += "}";
  return out;
}

bson::Value DBRef::ToBSON() const {
  return bson::Value(bson::D{{"collection", bson::Value(Collection)}, {"id", Id}, {"database", bson::Value(Database)}});
}

// --- DBPointer ---

namespace {
// Views the raw id bytes as characters without copying them; the view lives only for this call.
// The result is lower case, two digits per byte.
std::string oidHex(const bson::ObjectId& id) {
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
}
}  // namespace

std::string DBPointer::String() const {
  return "{ \"$ref\": \"" + Namespace + "\", \"$id\": ObjectIdHex(\"" + oidHex(Id) + "\") }";
}

MarshalResult DBPointer::MarshalJSON() const {
  return "{ \"$ref\": " + quoted(Namespace) + ", \"$id\": { \"$oid\" : " + quoted(oidHex(Id)) + "}}";
}

bson::Value DBPointer::ToBSON() const {
  return bson::Value(bson::D{{"namespace", bson::Value(Namespace)}, {"id", bson::Value(Id)}});
}

// --- JavaScript ---

MarshalResult JavaScript::MarshalJSON() const {
  std::string out = "{ \"$code\": " + quoted(Code);
  // A null Scope means code without a scope, so $scope is omitted. ToBSON keeps the key in either
  // case.
  if (!Scope.Is<bson::Null>()) {
    auto scope = Marshal(Scope);
    if (!scope) return scope;
    out += ", \"$scope\": " + *scope + " ";
  }
  out += "}";
  return out;
}

bson::Value JavaScript::ToBSON() const { return bson::Value(bson::D{{"code", bson::Value(Code)}, {"scope", Scope}}); }

// --- markers ---

MarshalResult MinKey::MarshalJSON() const { return "{ \"$minKey\": 1 }"; }
// MinKey, MaxKey and Undefined all convert to an empty document, so they can no longer be told
// apart after ToBSON; only the JSON forms keep the difference.
bson::Value MinKey::ToBSON() const { return bson::Value(bson::D{}); }
MarshalResult MaxKey::MarshalJSON() const { return "{ \"$maxKey\": 1 }"; }
bson::Value MaxKey::ToBSON() const { return bson::Value(bson::D{}); }
MarshalResult Undefined::MarshalJSON() const { return "{ \"$undefined\": true }"; }
bson::Value Undefined::ToBSON() const { return bson::Value(bson::D{}); }

// --- Number ---

bool isHexPrefix(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // Requires at least one character after the prefix. A bare "0x" is therefore treated as decimal
  // and fails as a syntax error at the 'x'.
  return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

bson::Value Number::ToBSON() const { return bson::Value(value); }

std::expected<int64_t, base::Error> Number::Int64() const {
  std::string_view s = value;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The full literal goes along for error messages, while s has lost its sign, which lets "-0xff"
  // parse as 255 and be negated afterwards.
  auto mag = parseMagnitude(value, s, isHexPrefix(value));
  if (!mag) return std::unexpected(mag.error());
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative side reaches one further than the positive. For "-9223372036854775808" the
    // magnitude is 2^63, and the unsigned subtraction below wraps to the bit pattern of the
    // minimum, where negating a signed value would overflow.
    if (*mag > kMaxPos + 1) return std::unexpected(rangeError(value));
    return static_cast<int64_t>(0 - *mag);
  }
  if (*mag > kMaxPos) return std::unexpected(rangeError(value));
  return static_cast<int64_t>(*mag);
}

std::expected<int32_t, base::Error> Number::Int32() const {
  auto v = Int64();
  if (!v) return std::unexpected(v.error());
  // Only an int64_t overflow is an error; beyond that the low 32 bits are kept, so "4294967297"
  // gives 1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*v)));
}

std::expected<uint64_t, base::Error> Number::Uint64() const {
  // Even a plus sign is refused, so "+5" parses with Int64 but not here.
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) return std::unexpected(syntaxError(value));
  return parseMagnitude(value, value, isHexPrefix(value));
}

std::expected<uint32_t, base::Error> Number::Uint32() const {
  auto v = Uint64();
  if (!v) return std::unexpected(v.error());
  return static_cast<uint32_t>(*v);
}

std::expected<uint8_t, base::Error> Number::Uint8() const {
  auto v = Uint64();
  if (!v) return std::unexpected(v.error());
  // Keeps the low 8 bits: "300" gives 44.
  return static_cast<uint8_t>(*v);
}

std::expected<double, base::Error> Number::Float64() const {
  std::string_view body = value;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The special names are matched in any letter case, and a sign in front of NaN has no effect.
  if (equalsFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equalsFold(body, "inf") || equalsFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Needed because from_chars would itself accept a second minus sign or forms such as "nan(x)".
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
    return std::unexpected(syntaxError(value));
  }
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (r.ptr != body.data() + body.size()) return std::unexpected(syntaxError(value));
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same code. "1e400" is an error, while
    // "1e-400" becomes zero.
    if (!underflows(body)) return std::unexpected(rangeError(value));
    d = 0;
  } else if (r.ec != std::errc()) {
    return std::unexpected(syntaxError(value));
  }
  // The sign is applied last, so "-0" and a negative literal that underflows both give -0.0.
  return neg ? -d : d;
}

}  // namespace common::json
