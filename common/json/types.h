// The extended JSON value types: database values that plain JSON cannot
// express (object ids, dates, 32- and 64-bit integers, timestamps, binary
// payloads, regular expressions, references, JavaScript code and the
// MinKey/MaxKey/undefined markers), plus Number, a numeric literal kept as
// written.
//
// Each is a plain value type with a text form for messages (`String`, or
// GoFormat, so base::Sprintf's %v shows it) and, except ISODate and Number, an
// output form `MarshalJSON` in the $-key notation that the writer embeds.
// Inside the project's dynamic value (bson::Value) they travel boxed as a
// bson::Extension: Box(NumberLong{5}) makes the value, Unbox<NumberLong>(v)
// finds it again. See README.md for why.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "platform/bson/value.h"

namespace common::json {

using MarshalResult = std::expected<std::string, base::Error>;

// An object id as written, normally 24 hexadecimal digits; not validated.
struct ObjectId {
  std::string value;
  static constexpr std::string_view kTypeName = "json.ObjectId";
  std::string String() const;  // ObjectId(<text>)
  MarshalResult MarshalJSON() const;
  bson::Value ToBSON() const;  // the text
  bool operator==(const ObjectId&) const = default;
};

// Milliseconds since 1970-01-01T00:00:00Z.
struct Date {
  int64_t value = 0;
  static constexpr std::string_view kTypeName = "json.Date";
  std::string String() const;
  MarshalResult MarshalJSON() const;
  bson::Value ToBSON() const;  // 64-bit integer
  bool operator==(const Date&) const = default;
};

// A date kept exactly as written; written out as a plain JSON string.
struct ISODate {
  std::string value;
  static constexpr std::string_view kTypeName = "json.ISODate";
  std::string String() const { return value; }
  bson::Value ToBSON() const;  // the text
  bool operator==(const ISODate&) const = default;
};

struct NumberInt {
  int32_t value = 0;
  static constexpr std::string_view kTypeName = "json.NumberInt";
  std::string String() const;
  void GoFormat(std::string& out, const base::FormatSpec& spec) const;
  MarshalResult MarshalJSON() const;  // a bare number
  bson::Value ToBSON() const;         // 32-bit integer
  bool operator==(const NumberInt&) const = default;
};

struct NumberLong {
  int64_t value = 0;
  static constexpr std::string_view kTypeName = "json.NumberLong";
  std::string String() const;
  void GoFormat(std::string& out, const base::FormatSpec& spec) const;
  MarshalResult MarshalJSON() const;
  bson::Value ToBSON() const;  // 64-bit integer
  bool operator==(const NumberLong&) const = default;
};

// A double; output only. Written like a plain float, plus ".0" when integral.
struct NumberFloat {
  double value = 0;
  static constexpr std::string_view kTypeName = "json.NumberFloat";
  // Shortest form that reads back exactly; infinities as +Inf and -Inf.
  std::string String() const;
  MarshalResult MarshalJSON() const;
  bson::Value ToBSON() const;  // double
  // Bitwise, so NaN equals itself and -0 differs from 0.
  bool operator==(const NumberFloat& o) const;
};

struct Timestamp {
  uint32_t Seconds = 0;
  uint32_t Increment = 0;
  static constexpr std::string_view kTypeName = "json.Timestamp";
  std::string String() const;
  MarshalResult MarshalJSON() const;
  bson::Value ToBSON() const;  // document {seconds, increment}
  bool operator==(const Timestamp&) const = default;
};

// A byte payload: Type is its subtype, Base64 the payload in standard Base64.
// Not decoded or validated when read.
struct BinData {
  uint8_t Type = 0;
  std::string Base64;
  static constexpr std::string_view kTypeName = "json.BinData";
  // The decoded bytes as upper-case hex (subtype 2: without its 4-byte length
  // prefix); empty when Base64 does not decode.
  std::string String() const;
  MarshalResult MarshalJSON() const;
  bson::Value ToBSON() const;  // document {type, base64}
  bool operator==(const BinData&) const = default;
};

struct RegExp {
  std::string Pattern;
  std::string Options;
  static constexpr std::string_view kTypeName = "json.RegExp";
  std::string String() const;  // /Pattern/Options
  MarshalResult MarshalJSON() const;
  bson::Value ToBSON() const;  // document {pattern, options}
  bool operator==(const RegExp&) const = default;
};

// A reference to a document; Id is any value (Null: absent), an empty
// Database means none.
struct DBRef {
  std::string Collection;
  bson::Value Id;
  std::string Database;
  static constexpr std::string_view kTypeName = "json.DBRef";
  std::string String() const;
  MarshalResult MarshalJSON() const;  // fails when Id cannot be written
  bson::Value ToBSON() const;         // document {collection, id, database}
  bool operator==(const DBRef&) const = default;
};

struct DBPointer {
  std::string Namespace;
  bson::ObjectId Id;
  static constexpr std::string_view kTypeName = "json.DBPointer";
  std::string String() const;
  MarshalResult MarshalJSON() const;
  bson::Value ToBSON() const;  // document {namespace, id}
  bool operator==(const DBPointer&) const = default;
};

// JavaScript code with an optional scope (Null: no scope); output only.
struct JavaScript {
  std::string Code;
  bson::Value Scope;
  static constexpr std::string_view kTypeName = "json.JavaScript";
  std::string String() const { return Code; }
  MarshalResult MarshalJSON() const;  // fails when Scope cannot be written
  bson::Value ToBSON() const;         // document {code, scope}
  bool operator==(const JavaScript&) const = default;
};

struct MinKey {
  static constexpr std::string_view kTypeName = "json.MinKey";
  std::string String() const { return "$MinKey"; }
  MarshalResult MarshalJSON() const;
  bson::Value ToBSON() const;  // empty document
  bool operator==(const MinKey&) const = default;
};

struct MaxKey {
  static constexpr std::string_view kTypeName = "json.MaxKey";
  std::string String() const { return "$MaxKey"; }
  MarshalResult MarshalJSON() const;
  bson::Value ToBSON() const;  // empty document
  bool operator==(const MaxKey&) const = default;
};

struct Undefined {
  static constexpr std::string_view kTypeName = "json.Undefined";
  std::string String() const { return "{ \"$undefined\": true }"; }
  MarshalResult MarshalJSON() const;
  bson::Value ToBSON() const;  // empty document
  bool operator==(const Undefined&) const = default;
};

// A numeric literal exactly as written (sign, digits, point, exponent,
// hexadecimal prefix). The writer writes the text bare, without any test.
struct Number {
  std::string value;
  static constexpr std::string_view kTypeName = "json.Number";
  std::string String() const { return value; }
  // Decimal or exponent notation; NaN and Infinity as words. Hexadecimal fails.
  std::expected<double, base::Error> Float64() const;
  // Base 16 after a hexadecimal prefix (isHexPrefix), otherwise base 10
  // ("010" is 10); an optional sign first; out of range is an error.
  std::expected<int64_t, base::Error> Int64() const;
  std::expected<int32_t, base::Error> Int32() const;    // Int64's low 32 bits
  std::expected<uint64_t, base::Error> Uint64() const;  // as Int64, but a sign fails
  std::expected<uint32_t, base::Error> Uint32() const;  // Uint64's low 32 bits
  std::expected<uint8_t, base::Error> Uint8() const;    // Uint64's low 8 bits
  bson::Value ToBSON() const;                           // the text
  bool operator==(const Number&) const = default;
};

// "0x..." or "0X..." with at least one more byte, optionally after one sign.
bool isHexPrefix(std::string_view s);

// Dates below this (3000-12-31T23:59:59Z, in milliseconds) are written as UTC
// text; later ones as a $numberLong member.
inline constexpr int64_t kMaxFormattableDate = 32535215999000;
inline bool isFormattable(int64_t millis) { return millis < kMaxFormattableDate; }
// "2014-01-31T12:34:56.789Z": proleptic Gregorian, milliseconds floored, years
// below 0 as "-" and at least four digits. Works for every int64.
std::string FormatUTC(int64_t millis);

// Boxing into the dynamic value.
namespace detail {

template <class T>
concept HasMarshalJSON = requires(const T& v) {
  { v.MarshalJSON() } -> std::same_as<MarshalResult>;
};

}  // namespace detail

// An output form of its own: the writer calls MarshalJSON and embeds the text
// after validating and compacting it. Any bson::Extension may implement it.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual MarshalResult MarshalJSON() const = 0;
};

