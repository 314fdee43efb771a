/*
 * Checks BSON bytes and then reads them, either in place or as copied values. Validator walks a
 * document once, testing each length and terminator against the bytes around it, and keeps the
 * first fault for its error text. The decoding functions, the accessors of RawElement and
 * RawView::Lookup make no bounds checks of their own; they rely on that walk having succeeded
 * first, which ParseRaw arranges. Decoding recurses from documents and arrays through DecodeValue,
 * with one flag choosing D or M for nested documents. Views and string views point into the
 * caller's bytes, which have to outlive them.
 */
#include "platform/bson/raw.h"

#include <cmath>
#include <memory>

namespace bson {

namespace {

// Walks a document checking every byte it relies on against the end of the
// enclosing buffer; stops at the first fault.
class Validator {
 public:
  // max_nesting: the deepest level allowed; outline_depth: the level whose
  // documents are only checked to fit where they stand (-1: none).
  Validator(const char* origin, int max_nesting, int outline_depth)
      : origin_(origin), max_nesting_(max_nesting), outline_depth_(outline_depth) {}

  // p: the document's length field; avail: bytes available from p.
  bool Document(const char* p, size_t avail, int depth) {
    // Comes first because the next lines read the length and the last byte; Fits makes sure that
    // both lie inside avail.
    if (!Fits(p, avail)) return false;
    const int32_t len = LoadInt32(p);
    const char* end = p + len - 1;  // the terminating zero
    if (*end != 0) return Fail(end, "document does not end with a zero byte");
    // The top document is depth 0, so max_nesting_ levels below it are allowed. The test also
    // bounds the recursion, since Document calls itself for nested values.
    if (depth > max_nesting_) return Fail(p, "documents nested too deep");
    const char* q = p + 4;
    while (q < end) {
      const char* elem = q;
      const auto type = static_cast<uint8_t>(*q++);
      while (q < end && *q != 0) ++q;
      // Reaching end means the only zero found is the document's own terminator, which must not
      // serve as the end of a name.
      if (q == end) return Fail(elem, "element name without its terminating zero");
      ++q;
      // Bytes left for the value, without the document's terminating zero.
      const size_t remaining = static_cast<size_t>(end - q);
      size_t fixed;
      switch (type) {
        case 0x01:  // double
        case 0x09:  // date-time
        case 0x11:  // timestamp
        case 0x12:  // int64
          fixed = 8;
          break;
        case 0x06:  // undefined
        case 0x0A:  // null
        case 0x7F:  // max key
        case 0xFF:  // min key
          fixed = 0;
          break;
        case 0x07:  // object id
          fixed = 12;
          break;
        case 0x10:  // int32
          fixed = 4;
          break;
        case 0x13:  // decimal128
          fixed = 16;
          break;
        case 0x08:  // bool
          // Tested here and not left to the common check after the switch, because the next line
          // already reads the byte.
          if (remaining < 1) return Fail(elem, "value overruns the document");
          if (static_cast<uint8_t>(*q) > 1) return Fail(q, "bool value other than 0 or 1");
          fixed = 1;
          break;
        case 0x02:  // string
        case 0x0D:  // JavaScript code
        case 0x0E:  // symbol
          if (!String(q, remaining)) return false;
          // The length counts the string's zero, so 4 + length lands on the next element.
          q += 4 + static_cast<size_t>(LoadInt32(q));
          continue;
        case 0x03:  // document
        case 0x04:  // array
          // At the outline level only the length is checked and the document is stepped over
          // unread. Arrays at that level are treated the same; scopes of code are still walked in
          // full. With -1 this never matches, as depth starts at 0.
          if (depth + 1 == outline_depth_) {
            if (!Fits(q, remaining)) return false;
          } else if (!Document(q, remaining, depth + 1)) {
            return false;
          }
          // A document's length includes its own four bytes and its zero, so nothing is added.
          q += static_cast<size_t>(LoadInt32(q));
          continue;
        case 0x05: {  // binary
          if (remaining < 5) return Fail(elem, "value overruns the document");
          const int32_t n = LoadInt32(q);
          // The negative test goes before the cast, which would turn -1 into a huge number.
          // remaining - 5 cannot wrap, as fewer than 5 bytes were refused above.
          if (n < 0 || static_cast<uint32_t>(n) > remaining - 5) {
            return Fail(q, "binary length " + std::to_string(n) + " out of range");
          }
          // Old binary repeats its length inside the data: an outer 6 needs an inner 2. Testing n
          // < 4 first keeps the inner read within the value.
          if (q[4] == 0x02 && (n < 4 || LoadInt32(q + 5) != n - 4)) {
            return Fail(q, "old binary subtype with a wrong inner length");
          }
          q += 5 + static_cast<size_t>(n);
          continue;
        }
        case 0x0B: {  // regular expression: two C strings
          for (int i = 0; i < 2; ++i) {
            const char* s = q;
            while (q < end && *q != 0) ++q;
            if (q == end) return Fail(s, "regular expression without its terminating zero");
            ++q;
          }
          continue;
        }
        case 0x0C:  // database pointer: string and object id
          if (!String(q, remaining)) return false;
          // String has shown that 4 + length is at most remaining, so the subtraction cannot wrap.
          // What is left must hold the 12 bytes of the id.
          if (remaining - 4 - static_cast<size_t>(LoadInt32(q)) < 12) {
            return Fail(elem, "value overruns the document");
          }
          q += 4 + static_cast<size_t>(LoadInt32(q)) + 12;
          continue;
        case 0x0F: {  // code with scope: total length, string, document
          if (remaining < 4) return Fail(elem, "value overruns the document");
          const int32_t total = LoadInt32(q);
          // The smallest value is 14 bytes: 4 for this length, 5 for an empty string and 5 for an
          // empty document.
          if (total < 14 || static_cast<uint32_t>(total) > remaining) {
            return Fail(q, "code with scope length " + std::to_string(total) + " out of range");
          }
          const size_t t = static_cast<size_t>(total);
          if (!String(q + 4, t - 4)) return false;
          const size_t code = 4 + static_cast<size_t>(LoadInt32(q + 4));
          // The scope counts as one level deeper. It gets only what the code string left of the
          // total, so it cannot run into the next element.
          if (!Document(q + 4 + code, t - 4 - code, depth + 1)) return false;
          // The parts have to fill the total exactly: with the code "c" and an empty scope that is
          // 4 + 6 + 5 = 15, and a total of 16 is refused.
          if (4 + code + static_cast<size_t>(LoadInt32(q + 4 + code)) != t) {
            return Fail(q, "code with scope length does not match its parts");
          }
          q += t;
          continue;
        }
        default: return Fail(elem, "unknown element type 0x" + Hex(type));
      }
      // The common check for values of fixed size; the other cases have checked theirs and
      // continued the loop.
      if (remaining < fixed) return Fail(elem, "value overruns the document");
      q += fixed;
    }
    return true;
  }

