// The extended JSON writer: Marshal turns a value into compact JSON text (no
// whitespace, map keys in byte order, record fields in declaration order) and
// writes every value that has an output form of its own (the $-key forms of
// the value types, any Marshaler) through that form after validating and
// compacting it.
//
// What Marshal accepts, decided at compile time: bool, integers, float,
// double, texts, Number (bare), ISODate (a string), the value types,
// bson::Value (every alternative; an Extension through Marshaler),
// std::optional (null when empty), std::vector<uint8_t> (Base64), other
// vectors and bson::A (arrays), std::map with text keys and bson::M (objects
// in key order), bson::D (an object in element order), and described records.
//
// A described record lists its fields once, in declaration order:
//
//   struct Metadata {
//     bson::Value Options;
//     std::vector<bson::Value> Indexes;
//     static constexpr auto JSONFields() {
//       return std::tuple{json::field("options", &Metadata::Options, json::omitEmpty),
//                         json::field("indexes", &Metadata::Indexes)};
//     }
//   };
//
// Nothing is cached and nothing is shared: concurrent Marshal calls are safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "common/json/fold.h"
#include "common/json/scanner.h"  // compact
#include "common/json/types.h"
#include "platform/bson/value.h"

namespace common::json {

// "json: unsupported type: T": a value with no JSON form.
struct UnsupportedTypeError : base::ErrorDetail {
  explicit UnsupportedTypeError(std::string t) : Type(std::move(t)) {}
  std::string Type;
  static base::Error Make(std::string type);
};

// "json: error calling MarshalJSON for type T: <Err>": an output form failed
// or was not one valid value. Err is also the error's cause.
struct MarshalerError : base::ErrorDetail {
  MarshalerError(std::string t, base::Error e) : Type(std::move(t)), Err(std::move(e)) {}
  std::string Type;
  base::Error Err;
  static base::Error Make(std::string type, base::Error err);
};

// A record field: its JSON key, the member, and whether an empty value is
// left out (omitempty).
template <class R, class M>
struct Field {
  std::string_view name;
  M R::* member;
  bool omitEmpty = false;
};

inline constexpr bool omitEmpty = true;

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::* member, bool omit = false) {
  return Field<R, M>{name, member, omit};
}

template <class T>
concept Described = requires { T::JSONFields(); };

// The field list of a described record (a tuple of Field).
template <Described R>
inline constexpr auto fieldsOf = R::JSONFields();

// Finds the field of r that an object key names and calls fn with a
// reference to its member: the first field whose name equals the key byte for
// byte, else the first, in list order, whose fold function accepts the key.
// Returns false (fn not called) when no field matches.
template <Described R, class Fn>
bool withField(R& r, std::string_view key, Fn&& fn) {
  constexpr auto& fields = fieldsOf<std::remove_const_t<R>>;
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  if constexpr (n == 0) return false;
  else
    return [&]<size_t... I>(std::index_sequence<I...>) {
      static constexpr std::string_view names[] = {std::get<I>(fields).name...};
      static constexpr FoldFunc folds[] = {foldFunc(std::get<I>(fields).name)...};
      size_t found = n;
      for (size_t i = 0; i < n && found == n; ++i) {
        if (names[i] == key) found = i;
      }
      for (size_t i = 0; i < n && found == n; ++i) {
        if (folds[i](names[i], key)) found = i;
      }
      if (found == n) return false;
      ((I == found ? (fn(r.*(std::get<I>(fields).member)), 0) : 0), ...);
      return true;
    }(std::make_index_sequence<n>{});
}

// Appends s as one JSON string: quotes and backslashes escaped, \n and \r,
// other control bytes and "<", ">", "&" as \u00xx, each byte that does not
// start well-formed UTF-8 as \ufffd, U+2028 and U+2029 escaped.
void appendString(std::string& out, std::string_view s);

// Appends a float by the writer's rule: the shortest digits that read back at
// the given precision (32 or 64 bits), plain when the leading digit's decimal
// exponent is -4 to 5, else d[.ddd]e±XX; +Infinity, -Infinity, NaN.
void appendFloat(std::string& out, double v, int bits);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace detail

