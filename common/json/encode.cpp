/*
 * Turns values into JSON text by appending to the one buffer of an encodeState. writeValue is the
 * centre: it looks at the kind held, writes the simple ones directly, and passes database kinds on
 * as the matching constructor type. writeOrdered calls it again for each element, so nesting is
 * plain recursion. The write methods return no errors: fail throws, and runEncode turns the throw
 * back into a base::Error, so they must run beneath it. Text appended before a failure stays in
 * the buffer.
 */
#include "common/json/encode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

#include "common/json/scanner.h"
#include "common/json/text.h"

namespace common::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that the string writer copies unchanged.
constexpr auto kSafeASCII = [] {
  // Bytes from 0x80 up must not index this table; appendString decodes those as UTF-8 first.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Thrown by fail() and caught by runEncode: the write ends at once.
struct EncodeAbort {
  base::Error err;
};

}  // namespace

base::Error UnsupportedTypeError::Make(std::string type) {
  // The text is built first because type is moved into the detail on the next line.
  std::string text = "json: unsupported type: " + type;
  return base::Error::New(std::move(text), {}, std::make_shared<UnsupportedTypeError>(std::move(type)));
}

base::Error MarshalerError::Make(std::string type, base::Error err) {
  std::string text = "json: error calling MarshalJSON for type " + type + ": " + err.Text();
  auto detail = std::make_shared<MarshalerError>(std::move(type), err);
  return base::Error::New(std::move(text), err, std::move(detail));
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafeASCII[b]) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
          // Control bytes, and < > & so the text is safe inside HTML.
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
      }
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // Size 1 marks an invalid byte. A real U+FFFD in the input takes three bytes and is copied as
    // it is.
    if (d.rune == kRuneError && d.size == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out += "\\u202";
      out += kHex[d.rune & 15];
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush();
  out += '"';
}

void appendFloat(std::string& out, double v, int bits) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Infinity" : "-Infinity";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx.
  char sci[64];
  // Narrowing first gives the shortest digits for a float: 0.1f prints as 0.1, not as
  // 0.10000000149011612.
  std::to_chars_result r =
      bits == 32 ? std::to_chars(sci, sci + sizeof sci, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  int nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  int exp = 0;
  // from_chars takes a minus sign but no plus, so the plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  // Plain notation covers exponents -4 to 5: 100000 stays as it is, 1234567 becomes 1.234567e+06
  // and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, a);
    out.append(eb, er.ptr);
  } else if (exp < 0) {
    out += "0.";
    // For 0.0025 the digits are 25 and exp is -3, so two zeros go in front.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  } else if (exp + 1 >= nd) {
    // A whole number gets no point: 1500 has digits 15 and exp 3, so two zeros follow, and 1.0 is
    // written as 1.
    out.append(digits, nd);
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    // For 12.5 the digits are 125 and exp is 1, so the point goes after two digits.
    out.append(digits, exp + 1);
    out += '.';
    out.append(digits + exp + 1, nd - exp - 1);
  }
}

// Does not return, so a caller may go on as if its check had passed, as writeMarshaled does when
// it dereferences text.
void encodeState::fail(base::Error err) { throw EncodeAbort{std::move(err)}; }

// Only EncodeAbort is caught; other exceptions, such as a failed allocation, pass through. arg
// must point to the type that fn expects.
base::Error detail::runEncode(encodeState& e, void (*fn)(encodeState&, const void*), const void* arg) {
  try {
    fn(e, arg);
  } catch (EncodeAbort& a) {
    return std::move(a.err);
  }
  return {};
}

void encodeState::writeInt(int64_t v) {
  // The longest values, such as -9223372036854775808, take 20 characters, so the conversion cannot
  // run out of room.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  buf.append(b, r.ptr);
}

void encodeState::writeUint(uint64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  buf.append(b, r.ptr);
}