  // Meaningful only after Document has returned false, since at_ is null until then. The offset
  // counts from origin_, the start of the outermost document.
  base::Error Error() const {
    return base::NewError("invalid BSON: " + message_ + " at offset " + std::to_string(at_ - origin_));
  }

 private:
  // A length-prefixed string with its terminating zero, inside avail bytes.
  bool String(const char* p, size_t avail) {
    if (avail < 4) return Fail(p, "value overruns the document");
    const int32_t n = LoadInt32(p);
    // At least 1, as the length counts the terminating zero: "" has 1 and "ab" has 3.
    if (n < 1 || static_cast<uint32_t>(n) > avail - 4) {
      return Fail(p, "string length " + std::to_string(n) + " out of range");
    }
    if (p[4 + n - 1] != 0) return Fail(p, "string does not end with a zero byte");
    return true;
  }

  // A document left to another check: its length is at least 5 and within
  // avail, so that what encloses it can be walked.
  bool Fits(const char* p, size_t avail) {
    // Four bytes must be there before the length is read, and the length must be known to be
    // positive before it is cast to unsigned below.
    if (avail < 5) return Fail(p, "document shorter than 5 bytes");
    const int32_t len = LoadInt32(p);
    if (len < 5) return Fail(p, "document length " + std::to_string(len) + " below 5");
    if (static_cast<uint32_t>(len) > avail) {
      return Fail(
          p, "document length " + std::to_string(len) + " overruns the " + std::to_string(avail) + " bytes available");
    }
    return true;
  }