// Whether a value counts as empty for omitempty: false, 0, a float equal to
// 0, an empty text, list or map, an absent optional, a Null bson::Value. A
// record is never empty.
template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, bson::Value>) {
    return v.template Is<bson::Null>();
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, ObjectId> || std::is_same_v<T, ISODate> || std::is_same_v<T, Number> ||
                       std::is_same_v<T, Date> || std::is_same_v<T, NumberInt> || std::is_same_v<T, NumberLong> ||
                       std::is_same_v<T, NumberFloat>) {
    return isEmptyValue(v.value);
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// The writer's state for one Marshal call.
class encodeState {
 public:
  std::string buf;

  template <class T>
  void write(const T& v);

  void writeNull() { buf += "null"; }
  void writeBool(bool b) { buf += b ? "true" : "false"; }
  void writeInt(int64_t v);
  void writeUint(uint64_t v);
  void writeFloat(double v, int bits) { appendFloat(buf, v, bits); }
  void writeString(std::string_view s) { appendString(buf, s); }
  void writeBase64(std::string_view bytes);
  void writeNumber(const Number& n) { buf += n.value.empty() ? std::string_view("0") : n.value; }
  void writeValue(const bson::Value& v);
  void writeExtension(const bson::Extension* ext);
  void writeOrdered(const bson::D& d);
  // The marshaler routine: validates and compacts text into buf, or ends the
  // write with MarshalerError.
  void writeMarshaled(const MarshalResult& text, std::string_view typeName);
  // Ends the whole write with err.
  [[noreturn]] void fail(base::Error err);

 private:
  template <class R, class M>
  void writeField(const R& r, const Field<R, M>& f, bool& first) {
    const M& v = r.*(f.member);
    if (f.omitEmpty && isEmptyValue(v)) return;
    if (!first) buf += ',';
    first = false;
    writeString(f.name);
    buf += ':';
    write(v);
  }
};

template <class T>
void encodeState::write(const T& v) {
  if constexpr (std::is_same_v<T, Number>) {
    writeNumber(v);
  } else if constexpr (std::is_same_v<T, ISODate>) {
    writeString(v.value);
  } else if constexpr (detail::HasMarshalJSON<T>) {
    writeMarshaled(v.MarshalJSON(), T::kTypeName);
  } else if constexpr (std::is_same_v<T, bool>) {
    writeBool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    writeInt(v);
  } else if constexpr (std::is_integral_v<T>) {
    writeUint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    writeFloat(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    writeString(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bson::Value>) {
    writeValue(v);
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const bson::Extension>>) {
    writeExtension(v.get());
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) write(*v);
    else writeNull();
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    writeBase64(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<T, bson::D>) {
    writeOrdered(v);
  } else if constexpr (detail::IsTextMap<T>::value) {
    buf += '{';
    bool first = true;
    for (const auto& [key, val] : v) {  // std::string orders by unsigned bytes
      if (!first) buf += ',';
      first = false;
      writeString(key);
      buf += ':';
      write(val);
    }
    buf += '}';
  } else if constexpr (Described<T>) {
    buf += '{';
    bool first = true;
    std::apply([&](const auto&... f) { (writeField(v, f, first), ...); }, fieldsOf<T>);
    buf += '}';
  } else if constexpr (std::ranges::range<T>) {
    buf += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) buf += ',';
      first = false;
      write(e);
    }
    buf += ']';
  } else {
    static_assert(sizeof(T) == 0, "json::Marshal cannot write this type");
  }
}

namespace detail {
// Runs fn(state, arg) and returns the error that ended the write, if any.
base::Error runEncode(encodeState& e, void (*fn)(encodeState&, const void*), const void* arg);
}  // namespace detail

// The JSON text of v, or the error that ended the write (and no text).
template <class T>
std::expected<std::string, base::Error> Marshal(const T& v) {
  encodeState e;
  base::Error err =
      detail::runEncode(e, [](encodeState& st, const void* p) { st.write(*static_cast<const T*>(p)); }, &v);
  if (err) return std::unexpected(std::move(err));
  return std::move(e.buf);
}

}  // namespace common::json
