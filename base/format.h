// Printf-style formatting with the verbs and default text forms the tools'
// messages are written in (%v %s %d %q %c %x %T %#v %2.1f %%), so message
// texts can be pasted verbatim.
//
// A type joins in with members of its own:
//   void GoFormat(std::string& out, const base::FormatSpec& spec) const;  // every verb
//   std::string String() const;                                           // %v %s %q
//   static constexpr std::string_view kTypeName = "json.ObjectId";        // %T
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

// One verb as the building blocks receive it. -1 marks a width or precision that was not given,
// which keeps an explicit 0, as in %.0f, distinct. The same spec goes down unchanged into the
// elements of lists, maps and optionals.
struct FormatSpec {
  char verb = 'v';
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

// Building blocks, also for types that write their own GoFormat.
void FormatBool(std::string& out, bool v, const FormatSpec& spec);
void FormatInt(std::string& out, int64_t v, const FormatSpec& spec, std::string_view type_name);
// Separate from FormatInt because values beyond the int64_t range, such as 18446744073709551615,
// would turn negative there. Both take the type's name since widening to 64 bits loses it.
void FormatUint(std::string& out, uint64_t v, const FormatSpec& spec, std::string_view type_name);
// bits is the width of the source type. FormatValue widens a float to double and passes 32,
// because the shortest exact text of 0.1f taken as a double is 0.10000000149011612, not 0.1.
void FormatFloat(std::string& out, double v, const FormatSpec& spec, int bits);
void FormatString(std::string& out, std::string_view v, const FormatSpec& spec);
void FormatError(std::string& out, const Error& e, const FormatSpec& spec);
// "%!d(string=hi)": the verb does not apply to the value.
void FormatBadVerb(std::string& out, const FormatSpec& spec, std::string_view type_name, std::string_view value_text);
// Go's %q quoting of a text.
std::string Quote(std::string_view s);
void AppendRune(std::string& out, uint32_t rune);  // UTF-8, U+FFFD for invalid runes
// Shortest text of a double that reads back exactly, as %v writes it.
std::string FormatFloatShortest(double v, int bits = 64);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Matches std::map alone. A std::unordered_map counts as a plain range, and its pair elements then
// stop at the static_assert in FormatValue.
template <class T>
struct IsMapLike : std::false_type {};
template <class K, class V, class C, class A>
struct IsMapLike<std::map<K, V, C, A>> : std::true_type {};

template <class T>
std::string TypeName();

template <class T>
void FormatValue(std::string& out, const T& v, const FormatSpec& spec);

namespace detail {

// Goes by size and signedness, so one C++ type can have two names: long is "int64" where it has 8
// bytes and "int" where it has 4.
template <class T>
std::string_view IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

// Applies the spec to each element, not to the list as a whole: %3d on {1, 2} gives "[  1   2]".
// An empty range gives "[]".
template <class R>
void FormatList(std::string& out, const R& range, const FormatSpec& spec) {
  out += '[';
  bool first = true;
  for (const auto& e : range) {
    if (!first) out += spec.sharp ? ", " : " ";
    first = false;
    FormatValue(out, e, spec);
  }
  out += ']';
}

}  // namespace detail

// Recurses for composed types: std::map<std::string, std::vector<int>> gives "map[string][]int".
// The order of the tests matters: bool and char are integral too, and std::string is also a range,
// so each has to be caught before the wider test.
template <class T>
std::string TypeName() {
  if constexpr (requires { T::kTypeName; }) {
    return std::string(T::kTypeName);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, char>) {
    return "int32";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(detail::IntTypeName<T>());
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Error>) {
    return "*errors.errorString";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsMapLike<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (std::ranges::range<T>) {
    return "[]" + TypeName<std::ranges::range_value_t<T>>();
  } else if constexpr (std::is_enum_v<T>) {
    return TypeName<std::underlying_type_t<T>>();
  } else {
    return "?";
  }
}

// The first branch that fits wins, so a type with both GoFormat and String() uses GoFormat, and a
// std::string is never listed character by character. The choice is made at compile time; only the
// verb is looked at when the program runs.
template <class T>
void FormatValue(std::string& out, const T& v, const FormatSpec& spec) {
  if constexpr (std::is_array_v<T>) {
    // The view is built from a pointer to char and ends at the first NUL: the literal "s" is a
    // char[2] but prints one character.
    FormatString(out, std::string_view(v), spec);
  } else if constexpr (requires { v.GoFormat(out, spec); }) {
    v.GoFormat(out, spec);
  } else if constexpr (std::is_same_v<T, bool>) {
    FormatBool(out, v, spec);
  } else if constexpr (std::is_same_v<T, char>) {
    if (spec.verb == 'c' || spec.verb == 'v' || spec.verb == 's') {
      // The cast keeps bytes from 0x80 up from turning negative where char is signed: 0xE9 is
      // written as U+00E9, two bytes of UTF-8.
      AppendRune(out, static_cast<unsigned char>(v));
    } else {
      FormatInt(out, static_cast<unsigned char>(v), spec, "int32");
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    FormatInt(out, static_cast<int64_t>(v), spec, detail::IntTypeName<T>());
  } else if constexpr (std::is_integral_v<T>) {
    FormatUint(out, static_cast<uint64_t>(v), spec, detail::IntTypeName<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    FormatFloat(out, static_cast<double>(v), spec, sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    FormatString(out, std::string_view(v), spec);
  } else if constexpr (std::is_same_v<T, Error>) {
    FormatError(out, v, spec);
  } else if constexpr (requires { v.String(); }) {
    FormatString(out, v.String(), spec);
  } else if constexpr (IsOptional<T>::value) {
    // An empty optional prints "<nil>" whatever the verb; a full one prints like the value it
    // holds.
    if (v) FormatValue(out, *v, spec);
    else out += "<nil>";
  } else if constexpr (IsMapLike<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, k, spec);
      out += ':';
      FormatValue(out, val, spec);
    }
    out += ']';
  } else if constexpr (std::ranges::range<T>) {
    if constexpr (sizeof(std::ranges::range_value_t<T>) == 1 && std::is_integral_v<std::ranges::range_value_t<T>>) {
      // For these verbs a byte range is one text, for the others a list: the uint8_t values 1 and
      // 171 give "01ab" with %x and "[1 171]" with %v.
      if (spec.verb == 'x' || spec.verb == 'X' || spec.verb == 's' || spec.verb == 'q') {
        std::string bytes(std::ranges::begin(v), std::ranges::end(v));
        FormatString(out, bytes, spec);
        return;
      }
    }
    detail::FormatList(out, v, spec);
  } else if constexpr (std::is_enum_v<T>) {
    FormatValue(out, static_cast<std::underlying_type_t<T>>(v), spec);
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated for a type
    // that nothing above accepts.
    static_assert(sizeof(T) == 0, "base::Sprintf cannot format this type");
  }
}

namespace detail {

// One argument with its type erased. ptr and error borrow the caller's value, so an Arg must not
// outlive the formatting call. error is null unless the argument's static type is Error.
struct Arg {
  const void* ptr;
  void (*format)(std::string& out, const void* ptr, const FormatSpec& spec);
  std::string (*type_name)();
  const Error* error;
};

template <class T>
Arg MakeArg(const T& v) {
  const Error* err = nullptr;
  if constexpr (std::is_same_v<T, Error>) err = &v;
  // The lambda captures nothing and so converts to a plain function pointer; T lives on only in
  // its cast, which must match the type that ptr was taken from.
  return Arg{&v,
             [](std::string& out, const void* p, const FormatSpec& spec) {
               FormatValue(out, *static_cast<const T*>(p), spec);
             },
             &TypeName<T>, err};
}

void FormatImpl(std::string& out, std::string_view format, std::span<const Arg> args);

}  // namespace detail

template <class... A>
void AppendFormat(std::string& out, std::string_view format, const A&... a) {
  std::array<detail::Arg, sizeof...(A)> args{detail::MakeArg(a)...};
  detail::FormatImpl(out, format, args);
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  std::string out;
  AppendFormat(out, format, a...);
  return out;
}

// Formats a message; the first Error among the values becomes the cause, so
// sentinels stay reachable through `Is`.
template <class... A>
Error Errorf(std::string_view format, const A&... a) {
  std::array<detail::Arg, sizeof...(A)> args{detail::MakeArg(a)...};
  std::string text;
  detail::FormatImpl(text, format, args);
  Error cause;
  for (const auto& arg : args) {
    // The pointer tells whether the argument is an Error, the second test whether it holds one. An
    // empty Error is passed over, so a later one that is set can still become the cause. The verb
    // it is printed with plays no part.
    if (arg.error && *arg.error) {
      cause = *arg.error;
      break;
    }
  }
  return Error::New(std::move(text), cause);
}

}  // namespace base
