/*
 * Turns documents and maps, with all the values in them, into BSON bytes, and reads them back
 * through ParseRaw. An Encoder walks the value recursively and writes straight into the caller's
 * string. A document's length stands before its content but is known only afterwards, so
 * BeginDocument reserves its place and EndDocument fills it in. The Encoder leaves partial bytes
 * behind when it fails; the append functions that start it cut them off again. The marshal
 * functions append to a fresh string.
 */
#include "platform/bson/codec.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace bson {

namespace {

// The lowest byte goes first whatever the host's own order: 258 is written as 02 01 00 00.
// Shifting the unsigned copy gives negative numbers their two's complement bytes.
void PutInt32(std::string& out, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  char b[4] = {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16), static_cast<char>(u >> 24)};
  out.append(b, 4);
}

void PutInt64(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(u >> (8 * i));
  out.append(b, 8);
}

// Overwrites four bytes that must already be in the string, starting at the given offset.
void PatchInt32(std::string& out, size_t at, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  out[at] = static_cast<char>(u);
  out[at + 1] = static_cast<char>(u >> 8);
  out[at + 2] = static_cast<char>(u >> 16);
  out[at + 3] = static_cast<char>(u >> 24);
}

// BSON lengths are signed 32-bit numbers, so 2147483647 bytes is the most one can describe.
constexpr size_t kMaxLength = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// The depth passed along is the document's level: the outermost is 0, level kMaxNesting is still
// encoded, and one deeper fails before any of its own bytes are written. This bounds the recursion
// between Document, Element and Body.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  base::Error Document(const D& doc, int depth) {
    if (depth > kMaxNesting) return TooDeep();
    size_t start = BeginDocument(out_);
    for (const Elem& e : doc) {
      if (base::Error err = Element(e.key, e.value, depth)) return err;
    }
    return EndDocument(out_, start);
  }

  base::Error Document(const M& doc, int depth) {
    if (depth > kMaxNesting) return TooDeep();
    size_t start = BeginDocument(out_);
    for (const auto& [k, v] : doc) {
      if (base::Error err = Element(k, v, depth)) return err;
    }
    return EndDocument(out_, start);
  }

  base::Error Document(const A& arr, int depth) {
    if (depth > kMaxNesting) return TooDeep();
    size_t start = BeginDocument(out_);
    // BSON stores an array as a document keyed by decimal positions, "0", "1" and so on. to_chars
    // writes no final zero, so the key's length comes from the end pointer it returns.
    char key[16];
    for (size_t i = 0; i < arr.size(); ++i) {
      auto r = std::to_chars(key, key + sizeof key, i);
      if (base::Error err = Element(std::string_view(key, r.ptr - key), arr[i], depth)) return err;
    }
    return EndDocument(out_, start);
  }

  // Copies an already encoded document after checking its frame alone; the elements inside are not
  // looked at.
  base::Error Raw(const RawDoc& doc) {
    const std::string& b = doc.bytes;
    // Five bytes, a length and the closing zero, make the smallest document. The size is tested
    // first so that there are four bytes to load, and a negative stored length becomes a huge
    // size_t that cannot match.
    if (b.size() < 5 || b.size() > kMaxLength || static_cast<size_t>(LoadInt32(b.data())) != b.size() ||
        b.back() != 0) {
      return base::NewError("bson: raw document of " + std::to_string(b.size()) + " bytes is not framed as a document");
    }
    out_ += b;
    return {};
  }

  // The element's value at nesting depth (the enclosing document's level).
  base::Error Element(std::string_view key, const Value& value, int depth) {
    const Value* v = &value;
    // Declared outside the block because v may point to it until the body has been written.
    Value converted;
    if (const auto* ext = v->Get<std::shared_ptr<const Extension>>()) {
      if (!*ext) return base::NewError("bson: null extension value for " + base::Quote(key));
      converted = (*ext)->ToBSON();
      // One conversion must give a plain value; the type byte and the body below are both taken
      // from the converted value.
      if (converted.Is<std::shared_ptr<const Extension>>()) {
        return base::NewError("bson: " + (*ext)->TypeName() + " converts to another extension");
      }
      v = &converted;
    }
    // The name ends at its first zero byte in BSON, so one inside it would make a reader take the
    // rest for the value.
    if (std::memchr(key.data(), 0, key.size())) {
      return base::NewError("bson: element name " + base::Quote(key) + " holds a zero byte");
    }
    out_ += static_cast<char>(v->kind());
    out_ += key;
    out_ += '\0';
    return Body(*v, depth);
  }

 private:
  base::Error Body(const Value& value, int depth) {
    return std::visit(
        [&](const auto& x) -> base::Error {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, double>) {
            // The bits are copied unchanged, which keeps negative zero and the payload of a NaN.
            int64_t bits;
            std::memcpy(&bits, &x, 8);
            PutInt64(out_, bits);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return String(x);
          } else if constexpr (std::is_same_v<T, D> || std::is_same_v<T, M> || std::is_same_v<T, A>) {
            return Document(x, depth + 1);
          } else if constexpr (std::is_same_v<T, RawDoc>) {
            return Raw(x);
          } else if constexpr (std::is_same_v<T, Binary>) {
            // Subtype 0x02 carries a second length inside the first: 3 data bytes give an outer
            // length of 7, the subtype, an inner length of 3, then the data.
            size_t n = x.data.size() + (x.subtype == 0x02 ? 4 : 0);
            if (n > kMaxLength - 5) return TooBig();
            PutInt32(out_, static_cast<int32_t>(n));
            out_ += static_cast<char>(x.subtype);
            if (x.subtype == 0x02) PutInt32(out_, static_cast<int32_t>(x.data.size()));
            out_ += x.data;
          } else if constexpr (std::is_same_v<T, ObjectId>) {
            out_.append(reinterpret_cast<const char*>(x.bytes.data()), 12);
          } else if constexpr (std::is_same_v<T, bool>) {
            out_ += x ? '\1' : '\0';
          } else if constexpr (std::is_same_v<T, DateTime>) {
            PutInt64(out_, x.millis);
          } else if constexpr (std::is_same_v<T, Regex>) {
            if (base::Error err = CString(x.pattern)) return err;
            return CString(x.options);
          } else if constexpr (std::is_same_v<T, DBPointer>) {
            if (base::Error err = String(x.ns)) return err;
            out_.append(reinterpret_cast<const char*>(x.id.bytes.data()), 12);
          } else if constexpr (std::is_same_v<T, JavaScript>) {
            return String(x.code);
          } else if constexpr (std::is_same_v<T, Symbol>) {
            return String(x.value);
          } else if constexpr (std::is_same_v<T, CodeWithScope>) {
            if (depth + 1 > kMaxNesting) return TooDeep();
            // The total covers its own four bytes, the code and the scope. Code "x" without a
            // scope takes 4 + 6 + 5 = 15 bytes.
            size_t start = out_.size();
            PutInt32(out_, 0);
            if (base::Error err = String(x.code)) return err;
            // The format requires a scope document, so a missing one is written as an empty
            // document.
            static const D kEmpty;
            if (base::Error err = Document(x.scope ? *x.scope : kEmpty, depth + 1)) return err;
            if (out_.size() - start > kMaxLength) return TooBig();
            PatchInt32(out_, start, static_cast<int32_t>(out_.size() - start));
          } else if constexpr (std::is_same_v<T, int32_t>) {
            PutInt32(out_, x);
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            PutInt64(out_, static_cast<int64_t>(x.Packed()));
          } else if constexpr (std::is_same_v<T, int64_t>) {
            PutInt64(out_, x);
          } else if constexpr (std::is_same_v<T, Decimal128>) {
            PutInt64(out_, static_cast<int64_t>(x.low));
            PutInt64(out_, static_cast<int64_t>(x.high));
          } else if constexpr (std::is_same_v<T, std::shared_ptr<const Extension>>) {
            return base::NewError("bson: extension value left unconverted");
          }
          // Null, Undefined, MinKey, MaxKey: no bytes.
          return {};
        },
        value.variant());
  }

  // The stored length counts the final zero: "ab" is written with length 3. Zero bytes inside the
  // text are allowed, since readers go by the length.
  base::Error String(std::string_view s) {
    if (s.size() > kMaxLength - 5) return TooBig();
    PutInt32(out_, static_cast<int32_t>(s.size() + 1));
    out_ += s;
    out_ += '\0';
    return {};
  }

  // These texts have no length before them and end at the first zero byte, so one inside would cut
  // them short.
  base::Error CString(std::string_view s) {
    if (std::memchr(s.data(), 0, s.size())) {
      return base::NewError("bson: regular expression " + base::Quote(s) + " holds a zero byte");
    }
    out_ += s;
    out_ += '\0';
    return {};
  }

  static base::Error TooDeep() { return base::NewError("bson: documents nested too deep"); }
  static base::Error TooBig() { return base::NewError("bson: document too large"); }

  std::string& out_;
};

