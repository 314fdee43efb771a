// The extended JSON reader: Unmarshal fills a target from one text of the
// dialect. The whole text is checked by the scanner first, so a syntax error
// leaves the target untouched; then the same scanner steps through it again
// while values are stored.
//
// Two paths store values, on purpose different:
//  - the typed path fills slots whose C++ type is known (the target, fields
//    of described records, map values, list elements, constructor arguments
//    read into typed slots). A key that names no record field is skipped
//    without being evaluated, and a constructor goes through its `store...`
//    reader, which accepts only a generic slot (bson::Value) as its target.
//  - the generic path builds free values (bson::Value) wherever an object or
//    array lands in a generic slot: objects become bson::M, or bson::D below an
//    ordered-document slot; numbers become int32, int64 or double; the
//    extended types travel boxed (Box). Constructors there go through the
//    `get...` readers.
//
// Typed slots, by C++ type: bson::Value (generic), std::string (text),
// Number (the literal as written), bool, integers, floats, bson::D (ordered
// document; an array fills it from {Name, Value} element records), std::map
// with text keys and bson::M, std::vector<uint8_t> (Base64 text or a list),
// other vectors (lists), std::optional (a reference: null clears it) and
// described records (see encode.h).
//
// Errors: the first recorded error (a value that does not fit its slot) is
// returned once decoding ends, unless an abort (a phase error, a number in a
// text slot, any constructor error) ends it earlier; then that is returned.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "common/json/encode.h"
#include "common/json/scanner.h"
#include "common/json/text.h"
#include "common/json/types.h"
#include "platform/bson/value.h"

namespace common::json {

// "json: cannot unmarshal <Value> into value of type <Type>". Value is what
// was found: "array", "object", "string", "bool", "number" or "number <literal>".
struct UnmarshalTypeError : base::ErrorDetail {
  UnmarshalTypeError(std::string v, std::string t) : Value(std::move(v)), Type(std::move(t)) {}
  std::string Value;
  std::string Type;
  static base::Error Make(std::string value, std::string type);
};

// The target given to Unmarshal is a null pointer.
struct InvalidUnmarshalError : base::ErrorDetail {
  explicit InvalidUnmarshalError(std::string t) : Type(std::move(t)) {}
  std::string Type;
  static base::Error Make(std::string type);
};

// "JSON decoder out of sync - data changing underfoot?": the scanner answered
// a code the decoder cannot be at.
const base::Error& errPhase();

// One element of an ordered document as an array gives it: {Name, Value}.
struct DocElem {
  std::string Name;
  bson::Value Value;
  static constexpr std::string_view kTypeName = "bson.DocElem";
  static constexpr auto JSONFields() {
    return std::tuple{field("Name", &DocElem::Name), field("Value", &DocElem::Value)};
  }
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
inline constexpr bool isSignedSlot = std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>;
template <class T>
inline constexpr bool isUnsignedSlot = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

}  // namespace detail

// The name of a slot type in error texts ("int64", "string", "bson.D",
// "map[string]interface {}", "[]bson.Value", "*bson.D", a record's kTypeName).
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>)
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "float32" : "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bson::Value>) return "interface {}";
  else if constexpr (std::is_same_v<T, bson::D>) return "bson.D";
  else if constexpr (std::is_same_v<T, bson::M>) return "bson.M";
  else if constexpr (requires { T::kTypeName; }) return std::string(T::kTypeName);
  else if constexpr (detail::IsOptional<T>::value) return "*" + typeName<typename T::value_type>();
  else if constexpr (detail::IsTextMap<T>::value) return "map[string]" + typeName<typename T::mapped_type>();
  else if constexpr (detail::IsVector<T>::value) return "[]" + typeName<typename T::value_type>();
  else return "struct";
}

// The kind of a slot in "cannot store %v value into %v type".
template <class T>
std::string kindName() {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) return typeName<T>();
  else if constexpr (std::is_same_v<T, Number>) return "string";
  else if constexpr (std::is_same_v<T, bson::Value>) return "interface";
  else if constexpr (detail::IsOptional<T>::value) return "ptr";
  else if constexpr (detail::IsTextMap<T>::value) return "map";
  else if constexpr (detail::IsVector<T>::value || std::is_same_v<T, bson::D>) return "slice";
  else return "struct";
}