  static std::string Hex(uint8_t b) {
    const char* digits = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
  }

  // Returns false so that a check can record its fault and leave in one statement. Callers pass
  // the false on at once, which keeps the first fault from being overwritten.
  [[gnu::cold]] bool Fail(const char* at, std::string message) {
    at_ = at;
    message_ = std::move(message);
    return false;
  }

  const char* origin_;
  const int max_nesting_;
  const int outline_depth_;
  const char* at_ = nullptr;
  std::string message_;
};

// The text of a validated length-prefixed string, without its zero.
std::string_view StringAt(const char* p) { return {p + 4, static_cast<size_t>(LoadInt32(p)) - 1}; }

ObjectId ObjectIdAt(const char* p) {
  ObjectId id;
  std::memcpy(id.bytes.data(), p, 12);
  return id;
}

// Declared ahead because the container decoders and DecodeValue call each other.
Value DecodeValue(const RawElement& e, bool maps);

D DecodeD(RawView v) {
  D out;
  for (const RawElement& e : v) out.push_back(Elem{std::string(e.key()), DecodeValue(e, false)});
  return out;
}

M DecodeM(RawView v) {
  M out;
  // A later element of the same name overwrites the earlier one, so the last duplicate stays.
  for (const RawElement& e : v) out.insert_or_assign(std::string(e.key()), DecodeValue(e, true));
  return out;
}

// Element names are dropped and the stored order alone gives the positions. The flag is handed on
// so that documents inside arrays follow the caller's choice of D or M.
A DecodeA(RawView v, bool maps) {
  A out;
  for (const RawElement& e : v) out.push_back(DecodeValue(e, maps));
  return out;
}

// Reads at offsets taken from the value's own lengths without checking them, so e must come from
// validated bytes. maps selects M instead of D for nested documents at every depth, except in a
// code scope.
Value DecodeValue(const RawElement& e, bool maps) {
  const char* v = e.value().data();
  switch (e.kind()) {
    case Kind::kDouble: return LoadDouble(v);
    case Kind::kString: return std::string(StringAt(v));
    case Kind::kDocument: {
      RawView doc = RawView::FromValidated(e.value());
      if (maps) return DecodeM(doc);
      return DecodeD(doc);
    }
    case Kind::kArray: return DecodeA(RawView::FromValidated(e.value()), maps);
    case Kind::kBinary: {
      // Dereferenced without a test because the kind has just been matched. AsBinary also removes
      // the inner length of old binary.
      BinaryView b = *e.AsBinary();
      return Binary{b.subtype, std::string(b.data)};
    }
    case Kind::kUndefined: return Undefined{};
    case Kind::kObjectId: return ObjectIdAt(v);
    case Kind::kBool: return *v != 0;
    case Kind::kDateTime: return DateTime{LoadInt64(v)};
    case Kind::kNull: return Null{};
    case Kind::kRegex: {
      RegexView r = *e.AsRegex();
      return Regex{std::string(r.pattern), std::string(r.options)};
    }
    case Kind::kDBPointer: {
      std::string_view ns = StringAt(v);
      // The id follows the length field, the text and its zero: for a name of 7 characters it
      // starts at v + 12.
      return DBPointer{std::string(ns), ObjectIdAt(v + 4 + ns.size() + 1)};
    }
    case Kind::kJavaScript: return JavaScript{std::string(StringAt(v))};
    case Kind::kSymbol: return Symbol{std::string(StringAt(v))};
    case Kind::kCodeWithScope: {
      std::string_view code = StringAt(v + 4);
      // Skips the total length, the string's length, the code and its zero; with the code "c" the
      // scope starts at v + 10.
      const char* scope = v + 4 + 4 + code.size() + 1;
      RawView sv = RawView::FromValidated({scope, static_cast<size_t>(LoadInt32(scope))});
      // The scope becomes a D even when maps is set, as CodeWithScope holds a D.
      return CodeWithScope{std::string(code), std::make_shared<const D>(DecodeD(sv))};
    }
    case Kind::kInt32: return LoadInt32(v);
    case Kind::kTimestamp: return Timestamp::FromPacked(static_cast<uint64_t>(LoadInt64(v)));
    case Kind::kInt64: return LoadInt64(v);
    case Kind::kDecimal128:
      return Decimal128{static_cast<uint64_t>(LoadInt64(v)), static_cast<uint64_t>(LoadInt64(v + 8))};
    case Kind::kMinKey: return MinKey{};
    case Kind::kMaxKey: return MaxKey{};
  }
  // Validated bytes do not get here: the validator refuses type bytes that have no case above.
  return Null{};
}

}  // namespace

namespace {

base::Error Check(std::string_view bytes, int max_nesting, int outline_depth) {
  Validator v(bytes.data(), max_nesting, outline_depth);
  if (!v.Document(bytes.data(), bytes.size(), 0)) return v.Error();
  auto len = static_cast<size_t>(LoadInt32(bytes.data()));
  // Document accepts a length smaller than the bytes available, which nested documents need, so
  // bytes left over at the top are caught here.
  if (len != bytes.size()) {
    return base::NewError("invalid BSON: " + std::to_string(bytes.size() - len) + " bytes after the document");
  }
  return {};
}

}  // namespace

base::Error Validate(std::string_view bytes) { return Check(bytes, kMaxNesting, -1); }

// Raises the limit by the levels of wrapping, so a document wrapped three deep may itself nest as
// far as it could alone.
base::Error ValidateEnvelope(std::string_view bytes, int levels) { return Check(bytes, kMaxNesting + levels, -1); }

// Documents at the given level have only their length checked, so each needs a full check before
// its contents are read.
base::Error ValidateOutline(std::string_view bytes, int depth) { return Check(bytes, kMaxNesting, depth); }

std::expected<RawView, base::Error> ParseRaw(std::string_view bytes) {
  if (base::Error err = Validate(bytes)) return std::unexpected(std::move(err));
  return RawView::FromValidated(bytes);
}

std::optional<double> RawElement::AsDouble() const {
  if (kind() != Kind::kDouble) return std::nullopt;
  return LoadDouble(value_);
}

std::optional<std::string_view> RawElement::AsString() const {
  if (kind() != Kind::kString) return std::nullopt;
  return StringAt(value_);
}

std::optional<RawView> RawElement::AsDocument() const {
  if (kind() != Kind::kDocument) return std::nullopt;
  return RawView::FromValidated(value());
}

std::optional<RawView> RawElement::AsArray() const {
  if (kind() != Kind::kArray) return std::nullopt;
  return RawView::FromValidated(value());
}

std::optional<BinaryView> RawElement::AsBinary() const {
  if (kind() != Kind::kBinary) return std::nullopt;
  BinaryView b;
  b.subtype = static_cast<uint8_t>(value_[4]);
  b.data = std::string_view(value_ + 5, value_size_ - 5);
  // The validator has made sure that old binary holds at least these four bytes.
  if (b.subtype == 0x02) b.data.remove_prefix(4);
  return b;
}

std::optional<ObjectId> RawElement::AsObjectId() const {
  if (kind() != Kind::kObjectId) return std::nullopt;
  return ObjectIdAt(value_);
}

std::optional<bool> RawElement::AsBool() const {
  if (kind() != Kind::kBool) return std::nullopt;
  return *value_ != 0;
}

std::optional<DateTime> RawElement::AsDateTime() const {
  if (kind() != Kind::kDateTime) return std::nullopt;
  return DateTime{LoadInt64(value_)};
}

std::optional<RegexView> RawElement::AsRegex() const {
  if (kind() != Kind::kRegex) return std::nullopt;
  RegexView r;
  // Takes the text up to its first zero; the options start right after it. Validation guarantees
  // both zeros.
  r.pattern = std::string_view(value_);
  r.options = std::string_view(value_ + r.pattern.size() + 1);
  return r;
}

std::optional<std::string_view> RawElement::AsJavaScript() const {
  if (kind() != Kind::kJavaScript) return std::nullopt;
  return StringAt(value_);
}

std::optional<std::string_view> RawElement::AsSymbol() const {
  if (kind() != Kind::kSymbol) return std::nullopt;
  return StringAt(value_);
}

std::optional<int32_t> RawElement::AsInt32() const {
  if (kind() != Kind::kInt32) return std::nullopt;
  return LoadInt32(value_);
}

std::optional<Timestamp> RawElement::AsTimestamp() const {
  if (kind() != Kind::kTimestamp) return std::nullopt;
  return Timestamp::FromPacked(static_cast<uint64_t>(LoadInt64(value_)));
}

std::optional<int64_t> RawElement::AsInt64() const {
  if (kind() != Kind::kInt64) return std::nullopt;
  return LoadInt64(value_);
}

std::optional<Decimal128> RawElement::AsDecimal128() const {
  if (kind() != Kind::kDecimal128) return std::nullopt;
  return Decimal128{static_cast<uint64_t>(LoadInt64(value_)), static_cast<uint64_t>(LoadInt64(value_ + 8))};
}

std::optional<double> RawElement::AsNumber() const {
  switch (kind()) {
    case Kind::kDouble: return LoadDouble(value_);
    case Kind::kInt32: return LoadInt32(value_);
    // Integers beyond 2^53 in size may be rounded, as a double cannot hold all of them.
    case Kind::kInt64: return static_cast<double>(LoadInt64(value_));
    default: return std::nullopt;
  }
}

std::optional<int64_t> RawElement::AsInteger() const {
  switch (kind()) {
    case Kind::kInt32: return LoadInt32(value_);
    case Kind::kInt64: return LoadInt64(value_);
    case Kind::kDouble: {
      // NaN is refused because it is unequal to its own truncation; infinities pass that
      // comparison and are refused by the range.
      double d = LoadDouble(value_);
      // 2^63 itself is out of range; every double below it converts exactly.
      if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<int64_t>(d);
    }
    default: return std::nullopt;
  }
}

Value RawElement::ToValue() const { return DecodeValue(*this, false); }
Value RawElement::ToValueM() const { return DecodeValue(*this, true); }

RawView::RawView() {
  // Static, so the bytes outlive each view that points at them: a length of 5 and the terminating
  // zero, which is a whole document with no elements.
  static constexpr char kEmpty[5] = {5, 0, 0, 0, 0};
  bytes_ = std::string_view(kEmpty, 5);
}

std::optional<RawElement> RawView::Lookup(std::string_view key) const {
  const char* p = bytes_.data() + 4;
  const char* const end = bytes_.data() + bytes_.size() - 1;
  while (p < end) {
    // Compare the name while finding its end; a validated name always ends
    // with a zero inside the document.
    const char* k = p + 1;
    size_t i = 0;
    while (i < key.size() && k[i] == key[i] && k[i] != 0) ++i;
    // Both halves matter: the key "a" must not match the name "ab", nor the key "ab" the name "a".
    // A key holding a zero byte matches nothing, as the comparison stops at the name's zero.
    const bool match = i == key.size() && k[i] == 0;
    while (k[i] != 0) ++i;
    const char* value = k + i + 1;
    // Returns at once, so the first of several equal names is found.
    if (match) return RawElement::At(p);
    // The type byte and the value's own length fields give the step to the next element.
    p = value + RawElement::ValueSize(static_cast<uint8_t>(*p), value);
  }
  return std::nullopt;
}

D RawView::ToD() const { return DecodeD(*this); }
M RawView::ToM() const { return DecodeM(*this); }
A RawView::ToA() const { return DecodeA(*this, false); }

}  // namespace bson