// On failure the string gets its old size back, so a caller that is collecting several documents
// in one buffer keeps the earlier ones intact.
template <class Doc>
base::Error AppendAtomically(std::string& out, const Doc& doc) {
  size_t before = out.size();
  Encoder enc(out);
  base::Error err;
  if constexpr (std::is_same_v<Doc, RawDoc>) err = enc.Raw(doc);
  else err = enc.Document(doc, 0);
  if (err) out.resize(before);
  return err;
}

// Calls AppendDocument, not AppendAtomically, so that a Value goes through the overload that finds
// out which kind of document it holds.
template <class Doc>
std::expected<std::string, base::Error> MarshalDoc(const Doc& doc) {
  std::string out;
  if (base::Error err = AppendDocument(out, doc)) return std::unexpected(std::move(err));
  return out;
}

}  // namespace

// Returns the offset of the reserved length, not a pointer, because the string may move as it
// grows. EndDocument needs this same offset.
size_t BeginDocument(std::string& out) {
  size_t start = out.size();
  PutInt32(out, 0);
  return start;
}

// The length includes itself and the closing zero, so an empty document is 05 00 00 00 00. On
// error the bytes stay in the string and the length stays zero.
base::Error EndDocument(std::string& out, size_t start) {
  out += '\0';
  size_t len = out.size() - start;
  if (len > kMaxLength) return base::NewError("bson: document too large");
  PatchInt32(out, start, static_cast<int32_t>(len));
  return {};
}

