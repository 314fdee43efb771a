/*
 * Converts between BSON bytes and the shared value model, and steps over a document's top-level
 * elements without building values. The walk reads a kind byte and a key, asks ValueSize how long
 * the value is, and passes on views into the caller's bytes, which must outlive them. Decoding,
 * encoding and full validation go to the shared codec; a lone value is first wrapped in a
 * document, since the codec is given whole documents. No state is kept between calls.
 */
#include "testserver/bsonio.h"

#include <cstring>

#include "platform/bson/codec.h"
#include "platform/bson/raw.h"

namespace testserver {
namespace {

// Size of an element value starting at p with at most avail bytes, or -1.
int64_t ValueSize(bson::Kind kind, const char* p, size_t avail) {
  // Walk passes an avail that stops before the document's closing zero, so no value can claim that
  // byte.
  auto need = [&](size_t n) -> bool { return n <= avail; };
  switch (kind) {
    case bson::Kind::kDouble:
    case bson::Kind::kDateTime:
    case bson::Kind::kTimestamp:
    case bson::Kind::kInt64: return need(8) ? 8 : -1;
    case bson::Kind::kInt32: return need(4) ? 4 : -1;
    case bson::Kind::kDecimal128: return need(16) ? 16 : -1;
    case bson::Kind::kObjectId: return need(12) ? 12 : -1;
    case bson::Kind::kBool: return need(1) ? 1 : -1;
    case bson::Kind::kUndefined:
    case bson::Kind::kNull:
    case bson::Kind::kMinKey:
    case bson::Kind::kMaxKey: return 0;
    case bson::Kind::kString:
    case bson::Kind::kJavaScript:
    case bson::Kind::kSymbol: {
      if (!need(4)) return -1;
      int32_t n = ReadI32(p);
      // The length counts the text's closing zero, so an empty string has 1, and "hi" has 3 and
      // takes 7 bytes in all. avail - 4 cannot wrap, because need(4) has passed.
      if (n < 1 || static_cast<size_t>(n) > avail - 4 || p[4 + n - 1] != 0) return -1;
      return 4 + static_cast<int64_t>(n);
    }
    case bson::Kind::kDocument:
    case bson::Kind::kArray: {
      if (!need(4)) return -1;
      int32_t n = ReadI32(p);
      // This length includes its own four bytes, so it is returned as it is; 5 is an empty
      // document. Elements inside are not looked at.
      if (n < 5 || static_cast<size_t>(n) > avail || p[n - 1] != 0) return -1;
      return n;
    }
    case bson::Kind::kBinary: {
      if (!need(5)) return -1;
      int32_t n = ReadI32(p);
      // The fifth byte is the subtype, which the length leaves out: n = 0 is valid and gives 5.
      if (n < 0 || static_cast<size_t>(n) > avail - 5) return -1;
      return 5 + static_cast<int64_t>(n);
    }
    case bson::Kind::kRegex: {
      const void* z1 = std::memchr(p, 0, avail);
      if (!z1) return -1;
      // Size of the pattern with its zero; the options follow. Pattern "ab" with options "i" gives
      // a = 3 and 5 in all.
      size_t a = static_cast<const char*>(z1) - p + 1;
      const void* z2 = std::memchr(p + a, 0, avail - a);
      if (!z2) return -1;
      return static_cast<const char*>(z2) - p + 1;
    }
    case bson::Kind::kDBPointer: {
      if (!need(4)) return -1;
      int32_t n = ReadI32(p);
      // A string followed by a 12-byte ID. The order matters: n is known to fit in avail - 4
      // before it is subtracted from it.
      if (n < 1 || static_cast<size_t>(n) > avail - 4 || avail - 4 - n < 12 || p[4 + n - 1] != 0) return -1;
      return 4 + static_cast<int64_t>(n) + 12;
    }
    case bson::Kind::kCodeWithScope: {
      if (!need(4)) return -1;
      int32_t n = ReadI32(p);
      // The smallest value is 4 bytes of total length, 5 of empty string and 5 of empty document.
      // The parts are not checked against each other.
      if (n < 14 || static_cast<size_t>(n) > avail) return -1;
      return n;
    }
  }
  return -1;
}

// The max key (0x7F) and the min key (0xFF) lie outside the run of the other kinds.
bool KnownKind(uint8_t k) { return (k >= 0x01 && k <= 0x13) || k == 0xFF || k == 0x7F; }

// A stop by fn also returns true, so true then says nothing about the elements after it.
bool Walk(std::string_view raw, const std::function<bool(const RawElem&)>& fn) {
  if (raw.size() < 5 || static_cast<size_t>(ReadI32(raw.data())) != raw.size() || raw.back() != 0) return false;
  // For the 5-byte empty document pos and end are both 4, and fn is not called.
  size_t pos = 4, end = raw.size() - 1;
  while (pos < end) {
    uint8_t k = static_cast<uint8_t>(raw[pos++]);
    if (!KnownKind(k)) return false;
    const void* z = std::memchr(raw.data() + pos, 0, end - pos);
    if (!z) return false;
    size_t klen = static_cast<const char*>(z) - (raw.data() + pos);
    std::string_view key = raw.substr(pos, klen);
    pos += klen + 1;
    int64_t n = ValueSize(static_cast<bson::Kind>(k), raw.data() + pos, end - pos);
    if (n < 0) return false;
    RawElem e{static_cast<bson::Kind>(k), key, raw.substr(pos, static_cast<size_t>(n))};
    pos += static_cast<size_t>(n);
    if (!fn(e)) return true;
  }
  return pos == end;
}

}  // namespace

bool WalkRaw(std::string_view raw, const std::function<bool(const RawElem&)>& fn) { return Walk(raw, fn); }

bool ValidRaw(std::string_view raw) { return bson::Validate(raw).ok(); }

std::expected<bson::D, std::string> Decode(std::string_view raw) {
  auto d = bson::UnmarshalD(raw);
  if (!d) return std::unexpected(d.error().Text());
  return std::move(*d);
}

std::expected<bson::Value, std::string> DecodeValue(bson::Kind kind, std::string_view bytes) {
  // A one-element document around the value, decoded by the shared codec.
  std::string doc;
  // Length, kind, the zero of an empty key, the value, closing zero: an int32 gives 4 + 1 + 1 + 4
  // + 1 = 11.
  PutI32(doc, static_cast<int32_t>(4 + 1 + 1 + bytes.size() + 1));
  doc.push_back(static_cast<char>(kind));
  doc.push_back('\0');
  doc.append(bytes);
  doc.push_back('\0');
  auto d = Decode(doc);
  if (!d) return std::unexpected(d.error());
  // Bytes that run on into a second well-formed element decode without error, but to two elements.
  if (d->size() != 1) return std::unexpected("invalid value");
  return std::move(d->front().value);
}

void AppendEncoded(std::string& out, const bson::D& doc) {
  base::IgnoreError(bson::AppendDocument(out, doc),
                    "only documents the server built itself are encoded here; they always encode");
}

std::string Encode(const bson::D& doc) {
  std::string out;
  AppendEncoded(out, doc);
  return out;
}

bson::D ToD(const bson::Value& v) {
  if (auto* d = v.Get<bson::D>()) return *d;
  if (auto* m = v.Get<bson::M>()) {
    bson::D out;
    for (const auto& [k, x] : *m) out.push_back({k, x});
    return out;
  }
  if (auto* r = v.Get<bson::RawDoc>()) {
    auto d = Decode(r->bytes);
    // Bytes that do not decode give an empty document, which the caller cannot tell from a value
    // that is no document.
    return d ? std::move(*d) : bson::D{};
  }
  // The converted value may itself be any of the forms above, hence the recursion.
  if (auto* e = v.Get<std::shared_ptr<const bson::Extension>>()) return ToD((*e)->ToBSON());
  return {};
}

}  // namespace testserver