// Containers (objects, arrays, constructor argument lists) nested deeper than
// this end decoding with ErrTooDeep. Each level is a few stack frames; the
// limit keeps a crafted text from overflowing the stack (1 MiB on Windows)
// and lies far above the nesting the database itself accepts.
inline constexpr size_t kMaxNesting = 1000;
// "json: containers nested deeper than 1000 levels".
const base::Error& ErrTooDeep();

// The decoder's state for one Unmarshal call. Public so the constructor
// readers and tests can drive it.
class decodeState {
 public:
  std::string_view data;
  size_t off = 0;  // next byte to feed; data.size() + 1 once the end was fed
  scanner scan;
  scanner nextscan;  // cuts out values that are skipped
  base::Error savedError;
  bool useNumber = false;  // generic numbers become Number

  // The first code other than op; feeds bytes from off (eof at the end).
  int scanWhile(int op);
  // Read one byte too far: the next scanWhile re-delivers op.
  void stepBack(int op) {
    --off;
    scan.undo(op);
  }
  // Ends the whole decode with err.
  [[noreturn]] void error(base::Error err);
  // Records err unless an error is recorded already.
  void saveError(base::Error err) {
    if (!savedError) savedError = std::move(err);
  }
  // The object or array whose opening code scanWhile just delivered, cut
  // out whole; off moves past it and scan stands after it.
  std::string_view next();
  // Skips the value that starts at off (a value with no slot).
  void skipValue();
  // The literal whose first byte just answered opLiteralStart; the code
  // that ends it is stepped back.
  std::string_view readLiteral();

  // Typed path.
  template <class T>
  void value(T& v);
  template <class T>
  void array(T& v);
  template <class T>
  void object(T& v);
  template <class T>
  void literalStore(std::string_view item, T& v);

  // Generic path.
  bson::Value valueInterface(bool ordered);
  bson::A arrayInterface(bool ordered);
  bson::M objectInterface();
  bson::D bsonDInterface();
  bson::Value literalInterface();
  // A generic number: Number while useNumber is set, else int32 when it
  // fits, int64, or double; UnmarshalTypeError("number <text>") otherwise.
  std::expected<bson::Value, base::Error> convertNumber(std::string_view text) const;

  // Extended literals. target is the generic slot, or null when the slot
  // (of kind `kind`) cannot hold a constructor's value. False: not one.
  bool storeExtendedLiteral(std::string_view item, bson::Value* target, std::string_view kind);
  bool getExtendedLiteral(std::string_view item, bson::Value& out);

  // Constructor arguments into typed slots: the count error, if any.
  template <class... S>
  base::Error ctor(std::string_view name, S&... slots);
  // Constructor arguments as free values.
  bson::A ctorInterface();
  static base::Error ctorNumArgsMismatch(std::string_view name, size_t expected, size_t received);
  // The body of a /pattern/options literal, entered once scanWhile has
  // delivered the pattern's first opPattern.
  void regexp(std::string& pattern, std::string& options);

 private:
  // Reads a member key (after its opLiteralStart) and the colon after it.
  std::string readKey();
  void expectCtorStart();
  void storeGeneric(bson::Value* target, std::string_view kind, std::string_view typeName, bson::Value v);
  void storeBinData(bson::Value* target, std::string_view kind);
  void storeDate(bson::Value* target, std::string_view kind);
  void storeISODate(bson::Value* target, std::string_view kind);
  void storeNumberInt(bson::Value* target, std::string_view kind);
  void storeNumberLong(bson::Value* target, std::string_view kind);
  void storeObjectId(bson::Value* target, std::string_view kind);
  void storeRegexp(bson::Value* target, std::string_view kind);
  void storeTimestamp(bson::Value* target, std::string_view kind);
  void storeDBRef(bson::Value* target, std::string_view kind);
  void storeDBPointer(bson::Value* target, std::string_view kind);
  void storeNewLiteral(bson::Value* target, std::string_view kind);
  bson::Value getBinData();
  bson::Value getDate();
  bson::Value getNumberInt();
  bson::Value getNumberLong();
  bson::Value getObjectId();
  bson::Value getRegexp();
  bson::Value getTimestamp();
  bson::Value getDBRef();
  bson::Value getDBPointer();
  bson::Value getNewLiteral();
  bson::A genericArgs(std::string_view name, size_t expected, bool numbers);
};

