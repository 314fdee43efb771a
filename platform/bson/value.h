// The project's one dynamic value: every BSON kind, ordered documents (D,
// duplicates kept), unordered maps (M), arrays (A), raw embedded documents, and
// an extension slot through which values of other layers (the extended JSON
// types) travel into BSON as their underlying kind.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/format.h"

namespace bson {

// Element type bytes of the BSON format.
enum class Kind : uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDBPointer = 0x0C,
  kJavaScript = 0x0D,
  kSymbol = 0x0E,
  kCodeWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMinKey = 0xFF,
  kMaxKey = 0x7F,
};

class Value;
struct Elem;
using D = std::vector<Elem>;             // ordered document, duplicates kept
using A = std::vector<Value>;            // array
using M = std::map<std::string, Value>;  // unordered document (encoded in key order)

struct Null {
  bool operator==(const Null&) const = default;
};
struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct MinKey {
  bool operator==(const MinKey&) const = default;
};
struct MaxKey {
  bool operator==(const MaxKey&) const = default;
};

struct ObjectId {
  std::array<uint8_t, 12> bytes{};
  static ObjectId New();  // time, process-unique random, counter
  static std::optional<ObjectId> FromHex(std::string_view hex);
  std::string Hex() const;  // 24 lower-case hex digits
  int64_t Seconds() const;  // the leading timestamp
  bool operator==(const ObjectId&) const = default;
  auto operator<=>(const ObjectId&) const = default;
};

// UTC date-time: milliseconds since 1970.
struct DateTime {
  int64_t millis = 0;
  bool operator==(const DateTime&) const = default;
};

// "2006-01-02 15:04:05.999 +0000 UTC": UTC, trailing zeros of the fraction dropped.
std::string FormatDateTime(DateTime dt);

struct Binary {
  uint8_t subtype = 0;
  std::string data;
  bool operator==(const Binary&) const = default;
};

struct Regex {
  std::string pattern;
  std::string options;
  bool operator==(const Regex&) const = default;
};

struct DBPointer {
  std::string ns;
  ObjectId id;
  bool operator==(const DBPointer&) const = default;
};

struct JavaScript {
  std::string code;
  bool operator==(const JavaScript&) const = default;
};

struct Symbol {
  std::string value;
  bool operator==(const Symbol&) const = default;
};

struct CodeWithScope {
  std::string code;
  std::shared_ptr<const D> scope;  // never null once built; shared because D is recursive
  bool operator==(const CodeWithScope& o) const;
};

// Seconds in the high 32 bits, increment in the low 32 bits.
struct Timestamp {
  uint32_t t = 0;
  uint32_t i = 0;
  uint64_t Packed() const { return (static_cast<uint64_t>(t) << 32) | i; }
  static Timestamp FromPacked(uint64_t v) { return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)}; }
  bool operator==(const Timestamp&) const = default;
  auto operator<=>(const Timestamp&) const = default;
};

// IEEE 754-2008 128-bit decimal in its binary integer decimal encoding.
struct Decimal128 {
  uint64_t low = 0;
  uint64_t high = 0;
  // The standard scientific text form: "1.5E+3", "0.001", "-Infinity", "NaN".
  std::string String() const;
  bool operator==(const Decimal128&) const = default;
};

// A whole BSON document kept as its bytes; encodes verbatim as an embedded
// document. Lets callers pass documents through without decoding them.
struct RawDoc {
  std::string bytes;
  bool operator==(const RawDoc&) const = default;
};

// A value of another layer (an extended JSON type) that has a BSON form.
class Extension {
 public:
  virtual ~Extension() = default;
  // The value it stands for in BSON (never itself an Extension).
  virtual Value ToBSON() const = 0;
  // Go-style type name for %T, e.g. "json.NumberLong".
  virtual std::string TypeName() const = 0;
  // Text forms for %v / %#v and the rest.
  virtual void GoFormat(std::string& out, const base::FormatSpec& spec) const = 0;
  virtual bool Equals(const Extension& other) const = 0;
};

class Value {
 public:
  using Variant = std::variant<Null, double, std::string, D, A, Binary, Undefined, ObjectId, bool, DateTime, Regex,
                               DBPointer, JavaScript, Symbol, CodeWithScope, int32_t, Timestamp, int64_t, Decimal128,
                               MinKey, MaxKey, M, RawDoc, std::shared_ptr<const Extension>>;

  // Defined below Elem: building the variant needs Elem complete.
  Value();
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(bool b);
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && sizeof(I) <= 4 &&
             !(std::is_unsigned_v<I> && sizeof(I) == 4))
  Value(I i) : v_(std::in_place_type<int32_t>, i) {}  // i keeps it dependent: built once Elem is complete
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
             (sizeof(I) == 8 || (std::is_unsigned_v<I> && sizeof(I) == 4)))
  Value(I i) : v_(std::in_place_type<int64_t>, i) {}
  Value(double d);
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && std::is_constructible_v<Variant, T &&> &&
             !std::is_arithmetic_v<std::remove_cvref_t<T>> && !std::is_convertible_v<T &&, std::string_view>)
  Value(T&& v) : v_(std::forward<T>(v)) {}

  // The BSON element kind this value encodes as (M and RawDoc: Document;
  // an Extension: the kind of its ToBSON()).
  Kind kind() const;

  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* Get() {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // Same kind and same content (documents: same keys in the same order).
  bool operator==(const Value& other) const;

  // %v: Go-like default forms (documents as [{key value} ...], maps as
  // map[key:value ...]); %#v: a detailed form naming the types.
  void GoFormat(std::string& out, const base::FormatSpec& spec) const;
  static constexpr std::string_view kTypeName = "interface {}";
  // The Go-style name of the held type, e.g. "int64", "bson.D", "bson.Symbol";
  // %T can only see the static type, so messages naming a value's type use this.
  std::string TypeName() const;

 private:
  Variant v_;
};

struct Elem {
  std::string key;
  Value value;
  bool operator==(const Elem&) const = default;
  // %v: {key value}, so a D prints as [{key value} {key2 value2}].
  void GoFormat(std::string& out, const base::FormatSpec& spec) const;
};

inline Value::Value() : v_(Null{}) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(double d) : v_(d) {}

// A compact one-line text that shows every kind apart, for debugging and test
// failures: {"a": 1, "b": NumberLong(2), "c": 2.0, "id": ObjectId("...")}.
std::string DebugString(const Value& v);
std::string DebugString(const D& doc);
// GoogleTest prints values with these.
void PrintTo(const Value& v, std::ostream* os);
void PrintTo(const Elem& e, std::ostream* os);

// First element with the key, or nullptr.
const Value* Lookup(const D& doc, std::string_view key);
Value* Lookup(D& doc, std::string_view key);

}  // namespace bson
