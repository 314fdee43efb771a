// The metadata round trip: collection options and index definitions as a
// server lists them (the input: BSON documents back to back, the options
// first), written as the dump's metadata text and read by the restore's
// reader, come back as the same values; or the dump refuses them.
//
// Left out: names starting with "$" (in extended JSON a document such as
// {"$date": ...} is a value of another type, so such names cannot travel in a
// metadata text as they are), and names or texts that are not UTF-8 (the text
// is JSON; a server holds no such name or string), and dates before the year
// 1 (the dump writes every date before the year 3000 as a UTC text, and the
// restore's date layouts have four-digit years: it refuses such a text), and
// regular expressions with options other than g, i, m and s (the restore
// refuses them by design), and DB pointers (the dump writes one in the form
// of a DBRef document, which is what the restore reads back).
//
// Let through but expected back changed: a Decimal128 whose bits say more
// than its text (the text names a value, never an encoding). A NaN comes back
// as the plain NaN, whatever its sign, payload or signalling bit ("NaN" is
// all the dialect has for one); an infinity without the bits an infinity
// leaves unused; a coefficient beyond 34 digits (which stands for zero) as
// the zero of its sign and exponent. Any other change stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/bson/raw.h"
#include "zarvodump/metadata.h"
#include "zarvorestore/metadata.h"

namespace {

bool Utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// 0001-01-01T00:00:00Z in milliseconds since the epoch.
constexpr int64_t kYearOne = -62135596800000;

bool OutsideTheTrip(const bson::Value& v);

bool OutsideTheTrip(const bson::D& d) {
  for (const auto& e : d) {
    if (e.key.starts_with('$') || !Utf8(e.key) || OutsideTheTrip(e.value)) return true;
  }
  return false;
}

bool OutsideTheTrip(const bson::Value& v) {
  if (const auto* d = v.Get<bson::D>()) return OutsideTheTrip(*d);
  if (const auto* a = v.Get<bson::A>()) {
    for (const auto& x : *a) {
      if (OutsideTheTrip(x)) return true;
    }
  }
  if (const auto* t = v.Get<bson::DateTime>()) return t->millis < kYearOne;
  if (const auto* s = v.Get<std::string>()) return !Utf8(*s);
  if (const auto* r = v.Get<bson::Regex>()) {
    return !Utf8(r->pattern) || r->options.find_first_not_of("gims") != std::string::npos;
  }
  if (const auto* j = v.Get<bson::JavaScript>()) return !Utf8(j->code);
  if (const auto* y = v.Get<bson::Symbol>()) return !Utf8(y->value);
  if (v.Get<bson::DBPointer>()) return true;
  if (const auto* c = v.Get<bson::CodeWithScope>()) return !Utf8(c->code) || (c->scope && OutsideTheTrip(*c->scope));
  return false;
}

// The encoding of the value a Decimal128's text names: what the restore
// reads back (see the top of this file).
bson::Decimal128 Canonical(const bson::Decimal128& d) {
  const uint64_t sign = d.high & uint64_t{1} << 63;
  const auto combination = static_cast<unsigned>(d.high >> 58 & 0x1F);
  if (combination == 0x1F) return {0, 0x7C00000000000000};         // NaN
  if (combination == 0x1E) return {0, sign | 0x7800000000000000};  // infinity
  uint64_t exponent;
  if (combination >> 3 == 3) {
    // The long form: its coefficient is always beyond 34 digits.
    exponent = d.high >> 47 & 0x3FFF;
  } else {
    // 10^34 - 1, the largest coefficient, is 0x1ED09BEAD87C0'378D8E63FFFFFFFF.
    const uint64_t coefficient_high = d.high & 0x1FFFFFFFFFFFF;
    if (coefficient_high < 0x1ED09BEAD87C0 || (coefficient_high == 0x1ED09BEAD87C0 && d.low <= 0x378D8E63FFFFFFFF)) {
      return d;
    }
    exponent = d.high >> 49 & 0x3FFF;
  }
  return {0, sign | exponent << 49};
}

// Changes the values the text cannot carry as they are into what the
// restore reads back (see the top of this file).
void AsTheTextCarries(bson::Value& v);

void AsTheTextCarries(bson::D& d) {
  for (auto& e : d) AsTheTextCarries(e.value);
}

void AsTheTextCarries(bson::Value& v) {
  if (auto* d = v.Get<bson::D>()) {
    AsTheTextCarries(*d);
  } else if (auto* a = v.Get<bson::A>()) {
    for (auto& x : *a) AsTheTextCarries(x);
  } else if (auto* c = v.Get<bson::CodeWithScope>()) {
    if (c->scope) {
      auto scope = std::make_shared<bson::D>(*c->scope);
      AsTheTextCarries(*scope);
      c->scope = std::move(scope);
    }
  } else if (auto* n = v.Get<bson::Decimal128>()) {
    *n = Canonical(*n);
  }
}

// Stops with the metadata text that did not come back whole.
void Check(bool ok, const char* what, const std::string& text) {
  if (ok) return;
  std::fprintf(stderr, "the round trip changed %s; metadata text: %s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::optional<bson::D> options;
  std::vector<bson::D> indexes;
  std::vector<bson::M> unordered;  // the indexes as the restore keeps their options
  while (!in.empty()) {
    if (in.size() < 4) return 0;
    auto len =
        static_cast<size_t>(static_cast<uint8_t>(in[0]) | static_cast<uint8_t>(in[1]) << 8 |
                            static_cast<uint8_t>(in[2]) << 16 | static_cast<size_t>(static_cast<uint8_t>(in[3])) << 24);
    if (len > in.size()) return 0;
    auto view = bson::ParseRaw(in.substr(0, len));
    if (!view) return 0;
    bson::D doc = view->ToD();
    if (OutsideTheTrip(doc)) return 0;
    // Every index the server lists has a key document, named once.
    if (options) {
      int keys = 0;
      for (const auto& e : doc) keys += e.key == "key" ? 1 : 0;
      const bson::Value* key = bson::Lookup(doc, "key");
      if (keys != 1 || !key->Get<bson::D>()) return 0;
      // Its fields but the key become a map (a later duplicate wins); nested
      // documents keep their order.
      bson::M fields;
      for (const auto& e : doc) {
        if (e.key != "key") fields.insert_or_assign(e.key, e.value);
      }
      unordered.push_back(std::move(fields));
      indexes.push_back(std::move(doc));
    } else {
      options = std::move(doc);
    }
    in.remove_prefix(len);
  }
  zarvodump::MetadataText writer;
  if (options && writer.SetOptions(*options)) return 0;
  for (const bson::D& index : indexes) {
    if (writer.AddIndex(index)) return 0;
  }
  auto text = writer.Marshal("d.c");
  if (!text) return 0;
  if (options) AsTheTextCarries(*options);
  for (bson::D& index : indexes) AsTheTextCarries(index);
  for (bson::M& fields : unordered) {
    for (auto& [key, value] : fields) AsTheTextCarries(value);
  }
  auto meta = zarvorestore::MetadataFromJSON(*text);
  Check(meta.has_value(), meta ? "" : ("the text into a refusal (" + meta.error().Text() + ")").c_str(), *text);
  Check(meta->Options == options, "the options", *text);
  Check(meta->Indexes.size() == indexes.size(), "the number of indexes", *text);
  for (size_t i = 0; i < indexes.size(); ++i) {
    Check(meta->Indexes[i].Options == unordered[i], "an index's options", *text);
    Check(meta->Indexes[i].Key == *bson::Lookup(indexes[i], "key")->Get<bson::D>(), "an index's key", *text);
  }
  return 0;
}
