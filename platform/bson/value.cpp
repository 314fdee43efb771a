/*
 * Turns BSON values into two kinds of text and implements the ObjectId, comparison, type-query and
 * lookup operations that go with them. GoFormat walks a value with std::visit and hands documents,
 * maps and arrays to helpers that call GoFormat again for their children; AppendDebug makes a
 * similar walk for DebugString and PrintTo. Both append to a string passed down by reference, and
 * both put raw documents through ParseRaw before decoding them. kind and TypeName switch on the
 * position of each alternative in Value's variant, so reordering the variant means renumbering
 * both. The only mutable state shared between calls is the process-wide ObjectId source.
 */
#include "platform/bson/value.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ostream>
#include <random>

#include "base/calendar.h"
#include "platform/bson/codec.h"
#include "platform/bson/raw.h"

namespace bson {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Accepts either case, so 'f' and 'F' both give 15. Any other character gives -1, which callers
// must test before shifting or combining the result.
int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Five random bytes per process and a counter starting at a random value, so
// ids made in the same second by different processes or threads differ.
struct ObjectIdSource {
  std::array<uint8_t, 5> process{};
  std::atomic<uint32_t> counter{0};
  ObjectIdSource() {
    std::random_device rd;
    // Widened before the shift because shifting a 32-bit value by 32 is undefined. Only the low 40
    // bits of r end up in process.
    uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    for (int i = 0; i < 5; ++i) process[i] = static_cast<uint8_t>(r >> (8 * i));
    counter.store(rd());
  }
};

// A function-local static is built on the first call and its initialization is thread-safe, so
// concurrent first callers get one source, and ids can be made even during static initialization
// elsewhere.
ObjectIdSource& Source() {
  static ObjectIdSource source;
  return source;
}

// Treats two NaNs as equal, whatever their bits, so that a value holding NaN equals its own copy.
// Otherwise the usual rules hold, so 0.0 equals -0.0.
bool DoubleEquals(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return a == b;
}

// The sign is not counted in width: -5 with width 4 gives "-0005". Longer numbers are written in
// full, never cut.
void AppendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

void FormatDoc(std::string& out, const D& doc, const base::FormatSpec& spec);
void FormatMap(std::string& out, const M& doc, const base::FormatSpec& spec);
void FormatArray(std::string& out, const A& arr, const base::FormatSpec& spec);

// The sharp form writes hex without a leading zero and the plain form writes decimal: bytes 5 and
// 255 give []uint8{0x5, 0xff} or [5 255]. Each byte goes through uint8_t first, since a signed
// char would turn 255 into -1.
void FormatBytesGo(std::string& out, std::string_view data, bool sharp) {
  if (sharp) {
    out += "[]uint8{";
    for (size_t i = 0; i < data.size(); ++i) {
      if (i) out += ", ";
      auto b = static_cast<uint8_t>(data[i]);
      out += "0x";
      if (b >= 16) out += kHexDigits[b >> 4];
      out += kHexDigits[b & 15];
    }
    out += '}';
    return;
  }
  out += '[';
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<uint8_t>(data[i]));
  }
  out += ']';
}

// Each element brings its own braces from Elem::GoFormat, so {a: 1, b: 2} in plain form is [{a 1}
// {b 2}]. The spec is passed down unchanged, which keeps nested values in the same form.
void FormatDoc(std::string& out, const D& doc, const base::FormatSpec& spec) {
  out += spec.sharp ? "bson.D{" : "[";
  bool first = true;
  for (const Elem& e : doc) {
    if (!first) out += spec.sharp ? ", " : " ";
    first = false;
    e.GoFormat(out, spec);
  }
  out += spec.sharp ? '}' : ']';
}

// Entries follow the iteration order of M. Keys are quoted only in the sharp form; plain output
// looks like map[a:1 b:2].
void FormatMap(std::string& out, const M& doc, const base::FormatSpec& spec) {
  out += spec.sharp ? "bson.M{" : "map[";
  bool first = true;
  for (const auto& [k, v] : doc) {
    if (!first) out += spec.sharp ? ", " : " ";
    first = false;
    if (spec.sharp) out += base::Quote(k);
    else out += k;
    out += ':';
    v.GoFormat(out, spec);
  }
  out += spec.sharp ? '}' : ']';
}