// The content of a quoted string ('...' or "..."), escapes decoded,
// ill-formed UTF-8 replaced by U+FFFD byte by byte; nullopt when it is not a
// well-formed quoted string.
std::optional<std::string> unquote(std::string_view s);
// A key: an unquoted key comes back as written.
std::optional<std::string> maybeUnquote(std::string_view s);
// The code unit of a \uXXXX escape at the front of s, or -1.
int getu4(std::string_view s);

// Whether a literal item is a number (sign, point, digit, NaN, Infinity).
inline bool isNumberItem(std::string_view item) {
  if (item.empty()) return false;
  char c = item[0];
  if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return true;
  return item.size() >= 2 && ((c == 'N' && item[1] == 'a') || (c == 'I' && item[1] == 'n'));
}

template <class T>
void decodeState::value(T& v) {
  int op = scanWhile(opSpace);
  if (scan.parseState.size() > kMaxNesting) error(ErrTooDeep());
  switch (op) {
    case opArrayStart: array(v); break;
    case opObjectStart: object(v); break;
    case opLiteralStart: literalStore(readLiteral(), v); break;
    default: error(errPhase());
  }
}

template <class T>
void decodeState::array(T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    if (!v) v.emplace();
    array(*v);
  } else if constexpr (std::is_same_v<T, bson::Value>) {
    v = bson::Value(arrayInterface(false));
  } else if constexpr (std::is_same_v<T, bson::D>) {
    std::vector<DocElem> elems;
    elems.reserve(v.size());
    for (auto& e : v) elems.push_back(DocElem{std::move(e.key), std::move(e.value)});
    array(elems);
    v.clear();
    for (auto& e : elems) v.push_back(bson::Elem{std::move(e.Name), std::move(e.Value)});
  } else if constexpr (detail::IsVector<T>::value && !std::is_same_v<T, std::vector<bool>>) {
    size_t i = 0;
    for (;;) {
      int op = scanWhile(opSpace);
      if (op == opArrayEnd) break;
      stepBack(op);
      if (i >= v.size()) v.resize(i + 1);
      value(v[i]);
      ++i;
      op = scanWhile(opSpace);
      if (op == opArrayEnd) break;
      if (op != opElementDone) error(errPhase());
    }
    v.resize(i);
  } else {
    saveError(UnmarshalTypeError::Make("array", typeName<T>()));
    --off;
    next();
  }
}

template <class T>
void decodeState::object(T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    if (!v) v.emplace();
    object(*v);
  } else if constexpr (std::is_same_v<T, bson::Value>) {
    v = bson::Value(objectInterface());
  } else if constexpr (std::is_same_v<T, bson::D>) {
    v = bsonDInterface();
  } else if constexpr (detail::IsTextMap<T>::value || Described<T>) {
    for (;;) {
      int op = scanWhile(opSpace);
      if (op == opObjectEnd) break;
      if (op != opLiteralStart) error(errPhase());
      std::string key = readKey();
      if constexpr (detail::IsTextMap<T>::value) {
        typename T::mapped_type elem{};
        value(elem);
        v.insert_or_assign(std::move(key), std::move(elem));
      } else {
        if (!withField(v, key, [&](auto& member) { value(member); })) skipValue();
      }
      op = scanWhile(opSpace);
      if (op == opObjectEnd) break;
      if (op != opMemberDone) error(errPhase());
    }
  } else {
    saveError(UnmarshalTypeError::Make("object", typeName<T>()));
    --off;
    next();
  }
}