void encodeState::writeBase64(std::string_view bytes) {
  buf += '"';
  AppendBase64(buf, bytes);
  buf += '"';
}

// The text a type produces is not copied blindly: compact may refuse it, and that is reported just
// like a failure of MarshalJSON itself.
void encodeState::writeMarshaled(const MarshalResult& text, std::string_view typeName) {
  if (!text) fail(MarshalerError::Make(std::string(typeName), text.error()));
  if (base::Error err = compact(buf, *text, true)) fail(MarshalerError::Make(std::string(typeName), err));
}

void encodeState::writeOrdered(const bson::D& d) {
  buf += '{';
  bool first = true;
  for (const bson::Elem& e : d) {
    if (!first) buf += ',';
    first = false;
    writeString(e.key);
    buf += ':';
    writeValue(e.value);
  }
  buf += '}';
}

void encodeState::writeExtension(const bson::Extension* ext) {
  if (!ext) {
    writeNull();
    return;
  }
  // A type with its own MarshalJSON is taken first; Number and ISODate are tried only without one,
  // and anything else ends the write.
  if (auto* m = dynamic_cast<const Marshaler*>(ext)) {
    writeMarshaled(m->MarshalJSON(), ext->TypeName());
  } else if (auto* n = dynamic_cast<const Boxed<Number>*>(ext)) {
    writeNumber(n->value());
  } else if (auto* d = dynamic_cast<const Boxed<ISODate>*>(ext)) {
    writeString(d->value().value);
  } else {
    fail(UnsupportedTypeError::Make(ext->TypeName()));
  }
}

// Database kinds that have no plain JSON form are written in the $-key form of
// the matching extended JSON type, so they read back as the same value; an
// object id is a string of its 24 hexadecimal digits.
void encodeState::writeValue(const bson::Value& value) {
  std::visit(
      [this](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bson::Null>) {
          writeNull();
        } else if constexpr (std::is_same_v<T, bson::ObjectId>) {
          writeString(EncodeHex(std::string_view(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size())));
        } else if constexpr (std::is_same_v<T, bson::Binary>) {
          write(BinData{v.subtype, EncodeBase64(v.data)});
        } else if constexpr (std::is_same_v<T, bson::Undefined>) {
          write(Undefined{});
        } else if constexpr (std::is_same_v<T, bson::MinKey>) {
          write(MinKey{});
        } else if constexpr (std::is_same_v<T, bson::MaxKey>) {
          write(MaxKey{});
        } else if constexpr (std::is_same_v<T, bson::DateTime>) {
          write(Date{v.millis});
        } else if constexpr (std::is_same_v<T, bson::Regex>) {
          write(RegExp{v.pattern, v.options});
        } else if constexpr (std::is_same_v<T, bson::DBPointer>) {
          write(DBPointer{v.ns, v.id});
        } else if constexpr (std::is_same_v<T, bson::JavaScript>) {
          write(JavaScript{v.code, {}});
        } else if constexpr (std::is_same_v<T, bson::CodeWithScope>) {
          // A missing scope becomes a null Value, so the pointer is never followed when empty.
          write(JavaScript{v.code, v.scope ? bson::Value(*v.scope) : bson::Value()});
        } else if constexpr (std::is_same_v<T, bson::Timestamp>) {
          write(Timestamp{v.t, v.i});
        } else if constexpr (std::is_same_v<T, bson::Symbol>) {
          // A symbol becomes a plain string, so its kind is not kept in the text.
          writeString(v.value);
        } else if constexpr (std::is_same_v<T, bson::Decimal128>) {
          fail(UnsupportedTypeError::Make("bson.Decimal128"));
        } else if constexpr (std::is_same_v<T, bson::RawDoc>) {
          fail(UnsupportedTypeError::Make("bson.Raw"));
        } else {
          // The kinds not named above land here, so each of them needs a matching write overload
          // to compile.
          write(v);
        }
      },
      value.variant());
}

}  // namespace common::json