void FormatArray(std::string& out, const A& arr, const base::FormatSpec& spec) {
  out += spec.sharp ? "[]interface {}{" : "[";
  bool first = true;
  for (const Value& v : arr) {
    if (!first) out += spec.sharp ? ", " : " ";
    first = false;
    v.GoFormat(out, spec);
  }
  out += spec.sharp ? '}' : ']';
}

void FormatObjectId(std::string& out, const ObjectId& id) {
  out += "ObjectIdHex(\"";
  out += id.Hex();
  out += "\")";
}

}  // namespace

// Layout: bytes 0-3 hold the seconds, most significant first, so ids compared bytewise sort by
// creation second; bytes 4-8 hold the process bytes, and bytes 9-11 the low 24 bits of the
// counter.
ObjectId ObjectId::New() {
  ObjectIdSource& src = Source();
  ObjectId id;
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Unsigned 32-bit seconds last until 2106; Seconds reads them back as unsigned too.
  auto t = static_cast<uint32_t>(secs);
  id.bytes[0] = static_cast<uint8_t>(t >> 24);
  id.bytes[1] = static_cast<uint8_t>(t >> 16);
  id.bytes[2] = static_cast<uint8_t>(t >> 8);
  id.bytes[3] = static_cast<uint8_t>(t);
  for (int i = 0; i < 5; ++i) id.bytes[4 + i] = src.process[i];
  // Relaxed order is enough: threads need distinct counter values, and no other data is published
  // through the counter. Since 24 bits are stored, the counter part repeats after 16777216 ids.
  uint32_t c = src.counter.fetch_add(1, std::memory_order_relaxed);
  id.bytes[9] = static_cast<uint8_t>(c >> 16);
  id.bytes[10] = static_cast<uint8_t>(c >> 8);
  id.bytes[11] = static_cast<uint8_t>(c);
  return id;
}