template <class T>
void decodeState::literalStore(std::string_view item, T& v) {
  const bool isNull = item.size() >= 2 && item[0] == 'n' && item[1] == 'u';
  if constexpr (detail::IsOptional<T>::value) {
    if (isNull) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    literalStore(item, *v);
    return;
  } else {
    if (isNull) {
      if constexpr (std::is_same_v<T, bson::Value>) v = bson::Value();
      else if constexpr (detail::IsTextMap<T>::value || detail::IsVector<T>::value || std::is_same_v<T, bson::D>)
        v.clear();
      return;
    }
    const char c = item[0];
    if (c == '"' || c == '\'') {
      auto s = unquote(item);
      if (!s) error(errPhase());
      if constexpr (std::is_same_v<T, std::string>) {
        v = std::move(*s);
      } else if constexpr (std::is_same_v<T, Number>) {
        v.value = std::move(*s);
      } else if constexpr (std::is_same_v<T, bson::Value>) {
        v = bson::Value(std::move(*s));
      } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        auto bytes = DecodeBase64(*s);
        if (!bytes) saveError(bytes.error());
        else v.assign(bytes->begin(), bytes->end());
      } else {
        saveError(UnmarshalTypeError::Make("string", typeName<T>()));
      }
      return;
    }
    if (c == 't' || c == 'f') {
      if constexpr (std::is_same_v<T, bool>) v = c == 't';
      else if constexpr (std::is_same_v<T, bson::Value>) v = bson::Value(c == 't');
      else saveError(UnmarshalTypeError::Make("bool", typeName<T>()));
      return;
    }
    if (isNumberItem(item)) {
      auto bad = [&] { saveError(UnmarshalTypeError::Make("number " + std::string(item), typeName<T>())); };
      if constexpr (detail::isSignedSlot<T>) {
        auto n = Number{std::string(item)}.Int64();
        if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) bad();
        else v = static_cast<T>(*n);
      } else if constexpr (detail::isUnsignedSlot<T>) {
        auto n = Number{std::string(item)}.Uint64();
        if (!n || *n > std::numeric_limits<T>::max()) bad();
        else v = static_cast<T>(*n);
      } else if constexpr (std::is_floating_point_v<T>) {
        auto n = Number{std::string(item)}.Float64();
        if (!n || (sizeof(T) == 4 && std::isfinite(*n) && std::fabs(*n) > std::numeric_limits<float>::max())) bad();
        else v = static_cast<T>(*n);
      } else if constexpr (std::is_same_v<T, bson::Value>) {
        auto n = convertNumber(item);
        if (!n) saveError(n.error());
        else v = std::move(*n);
      } else if constexpr (std::is_same_v<T, Number>) {
        v.value = std::string(item);
      } else {
        error(UnmarshalTypeError::Make("number", typeName<T>()));
      }
      return;
    }
    bson::Value* target = nullptr;
    if constexpr (std::is_same_v<T, bson::Value>) target = &v;
    if (!storeExtendedLiteral(item, target, kindName<T>())) error(errPhase());
  }
}

template <class... S>
base::Error decodeState::ctor(std::string_view name, S&... slots) {
  constexpr size_t n = sizeof...(S);
  std::array<void*, n> ptrs{static_cast<void*>(&slots)...};
  using Fill = void (*)(decodeState&, void*);
  std::array<Fill, n> fills{+[](decodeState& d, void* p) { d.value(*static_cast<S*>(p)); }...};
  size_t count = 0;
  for (;;) {
    int op = scanWhile(opSpace);
    if (op == opCtorEnd) break;
    stepBack(op);
    if (count < n) fills[count](*this, ptrs[count]);
    else valueInterface(false);
    ++count;
    op = scanWhile(opSpace);
    if (op == opCtorEnd) break;
    if (op != opArgDone) error(errPhase());
  }
  return ctorNumArgsMismatch(name, n, count);
}

namespace detail {
base::Error runDecode(decodeState& d, void (*fn)(decodeState&, void*), void* target);
}  // namespace detail

// Fills *target from text. A syntax error is returned before anything is
// stored; a null target gives InvalidUnmarshalError (after the syntax check).
template <class T>
base::Error Unmarshal(std::string_view text, T* target) {
  decodeState d;
  if (base::Error err = checkValid(text, d.scan)) return err;
  if (target == nullptr) return InvalidUnmarshalError::Make("*" + typeName<T>());
  d.data = text;
  return detail::runDecode(d, [](decodeState& st, void* p) { st.value(*static_cast<T*>(p)); }, target);
}

}  // namespace common::json
