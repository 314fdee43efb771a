// Zero-copy views of encoded BSON documents.
//
// Validate (or ParseRaw) checks a whole document once, nested documents
// included; after that a RawView iterates and looks up elements without any
// further checks and without allocating: every view points into the caller's
// bytes, which must outlive it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "platform/bson/value.h"

namespace bson {

// Documents nested deeper than this are refused: no server stores them, and the
// decoders recurse once per level.
inline constexpr int kMaxNesting = 200;

// The little-endian integers of the format.
inline int32_t LoadInt32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return static_cast<int32_t>(v);
}
inline int64_t LoadInt64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return static_cast<int64_t>(v);
}
inline double LoadDouble(const char* p) {
  int64_t bits = LoadInt64(p);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// Checks that bytes hold exactly one well-formed document: lengths in range
// and consistent, strings with their length and terminating zero, known
// element types, booleans 0 or 1, nesting within kMaxNesting. Reads nothing
// outside bytes. The error names the fault and its byte offset.
base::Error Validate(std::string_view bytes);

// Validate for a document that wraps others `levels` deep (a command reply
// around a batch of documents): the nesting limit counts from the wrapped
// documents, so the envelope may be up to `levels` deeper than a document.
base::Error ValidateEnvelope(std::string_view bytes, int levels);

// Validate for a document whose documents and arrays at nesting level
// `depth` (1: the values of its own fields) are checked by someone else
// before they are used: each is only checked to fit where it stands (a
// length of at least 5 within the enclosing bytes), which is what walking the
// rest needs. Their views must not be walked before they are validated.
base::Error ValidateOutline(std::string_view bytes, int depth);

// The declared length of the document starting at bytes, or nullopt when
// fewer than 4 bytes are given. Not checked otherwise.
inline std::optional<int32_t> DocumentLength(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  return LoadInt32(bytes.data());
}

class RawView;

struct BinaryView {
  uint8_t subtype = 0;
  std::string_view data;  // for the old subtype 2: without its inner length
};

struct RegexView {
  std::string_view pattern;
  std::string_view options;
};

// One element of a validated document.
class RawElement {
 public:
  RawElement() = default;
  // Parses the element starting at p (its type byte) inside a validated document.
  static RawElement At(const char* p) {
    RawElement e;
    e.begin_ = p;
    const char* k = p + 1;
    while (*k != 0) ++k;  // keys are short: a plain loop beats a library call
    e.key_size_ = static_cast<size_t>(k - p - 1);
    e.value_ = k + 1;
    e.value_size_ = ValueSize(static_cast<uint8_t>(*p), e.value_);
    return e;
  }
  // The size of a validated value of the type starting at v.
  static size_t ValueSize(uint8_t type, const char* v) {
    switch (type) {
      case 0x01:
      case 0x09:
      case 0x11:
      case 0x12: return 8;
      case 0x02:
      case 0x0D:
      case 0x0E: return 4 + static_cast<size_t>(LoadInt32(v));
      case 0x03:
      case 0x04:
      case 0x0F: return static_cast<size_t>(LoadInt32(v));
      case 0x05: return 5 + static_cast<size_t>(LoadInt32(v));
      case 0x07: return 12;
      case 0x08: return 1;
      case 0x0B: {
        size_t a = std::strlen(v) + 1;
        return a + std::strlen(v + a) + 1;
      }
      case 0x0C: return 4 + static_cast<size_t>(LoadInt32(v)) + 12;
      case 0x10: return 4;
      case 0x13: return 16;
      default: return 0;  // undefined, null, min key, max key
    }
  }

  Kind kind() const { return static_cast<Kind>(static_cast<uint8_t>(*begin_)); }
  std::string_view key() const { return {begin_ + 1, key_size_}; }
  // The value's encoded bytes (for a string: the length, text and zero).
  std::string_view value() const { return {value_, value_size_}; }
  // The whole element: type byte, key, value.
  std::string_view bytes() const { return {begin_, static_cast<size_t>(value_ + value_size_ - begin_)}; }

  // Typed access: nullopt when the element is of another kind.
  std::optional<double> AsDouble() const;
  std::optional<std::string_view> AsString() const;  // string only
  std::optional<RawView> AsDocument() const;
  std::optional<RawView> AsArray() const;
  std::optional<BinaryView> AsBinary() const;
  std::optional<ObjectId> AsObjectId() const;
  std::optional<bool> AsBool() const;
  std::optional<DateTime> AsDateTime() const;
  std::optional<RegexView> AsRegex() const;
  std::optional<std::string_view> AsJavaScript() const;  // code without scope
  std::optional<std::string_view> AsSymbol() const;
  std::optional<int32_t> AsInt32() const;
  std::optional<Timestamp> AsTimestamp() const;
  std::optional<int64_t> AsInt64() const;
  std::optional<Decimal128> AsDecimal128() const;
  // Lenient numbers: int32, int64 and double as a double.
  std::optional<double> AsNumber() const;
  // Lenient integers: int32, int64, and a double with an integral value in range.
  std::optional<int64_t> AsInteger() const;

  // The value decoded (documents as D, arrays as A).
  Value ToValue() const;
  // The value decoded with documents as M (also inside arrays).
  Value ToValueM() const;

 private:
  const char* begin_ = nullptr;
  const char* value_ = nullptr;
  size_t key_size_ = 0;
  size_t value_size_ = 0;
};

// A validated document. Arrays are documents too (keys "0", "1", ...).
class RawView {
 public:
  // The empty document.
  RawView();
  // For bytes already validated (or produced by the encoder); no check is made.
  static RawView FromValidated(std::string_view bytes) { return RawView(bytes); }

  std::string_view bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.size() <= 5; }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RawElement;
    using difference_type = std::ptrdiff_t;
    using pointer = const RawElement*;
    using reference = const RawElement&;

    iterator() = default;
    explicit iterator(const char* p) : p_(p) { Load(); }
    const RawElement& operator*() const { return e_; }
    const RawElement* operator->() const { return &e_; }
    iterator& operator++() {
      p_ = e_.bytes().data() + e_.bytes().size();
      Load();
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const iterator& o) const { return p_ == o.p_; }

   private:
    void Load() {
      if (p_ && *p_ != 0) e_ = RawElement::At(p_);
    }
    const char* p_ = nullptr;
    RawElement e_;
  };

  iterator begin() const { return iterator(bytes_.data() + 4); }
  iterator end() const { return iterator(bytes_.data() + bytes_.size() - 1); }

  // The first element with the key.
  std::optional<RawElement> Lookup(std::string_view key) const;

  D ToD() const;
  M ToM() const;
  // The elements' values in order (for arrays).
  A ToA() const;

 private:
  explicit RawView(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes_;
};

// Validates bytes and returns a view of them.
std::expected<RawView, base::Error> ParseRaw(std::string_view bytes);

}  // namespace bson