base::Error AppendDocument(std::string& out, const D& doc) { return AppendAtomically(out, doc); }
base::Error AppendDocument(std::string& out, const M& doc) { return AppendAtomically(out, doc); }
base::Error AppendDocument(std::string& out, const RawDoc& doc) { return AppendAtomically(out, doc); }

// An extension is converted once; a null one falls through to the error. Arrays are refused at the
// top level, although they are encoded inside a document. The error names the type of the value
// passed in, not of the converted one.
base::Error AppendDocument(std::string& out, const Value& doc) {
  const Value* v = &doc;
  Value converted;
  if (const auto* ext = v->Get<std::shared_ptr<const Extension>>(); ext && *ext) {
    converted = (*ext)->ToBSON();
    v = &converted;
  }
  if (const D* d = v->Get<D>()) return AppendDocument(out, *d);
  if (const M* m = v->Get<M>()) return AppendDocument(out, *m);
  if (const RawDoc* r = v->Get<RawDoc>()) return AppendDocument(out, *r);
  return base::NewError("bson: cannot encode a value of type " + doc.TypeName() + " as a document");
}

// Writes a single element for use between BeginDocument and EndDocument. The enclosing document
// counts as level 0, so a document given as the value is at level 1.
base::Error AppendElement(std::string& out, std::string_view key, const Value& value) {
  size_t before = out.size();
  Encoder enc(out);
  base::Error err = enc.Element(key, value, 0);
  if (err) out.resize(before);
  return err;
}

std::expected<std::string, base::Error> Marshal(const D& doc) { return MarshalDoc(doc); }
std::expected<std::string, base::Error> Marshal(const M& doc) { return MarshalDoc(doc); }
std::expected<std::string, base::Error> Marshal(const Value& doc) { return MarshalDoc(doc); }

// ParseRaw is the only step that can fail; building the document from its view reports no error.
std::expected<D, base::Error> UnmarshalD(std::string_view bytes) {
  auto view = ParseRaw(bytes);
  if (!view) return std::unexpected(view.error());
  return view->ToD();
}

std::expected<M, base::Error> UnmarshalM(std::string_view bytes) {
  auto view = ParseRaw(bytes);
  if (!view) return std::unexpected(view.error());
  return view->ToM();
}

}  // namespace bson