// Needs exactly 24 hex digits of either case; any other length or character gives nullopt, never a
// partly filled id. For instance "4f" becomes 4 << 4 | 15 = 79.
std::optional<ObjectId> ObjectId::FromHex(std::string_view hex) {
  if (hex.size() != 24) return std::nullopt;
  ObjectId id;
  for (size_t i = 0; i < 12; ++i) {
    int hi = HexNibble(hex[2 * i]);
    int lo = HexNibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

// Output is lowercase, so FromHex followed by Hex normalizes the case of the digits.
std::string ObjectId::Hex() const {
  std::string out(24, '0');
  for (size_t i = 0; i < 12; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return out;
}

// The bytes are cast to uint32_t before shifting because they would otherwise promote to int,
// where a first byte of 0x80 or more reaches the sign bit. The unsigned sum is widened last, so
// times after 2038 stay positive.
int64_t ObjectId::Seconds() const {
  return static_cast<int64_t>(static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                              static_cast<uint32_t>(bytes[2]) << 8 | bytes[3]);
}

// Scopes are compared by content, not by pointer, and a null scope equals an empty one.
bool CodeWithScope::operator==(const CodeWithScope& o) const {
  if (code != o.code) return false;
  static const D kEmpty;
  const D& a = scope ? *scope : kEmpty;
  const D& b = o.scope ? *o.scope : kEmpty;
  return a == b;
}

// Reports the kind a value has once extensions are resolved, so D, M and RawDoc all give
// kDocument, and an extension gives the kind of what it converts to. Use TypeName to tell the
// alternatives apart.
Kind Value::kind() const {
  const Value* v = this;
  // An extension converts to a plain value; a chain of extensions is a fault
  // of the extension, cut short after a few steps.
  Value converted;
  for (int i = 0; i < 8; ++i) {
    const auto* ext = v->Get<std::shared_ptr<const Extension>>();
    if (!ext) break;
    if (!*ext) return Kind::kNull;
    // From the second step on, ext points into converted itself. That works because ToBSON
    // finishes before the assignment replaces the old content.
    converted = (*ext)->ToBSON();
    v = &converted;
  }
  switch (v->v_.index()) {
    case 0: return Kind::kNull;
    case 1: return Kind::kDouble;
    case 2: return Kind::kString;
    case 3: return Kind::kDocument;
    case 4: return Kind::kArray;
    case 5: return Kind::kBinary;
    case 6: return Kind::kUndefined;
    case 7: return Kind::kObjectId;
    case 8: return Kind::kBool;
    case 9: return Kind::kDateTime;
    case 10: return Kind::kRegex;
    case 11: return Kind::kDBPointer;
    case 12: return Kind::kJavaScript;
    case 13: return Kind::kSymbol;
    case 14: return Kind::kCodeWithScope;
    case 15: return Kind::kInt32;
    case 16: return Kind::kTimestamp;
    case 17: return Kind::kInt64;
    case 18: return Kind::kDecimal128;
    case 19: return Kind::kMinKey;
    case 20: return Kind::kMaxKey;
    case 21: return Kind::kDocument;  // M
    case 22: return Kind::kDocument;  // RawDoc
    default: return Kind::kNull;      // an extension that never resolves
  }
}

// Both sides must hold the same alternative: int32 1 differs from int64 1, and a D differs from an
// M with the same fields, although kind() agrees for the latter pair.
bool Value::operator==(const Value& other) const {
  if (v_.index() != other.v_.index()) return false;
  // Handled apart from the variant comparison below, which would call two NaNs different.
  if (const double* a = Get<double>()) return DoubleEquals(*a, *other.Get<double>());
  if (const auto* a = Get<std::shared_ptr<const Extension>>()) {
    const auto& b = *other.Get<std::shared_ptr<const Extension>>();
    // Two null extensions are equal and a null one differs from any other, so Equals is reached
    // only with both pointers set.
    if (!*a || !b) return !*a && !b;
    return (*a)->Equals(*b);
  }
  return v_ == other.v_;
}

// Writes the value in the style of Go's fmt package; spec.sharp selects the form that looks like
// Go source. The branch is chosen at compile time for each alternative. A type added to the
// variant needs its own branch, since without one the chain still compiles and appends nothing.
void Value::GoFormat(std::string& out, const base::FormatSpec& spec) const {
  const bool sharp = spec.sharp;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, double>) {
          base::FormatFloat(out, x, spec, 64);
        } else if constexpr (std::is_same_v<T, std::string>) {
          base::FormatString(out, x, spec);
        } else if constexpr (std::is_same_v<T, D>) {
          FormatDoc(out, x, spec);
        } else if constexpr (std::is_same_v<T, A>) {
          FormatArray(out, x, spec);
        } else if constexpr (std::is_same_v<T, M>) {
          FormatMap(out, x, spec);
        } else if constexpr (std::is_same_v<T, Binary>) {
          // The subtype follows the same hex rule as the bytes. Subtype 0 with bytes 1 and 2 gives
          // bson.Binary{Subtype:0x0, Data:[]uint8{0x1, 0x2}} or, plain, {0 [1 2]}.
          if (sharp) {
            out += "bson.Binary{Subtype:0x";
            if (x.subtype >= 16) out += kHexDigits[x.subtype >> 4];
            out += kHexDigits[x.subtype & 15];
            out += ", Data:";
            FormatBytesGo(out, x.data, true);
            out += '}';
          } else {
            out += '{';
            out += std::to_string(x.subtype);
            out += ' ';
            FormatBytesGo(out, x.data, false);
            out += '}';
          }
        } else if constexpr (std::is_same_v<T, Undefined>) {
          out += "undefined";
        } else if constexpr (std::is_same_v<T, ObjectId>) {
          FormatObjectId(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, DateTime>) {
          out += FormatDateTime(x);
        } else if constexpr (std::is_same_v<T, Regex>) {
          if (sharp) {
            out += "bson.Regex{Pattern:" + base::Quote(x.pattern) + ", Options:" + base::Quote(x.options) + "}";
          } else {
            out += "{" + x.pattern + " " + x.options + "}";
          }
        } else if constexpr (std::is_same_v<T, DBPointer>) {
          if (sharp) out += "bson.DBPointer{Namespace:" + base::Quote(x.ns) + ", Id:";
          else out += "{" + x.ns + " ";
          FormatObjectId(out, x.id);
          out += '}';
        } else if constexpr (std::is_same_v<T, JavaScript>) {
          if (sharp) out += "bson.JavaScript{Code:" + base::Quote(x.code) + "}";
          else out += "{" + x.code + " <nil>}";
        } else if constexpr (std::is_same_v<T, Symbol>) {
          if (sharp) out += "bson.Symbol(" + base::Quote(x.value) + ")";
          else out += x.value;
        } else if constexpr (std::is_same_v<T, CodeWithScope>) {
          // A missing scope prints as an empty document, in line with operator==.
          static const D kEmpty;
          if (sharp) out += "bson.CodeWithScope{Code:" + base::Quote(x.code) + ", Scope:";
          else out += "{" + x.code + " ";
          FormatDoc(out, x.scope ? *x.scope : kEmpty, spec);
          out += '}';
        } else if constexpr (std::is_same_v<T, int32_t>) {
          base::FormatInt(out, x, spec, "int");
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // The wrapper keeps the integer widths apart in the sharp form: 5 is an int32 and
          // int64(5) an int64. In plain form both print as 5.
          if (sharp) out += "int64(";
          base::FormatInt(out, x, spec, "int64");
          if (sharp) out += ")";
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          if (sharp) out += "bson.Timestamp{T:" + std::to_string(x.t) + ", I:" + std::to_string(x.i) + "}";
          else out += "{" + std::to_string(x.t) + " " + std::to_string(x.i) + "}";
        } else if constexpr (std::is_same_v<T, Decimal128>) {
          if (sharp) out += "bson.Decimal128(\"" + x.String() + "\")";
          else out += x.String();
        } else if constexpr (std::is_same_v<T, MinKey>) {
          out += "MinKey";
        } else if constexpr (std::is_same_v<T, MaxKey>) {
          out += "MaxKey";
        } else if constexpr (std::is_same_v<T, RawDoc>) {
          // A RawDoc may hold bytes nobody has validated, and ToD walks them without checks, so
          // ParseRaw must come first. Valid bytes print just like the equal D; invalid ones show
          // only their size.
          auto view = ParseRaw(x.bytes);
          if (view) {
            FormatDoc(out, view->ToD(), spec);
          } else {
            out += "bson.RawDoc(invalid, " + std::to_string(x.bytes.size()) + " bytes)";
          }
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Extension>>) {
          // The extension formats itself here; its ToBSON conversion is not used, unlike in
          // kind().
          if (x) x->GoFormat(out, spec);
          else out += "<nil>";
        }
      },
      v_);
}

// Names the alternative actually held, in Go terms, without resolving extensions: int32 is "int",
// a date is "time.Time", and an M stays distinct from a D. The numbers must match the variant's
// order, as in kind().
std::string Value::TypeName() const {
  switch (v_.index()) {
    case 0: return "<nil>";
    case 1: return "float64";
    case 2: return "string";
    case 3: return "bson.D";
    case 4: return "[]interface {}";
    case 5: return "bson.Binary";
    case 6: return "bson.Undefined";
    case 7: return "bson.ObjectId";
    case 8: return "bool";
    case 9: return "time.Time";
    case 10: return "bson.Regex";
    case 11: return "bson.DBPointer";
    case 12: return "bson.JavaScript";
    case 13: return "bson.Symbol";
    case 14: return "bson.CodeWithScope";
    case 15: return "int";
    case 16: return "bson.Timestamp";
    case 17: return "int64";
    case 18: return "bson.Decimal128";
    case 19: return "bson.MinKey";
    case 20: return "bson.MaxKey";
    case 21: return "bson.M";
    case 22: return "bson.RawDoc";
    // Indexes 0 to 22 are covered above, which leaves the extension pointer; it may be null and
    // then reads like Null.
    default: {
      const auto& ext = *Get<std::shared_ptr<const Extension>>();
      return ext ? ext->TypeName() : "<nil>";
    }
  }
}

// Splits the milliseconds into a day number and a time within that day, then prints them in UTC,
// with a fraction only when there is one.
std::string FormatDateTime(DateTime dt) {
  int64_t ms = dt.millis;
  int64_t days = ms / 86400000;
  int64_t rem = ms % 86400000;
  // Division truncates toward zero, so times before 1970 need a borrowed day. For -1 ms, days 0
  // and rem -1 become -1 and 86399999, which prints as 1969-12-31 23:59:59.999.
  if (rem < 0) {
    rem += 86400000;
    --days;
  }
  base::CivilDate date = base::CivilFromDays(days);
  std::string out;
  AppendPadded(out, date.year, 4);
  out += '-';
  AppendPadded(out, date.month, 2);
  out += '-';
  AppendPadded(out, date.day, 2);
  out += ' ';
  AppendPadded(out, rem / 3600000, 2);
  out += ':';
  AppendPadded(out, rem / 60000 % 60, 2);
  out += ':';
  AppendPadded(out, rem / 1000 % 60, 2);
  if (int64_t frac = rem % 1000) {
    // Adding 1000 and dropping the first digit keeps leading zeros: 50 becomes "1050", then "050",
    // and trimming leaves "05". The trimming loop stops because frac is not zero, so some digit is
    // not '0'.
    std::string f = std::to_string(frac + 1000).substr(1);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += " +0000 UTC";
  return out;
}

std::string Decimal128::String() const {
  const bool negative = (high >> 63) != 0;
  const unsigned combination = static_cast<unsigned>(high >> 58) & 0x1F;
  std::string out = negative ? "-" : "";
  // NaN drops the sign already placed in out, while infinity keeps it.
  if (combination == 0x1F) return "NaN";
  if (combination == 0x1E) return out + "Infinity";

  int exponent;
  uint64_t coef_high;
  // NaN and infinity also start with these two bits set, so they must be ruled out before this
  // test.
  if ((combination >> 3) == 3) {
    // The long form's coefficient is always above the largest valid one:
    // a non-canonical zero.
    exponent = static_cast<int>((high >> 47) & 0x3FFF);
    coef_high = 0;
  } else {
    exponent = static_cast<int>((high >> 49) & 0x3FFF);
    coef_high = high & 0x1FFFFFFFFFFFFULL;
  }
  // The stored exponent is biased by 6176: a stored 6174 means 10^-2, so coefficient 12345 stands
  // for 123.45.
  exponent -= 6176;
  // The long form must clear the low half as well, or its bits would be printed as a coefficient.
  uint64_t coef_low = coef_high == 0 && (combination >> 3) == 3 ? 0 : low;

  // The coefficient as 32-bit words, most significant first, divided by 1e9
  // repeatedly (no 128-bit integers on 32-bit targets).
  uint32_t words[4] = {static_cast<uint32_t>(coef_high >> 32), static_cast<uint32_t>(coef_high),
                       static_cast<uint32_t>(coef_low >> 32), static_cast<uint32_t>(coef_low)};
  // 10^34 - 1 is the largest valid coefficient; anything above is zero.
  const uint32_t kMax[4] = {0x0001ED09, 0xBEAD87C0, 0x378D8E63, 0xFFFFFFFF};
  bool too_big = false;
  // Compares from the most significant word down; the first differing word decides. A coefficient
  // equal to the maximum has no differing word and is kept.
  for (int i = 0; i < 4; ++i) {
    if (words[i] != kMax[i]) {
      too_big = words[i] > kMax[i];
      break;
    }
  }
  if (too_big) words[0] = words[1] = words[2] = words[3] = 0;

  std::string digits;
  bool nonzero = words[0] | words[1] | words[2] | words[3];
  // Each pass divides the whole number by 10^9 in place and yields its lowest nine digits as the
  // remainder. The remainder stays below 10^9, so cur fits in 64 bits and each quotient fits back
  // into its 32-bit word.
  while (nonzero) {
    uint64_t rem = 0;
    for (uint32_t& w : words) {
      uint64_t cur = (rem << 32) | w;
      w = static_cast<uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    nonzero = words[0] | words[1] | words[2] | words[3];
    std::string part = std::to_string(rem);
    // Groups below the leading one need their zeros: 1000000005 yields 5 first, padded to
    // "000000005" because the quotient 1 remains, then "1" is put in front. The leading group is
    // not padded.
    if (nonzero) part.insert(0, 9 - part.size(), '0');
    digits.insert(0, part);
  }
  // A zero coefficient never enters the loop but still needs a digit for the code below.
  if (digits.empty()) digits = "0";

  const int n = static_cast<int>(digits.size());
  // The power of ten of the first digit: 12345 with exponent -2 has five digits, so adjusted is 2.
  const int adjusted = exponent + n - 1;
  // Plain notation is used only when no zeros need adding on the right and the first digit is at
  // most six places after the point. Coefficient 1 with exponent 3 therefore prints as 1E+3, not
  // 1000.
  if (exponent <= 0 && adjusted >= -6) {
    if (exponent == 0) return out + digits;
    int point = n + exponent;  // digits before the decimal point
    // With 12345 and exponent -2, point is 3, giving 123.45. With 5 and exponent -3, point is -2,
    // so two zeros go in, giving 0.005.
    if (point > 0) {
      out += digits.substr(0, point);
      out += '.';
      out += digits.substr(point);
    } else {
      out += "0.";
      out.append(-point, '0');
      out += digits;
    }
    return out;
  }
  // One digit goes before the point: 12 with exponent 3 has adjusted 4 and prints as 1.2E+4. A
  // single digit gets no point.
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'E';
  out += adjusted >= 0 ? "+" : "-";
  out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
  return out;
}

// Closes the recursion with FormatDoc, which calls this for each element. Key a with int32 1 gives
// bson.Elem{Key:"a", Value:1} or {a 1}.
void Elem::GoFormat(std::string& out, const base::FormatSpec& spec) const {
  if (spec.sharp) {
    out += "bson.Elem{Key:";
    out += base::Quote(key);
    out += ", Value:";
    value.GoFormat(out, spec);
    out += '}';
    return;
  }
  out += '{';
  out += key;
  out += ' ';
  value.GoFormat(out, spec);
  out += '}';
}

namespace {

// Declared ahead because AppendDebugDoc and AppendDebug call each other.
void AppendDebug(std::string& out, const Value& v);

// Keeps the order of the elements and prints repeated keys each time they occur, so documents
// differing only in these produce different text.
void AppendDebugDoc(std::string& out, const D& doc) {
  out += '{';
  for (size_t i = 0; i < doc.size(); ++i) {
    if (i) out += ", ";
    out += base::Quote(doc[i].key);
    out += ": ";
    AppendDebug(out, doc[i].value);
  }
  out += '}';
}

// Writes numbers so that their type shows: 1 is an int32, 1.0 a double and NumberLong(1) an int64.
// As in GoFormat, an alternative without a branch would compile and print nothing.
void AppendDebug(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, double>) {
          // NaN and the infinities are taken out first so the ".0" rule below cannot be applied to
          // them.
          if (std::isnan(x)) {
            out += "NaN";
          } else if (std::isinf(x)) {
            out += x > 0 ? "Infinity" : "-Infinity";
          } else {
            std::string text = base::FormatFloatShortest(x);
            out += text;
            // Marks whole doubles as doubles: "1" becomes "1.0", while text with a point or an
            // exponent is left alone.
            if (text.find_first_of(".e") == std::string::npos) out += ".0";
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += base::Quote(x);
        } else if constexpr (std::is_same_v<T, D>) {
          AppendDebugDoc(out, x);
        } else if constexpr (std::is_same_v<T, M>) {
          out += '{';
          bool first = true;
          for (const auto& [k, v] : x) {
            if (!first) out += ", ";
            first = false;
            out += base::Quote(k) + ": ";
            AppendDebug(out, v);
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, A>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ", ";
            AppendDebug(out, x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Binary>) {
          out += "BinData(" + std::to_string(x.subtype) + ", \"";
          // Here every byte takes two digits, so 5 is "05" and the unseparated string can be split
          // back into bytes.
          for (char c : x.data) {
            out += kHexDigits[static_cast<uint8_t>(c) >> 4];
            out += kHexDigits[static_cast<uint8_t>(c) & 15];
          }
          out += "\")";
        } else if constexpr (std::is_same_v<T, Undefined>) {
          out += "undefined";
        } else if constexpr (std::is_same_v<T, ObjectId>) {
          out += "ObjectId(\"" + x.Hex() + "\")";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, DateTime>) {
          out += "Date(" + std::to_string(x.millis) + ")";
        } else if constexpr (std::is_same_v<T, Regex>) {
          out += "/" + x.pattern + "/" + x.options;
        } else if constexpr (std::is_same_v<T, DBPointer>) {
          out += "DBPointer(" + base::Quote(x.ns) + ", ObjectId(\"" + x.id.Hex() + "\"))";
        } else if constexpr (std::is_same_v<T, JavaScript>) {
          out += "Code(" + base::Quote(x.code) + ")";
        } else if constexpr (std::is_same_v<T, Symbol>) {
          out += "Symbol(" + base::Quote(x.value) + ")";
        } else if constexpr (std::is_same_v<T, CodeWithScope>) {
          out += "Code(" + base::Quote(x.code) + ", ";
          // A null scope shows as {}, the same as an empty one.
          AppendDebugDoc(out, x.scope ? *x.scope : D{});
          out += ')';
        } else if constexpr (std::is_same_v<T, int32_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          out += "Timestamp(" + std::to_string(x.t) + ", " + std::to_string(x.i) + ")";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += "NumberLong(" + std::to_string(x) + ")";
        } else if constexpr (std::is_same_v<T, Decimal128>) {
          out += "NumberDecimal(\"" + x.String() + "\")";
        } else if constexpr (std::is_same_v<T, MinKey>) {
          out += "MinKey";
        } else if constexpr (std::is_same_v<T, MaxKey>) {
          out += "MaxKey";
        } else if constexpr (std::is_same_v<T, RawDoc>) {
          // Validation has to precede ToD here too, since the stored bytes may be malformed.
          auto view = ParseRaw(x.bytes);
          if (view) AppendDebugDoc(out, view->ToD());
          else out += "RawDoc(invalid, " + std::to_string(x.bytes.size()) + " bytes)";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Extension>>) {
          if (!x) {
            out += "null";
            // Leaves only the visitor lambda, so an enclosing document continues with its next
            // element.
            return;
          }
          out += x->TypeName() + "(";
          // A default spec is used, so the extension's own text appears in its default form
          // between the type name and the closing parenthesis.
          base::FormatSpec spec;
          x->GoFormat(out, spec);
          out += ')';
        }
      },
      value.variant());
}

}  // namespace

std::string DebugString(const Value& v) {
  std::string out;
  AppendDebug(out, v);
  return out;
}

std::string DebugString(const D& doc) {
  std::string out;
  AppendDebugDoc(out, doc);
  return out;
}

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the types they print.
void PrintTo(const Value& v, std::ostream* os) { *os << DebugString(v); }

void PrintTo(const Elem& e, std::ostream* os) { *os << base::Quote(e.key) << ": " << DebugString(e.value); }

// Scans linearly for an exact key and returns the first match, so later duplicates are not seen,
// and nested documents are not searched. The pointer refers into doc and lasts only as long as
// that element stays in place.
const Value* Lookup(const D& doc, std::string_view key) {
  for (const Elem& e : doc) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// Lets the caller change the value in place. A missing key gives nullptr and adds nothing to the
// document.
Value* Lookup(D& doc, std::string_view key) {
  for (Elem& e : doc) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

}  // namespace bson