template <class T>
class Boxed;

namespace detail {

template <class T, bool = HasMarshalJSON<T>>
class BoxedBase : public bson::Extension {
 protected:
  explicit BoxedBase(T v) : value_(std::move(v)) {}
  T value_;
};

template <class T>
class BoxedBase<T, true> : public bson::Extension, public Marshaler {
 public:
  MarshalResult MarshalJSON() const override { return value_.MarshalJSON(); }

 protected:
  explicit BoxedBase(T v) : value_(std::move(v)) {}
  T value_;
};

}  // namespace detail

template <class T>
class Boxed final : public detail::BoxedBase<T> {
 public:
  explicit Boxed(T v) : detail::BoxedBase<T>(std::move(v)) {}
  const T& value() const { return this->value_; }

  bson::Value ToBSON() const override { return this->value_.ToBSON(); }
  std::string TypeName() const override { return std::string(T::kTypeName); }
  void GoFormat(std::string& out, const base::FormatSpec& spec) const override {
    base::FormatValue(out, this->value_, spec);
  }
  bool Equals(const bson::Extension& other) const override {
    auto* o = dynamic_cast<const Boxed*>(&other);
    return o && o->value_ == this->value_;
  }
};

template <class T>
bson::Value Box(T v) {
  return bson::Value(std::shared_ptr<const bson::Extension>(std::make_shared<const Boxed<T>>(std::move(v))));
}

// The value of type T that v holds, or nullptr.
template <class T>
const T* Unbox(const bson::Value& v) {
  auto* ext = v.Get<std::shared_ptr<const bson::Extension>>();
  if (!ext || !*ext) return nullptr;
  auto* b = dynamic_cast<const Boxed<T>*>(ext->get());
  return b ? &b->value() : nullptr;
}

}  // namespace common::json
