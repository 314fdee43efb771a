/*
 * Converts values in place, recursively. The public functions take or wrap a value and hand it to
 * parseInPlace, which sends maps and ordered documents to specialInPlace and the rest to
 * convertInPlace; both call parseInPlace again for nested values. specialInPlace first offers a
 * document to specialForm, which works from a key lookup and builds a new value without touching
 * the input, and walks the elements only if no form was taken. The mode is passed down the whole
 * recursion and decides whether a refused form ends it with an error or leaves a plain document.
 * The helpers at the top read dates, integers with a base prefix and the fields of single forms.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "base/calendar.h"
#include "common/bsonutil/bsonutil.h"
#include "common/bsonutil/decimal.h"
#include "common/json/encode.h"
#include "common/json/text.h"
#include "common/util/date.h"
#include "common/util/util.h"

namespace common::bsonutil {

namespace json = common::json;

namespace {

// The unexpected value converts to a std::expected of whatever value type the caller returns, so
// one helper serves functions with different results.
std::unexpected<base::Error> fail(std::string_view text) { return std::unexpected(base::NewError(std::string(text))); }

// Declared ahead because the recursion is mutual: both functions reach nested values through
// parseInPlace, which is defined last.
base::Error parseInPlace(bson::Value& v, InvalidForms mode);
base::Error specialInPlace(bson::Value& v, InvalidForms mode);

bson::Value dateTime(int64_t millis) { return bson::Value(bson::DateTime{millis}); }

// Exactly n digits at the front of s, consumed.
bool takeDigits(std::string_view& s, size_t n, int64_t& out) {
  // On failure neither s nor out is changed, since both are written only after all n characters
  // have passed. The caller keeps n at 15 or less, so the sum in v cannot overflow.
  if (s.size() < n) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  out = v;
  return true;
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// A date before year 0 as the writer puts it: "-", the year's absolute value
// in four or more digits, then "-MM-DDTHH:MM:SS.mmmZ" ("-0001-12-31T23:59:59.999Z").
// None of the accepted date layouts reads a signed year.
std::optional<int64_t> signedYearMillis(std::string_view s) {
  // Without a leading minus the text is left to the date layouts, which fromISODate has tried by
  // then.
  if (!takeChar(s, '-')) return std::nullopt;
  size_t yearDigits = 0;
  while (yearDigits < s.size() && s[yearDigits] >= '0' && s[yearDigits] <= '9') ++yearDigits;
  // Past 15 digits no 64-bit millisecond count reaches the year.
  int64_t year, month, day, hour, minute, second, millis;
  // The digits are counted before they are taken because the year has no fixed width: "-0001" has
  // four, "-292275055" has nine. Fewer than four is not the writer's form.
  if (yearDigits < 4 || yearDigits > 15 || !takeDigits(s, yearDigits, year)) return std::nullopt;
  // The order of the calls is the format itself: each one consumes its piece from the front of s,
  // and the first mismatch ends the chain. The last test refuses text after the "Z".
  if (!takeChar(s, '-') || !takeDigits(s, 2, month) || !takeChar(s, '-') || !takeDigits(s, 2, day) ||
      !takeChar(s, 'T') || !takeDigits(s, 2, hour) || !takeChar(s, ':') || !takeDigits(s, 2, minute) ||
      !takeChar(s, ':') || !takeDigits(s, 2, second) || !takeChar(s, '.') || !takeDigits(s, 3, millis) ||
      !takeChar(s, 'Z') || !s.empty()) {
    return std::nullopt;
  }
  year = -year;
  // takeDigits yields no negative numbers, so hour, minute and second need only an upper bound.
  // The month is checked before the day, whose limit depends on month and year: February 30 is
  // refused by IsValidDate.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 ||
      !base::IsValidDate(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) {
    return std::nullopt;
  }
  constexpr int64_t kDay = 86400000;
  const int64_t days = base::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Milliseconds since midnight, from 0 to 86399999: 23:59:59.999 gives ((23 * 60 + 59) * 60 + 59)
  // * 1000 + 999.
  const int64_t withinDay = ((hour * 60 + minute) * 60 + second) * 1000 + millis;
  // The day after, less what is left of this one: the first day of the
  // 64-bit range starts before the range does.
  int64_t out;
  // Take -292275055-05-16T16:47:04.192Z, which is exactly the lowest int64. Its midnight,
  // -106751991168 days, is -9223372036915200000 ms and does not fit. One day later is
  // -9223372036828800000, and adding 60424192 - 86400000 = -25975808 gives -9223372036854775808.
  // One millisecond earlier the addition overflows and the text is refused.
  if (__builtin_mul_overflow(days + 1, kDay, &out) || __builtin_add_overflow(out, withinDay - kDay, &out)) {
    return std::nullopt;
  }
  return out;
}

// The accepted layouts go first and the signed-year form is only a fallback. When both fail, the
// error is the one from FormatDate, so callers see the same text for any unreadable date.
std::expected<bson::Value, base::Error> fromISODate(std::string_view text) {
  auto t = util::FormatDate(text);
  if (t) return dateTime(t->UnixMillis());
  if (auto millis = signedYearMillis(text)) return dateTime(*millis);
  return std::unexpected(t.error());
}

// Database reference: a document {$ref, $id[, $db]}; an empty database is left out.
bson::Value dbRef(std::string coll, bson::Value id, std::string db) {
  // The id is stored as given, so whatever conversion it needs must happen before this call.
  // Element order is fixed here as $ref, $id, $db, whatever order the input had.
  bson::D d{{"$ref", std::move(coll)}, {"$id", std::move(id)}};
  if (!db.empty()) d.push_back({"$db", std::move(db)});
  return bson::Value(std::move(d));
}

// An integer text with automatic base: optional sign, "0x"/"0X" hexadecimal,
// a leading "0" octal, else decimal; within [min, max].
std::expected<int64_t, base::Error> parseIntAuto(std::string_view text, int64_t min, int64_t max) {
  // Errors quote the whole text, sign and prefix included, which is why s is a separate view that
  // can be shortened.
  auto syntax = [&] { return std::unexpected(base::NewError("parsing " + base::Quote(text) + ": invalid syntax")); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefix has to be removed here because from_chars does not accept "0x". The length test
  // keeps a lone "0" decimal, while "010" becomes octal "10", which is 8, and "08" fails as octal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // Catches an empty text, a sign alone and a bare "0x".
  if (s.empty()) return syntax();
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // from_chars stops at the first character it can't use, so "12a" ends short of the end and is
  // refused. Reading into an unsigned number also refuses a second sign, as in "--5". Syntax is
  // judged before range, so a huge number followed by a letter counts as bad syntax.
  if (r.ptr != s.data() + s.size() || r.ec == std::errc::invalid_argument) return syntax();
  // The largest magnitude allowed for the sign. Negating min directly would overflow for the
  // lowest int64, so 1 is added before the negation and again after it: for -2147483648 that is
  // 2147483647 + 1 = 2147483648.
  const uint64_t limit = neg ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  // Both tests are needed: when the digits exceed 64 bits from_chars leaves mag at 0, which would
  // pass the comparison with limit.
  if (r.ec == std::errc::result_out_of_range || mag > limit) {
    return std::unexpected(base::NewError("parsing " + base::Quote(text) + ": value out of range"));
  }
  // At the limit min is returned directly, because for int64 the magnitude 2^63 has no positive
  // counterpart that could be negated.
  if (neg) return mag == limit ? min : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

// The values of a document by key, later duplicates of an ordered document
// winning; null when v is no document.
using Lookup = std::map<std::string_view, bson::Value*>;
// The result holds views of the keys and pointers to the values inside v. It stays usable only
// while v lives and its elements are neither moved nor replaced. Its size counts distinct names,
// so {"$date", "$date"} has size 1.
std::optional<Lookup> lookupOf(bson::Value& v) {
  Lookup out;
  if (auto* m = v.Get<bson::M>()) {
    for (auto& [k, val] : *m) out.emplace(k, &val);
    return out;
  }
  if (auto* d = v.Get<bson::D>()) {
    for (auto& e : *d) out.insert_or_assign(e.key, &e.value);
    return out;
  }
  return std::nullopt;
}

bool isDocument(const bson::Value& v) { return v.Is<bson::M>() || v.Is<bson::D>(); }

// A null pointer means the key is absent; a key whose value is null gives a pointer to that null
// value.
bson::Value* find(const Lookup& l, std::string_view key) {
  auto it = l.find(key);
  return it == l.end() ? nullptr : it->second;
}

// Reads what may stand behind $date: a number of milliseconds, a date text, an ISODate, or a
// document with $numberLong. A boxed json::Date is none of these and is refused.
std::expected<bson::Value, base::Error> dateField(const bson::Value& v) {
  if (auto* i = v.Get<int32_t>()) return dateTime(*i);
  if (auto* i = v.Get<int64_t>()) return dateTime(*i);
  if (auto* d = v.Get<double>()) {
    // Outside the int64 range (NaN and infinities included): the lowest date.
    constexpr double kLimit = 9223372036854775808.0;
    // Fractions are cut toward zero, so 1.9 gives 1 and -1.9 gives -1.
    double t = std::trunc(*d);
    int64_t millis = std::numeric_limits<int64_t>::min();
    // kLimit is 2^63, which a double holds exactly. The lower bound is included because -2^63 is
    // an int64; the upper is not, as 2^63 is one too large. The cast is undefined outside this
    // range, so it must stay behind the test; NaN fails both comparisons.
    if (t >= -kLimit && t < kLimit) millis = static_cast<int64_t>(t);
    return dateTime(millis);
  }
  if (auto* n = json::Unbox<json::Number>(v)) {
    auto millis = n->Int64();
    if (!millis) return std::unexpected(millis.error());
    return dateTime(*millis);
  }
  if (auto* s = v.Get<std::string>()) return fromISODate(*s);
  if (auto* s = json::Unbox<json::ISODate>(v)) return fromISODate(s->value);
  // lookupOf needs a value it can hand out mutable pointers into, and v is const. The copy must
  // outlive l and nl, which point into it.
  bson::Value copy = v;
  if (auto l = lookupOf(copy)) {
    // Only the presence of $numberLong matters here; other keys beside it are ignored, unlike in
    // the form itself, where the number of keys counts.
    bson::Value* nl = find(*l, "$numberLong");
    if (!nl) return fail("expected $numberLong field in $date");
    auto millis = parseNumberLongField(*nl);
    if (!millis) return std::unexpected(millis.error());
    return dateTime(*millis);
  }
  return fail("invalid type for $date field");
}

// Checks "t" completely before "i", so a document lacking both reports "t". Keys other than these
// two are ignored.
std::expected<bson::Value, base::Error> timestampField(const bson::Value& v) {
  bson::Value copy = v;
  auto l = lookupOf(copy);
  if (!l) return fail("expected $timestamp key to have internal document");
  bson::Value* t = find(*l, "t");
  if (!t) return fail("expected $timestamp to have 't' field");
  auto seconds = util::ToUInt32(*t);
  if (!seconds) return fail("expected $timestamp 't' field to be a numeric type");
  bson::Value* i = find(*l, "i");
  if (!i) return fail("expected $timestamp to have 'i' field");
  auto increment = util::ToUInt32(*i);
  if (!increment) return fail("expected $timestamp 'i' field to be  a numeric type");
  return bson::Value(bson::Timestamp{*seconds, *increment});
}

// A scope after ParseSpecialKeys as the document the encoder holds.
std::optional<bson::D> scopeDocument(bson::Value v) {
  if (auto* d = v.Get<bson::D>()) return std::move(*d);
  if (auto* m = v.Get<bson::M>()) {
    bson::D d;
    // The elements take the map's iteration order, since a map has no order of its own to
    // preserve. Names can be moved only as copies because map keys are const.
    for (auto& [k, val] : *m) d.push_back({k, std::move(val)});
    return d;
  }
  return std::nullopt;
}

// The one-, two- and three-key forms. nullopt: not one of them.
std::optional<std::expected<bson::Value, base::Error>> specialForm(const Lookup& l, InvalidForms mode) {
  using R = std::expected<bson::Value, base::Error>;
  // Counts distinct keys, so repeated names in an ordered document can still match a form. An
  // empty document and one with more than three names match no case and end at the final nullopt.
  switch (l.size()) {
    case 1: {
      const auto& [key, val] = *l.begin();
      if (key == "$date") return dateField(*val);
      if (key == "$code") {
        auto* code = val->Get<std::string>();
        if (!code) return R(fail("expected $code field to have string value"));
        return R(bson::Value(bson::JavaScript{*code}));
      }
      if (key == "$oid") {
        auto* hex = val->Get<std::string>();
        if (!hex) return R(fail("expected $oid field to have string value"));
        auto id = bson::ObjectId::FromHex(*hex);
        if (!id) return R(fail("expected $oid field to contain 24 hexadecimal character"));
        return R(bson::Value(*id));
      }
      if (key == "$numberLong") {
        auto n = parseNumberLongField(*val);
        if (!n) return R(std::unexpected(n.error()));
        return R(bson::Value(static_cast<int64_t>(*n)));
      }
      if (key == "$numberInt") {
        auto* s = val->Get<std::string>();
        if (!s) return R(fail("expected $numberInt field to have string value"));
        auto n = parseIntAuto(*s, INT32_MIN, INT32_MAX);
        if (!n) return R(std::unexpected(n.error()));
        return R(bson::Value(static_cast<int32_t>(*n)));
      }
      if (key == "$timestamp") return timestampField(*val);
      if (key == "$numberDecimal") {
        auto* s = val->Get<std::string>();
        if (!s) return R(fail("expected $numberDecimal field to have string value"));
        auto d = parseDecimal128(*s);
        if (!d) return R(std::unexpected(d.error()));
        return R(bson::Value(*d));
      }
      if (key == "$symbol") {
        auto* s = val->Get<std::string>();
        if (!s) return R(fail("expected $symbol field to have string value"));
        return R(bson::Value(bson::Symbol{*s}));
      }
      // For these three kinds the key alone decides; the value beside it is not looked at.
      if (key == "$undefined") return R(bson::Value(bson::Undefined{}));
      if (key == "$maxKey") return R(bson::Value(bson::MaxKey{}));
      if (key == "$minKey") return R(bson::Value(bson::MinKey{}));
      return std::nullopt;
    }
    case 2: {
      if (bson::Value* codeV = find(l, "$code")) {
        auto* code = codeV->Get<std::string>();
        if (!code) return R(fail("expected $code field to have string value"));
        bson::Value* scopeV = find(l, "$scope");
        // Once $code is one of two keys, the other must be $scope. This is an error and not a
        // nullopt, so under kRefuse such a document does not pass as a plain one.
        if (!scopeV) return R(fail("expected $scope field with $code field"));
        if (!isDocument(*scopeV)) return R(fail("expected $scope field to contain map"));
        // The scope is itself read as a possible form, on a copy. A scope like {"$oid": ...} with
        // valid digits therefore turns into an ObjectId, which scopeDocument rejects just below.
        auto scope = ParseSpecialKeys(*scopeV, mode);
        if (!scope) return R(std::unexpected(scope.error()));
        auto doc = scopeDocument(std::move(*scope));
        if (!doc) return R(fail("expected $scope field to contain map"));
        return R(bson::Value(bson::CodeWithScope{*code, std::make_shared<const bson::D>(std::move(*doc))}));
      }
      if (bson::Value* reV = find(l, "$regex")) {
        auto* pattern = reV->Get<std::string>();
        if (!pattern) return R(fail("expected $regex field to have string value"));
        bson::Value* optV = find(l, "$options");
        if (!optV) return R(fail("expected $options field with $regex field"));
        auto* options = optV->Get<std::string>();
        if (!options) return R(fail("expected $options field to have string value"));
        // Letters are checked one by one but the text is stored unchanged: order and repeats
        // remain, as in "gimsgi".
        for (size_t i = 0; i < options->size();) {
          // The flags the database's regular expressions take, and g.
          if (std::string_view("gilmsux").find((*options)[i]) != std::string_view::npos) {
            ++i;
            continue;
          }
          // Decodes the whole character at i, so that the message shows a multi-byte one such as
          // "é" complete and not just its first byte.
          json::DecodedRune r = json::DecodeRune(std::string_view(*options).substr(i));
          std::string shown;
          json::AppendUTF8(shown, r.rune);
          return R(std::unexpected(base::Errorf("invalid regular expression option '%v'", shown)));
        }
        return R(bson::Value(bson::Regex{*pattern, *options}));
      }
      if (bson::Value* binV = find(l, "$binary")) {
        auto* b64 = binV->Get<std::string>();
        if (!b64) return R(fail("expected $binary field to have string value"));
        // The data is decoded before $type is looked up, so bad base64 is reported first even if
        // $type is missing too.
        auto bytes = json::DecodeBase64(*b64);
        if (!bytes) return R(std::unexpected(bytes.error()));
        bson::Value* typeV = find(l, "$type");
        if (!typeV) return R(fail("expected $type field with $binary field"));
        auto* hex = typeV->Get<std::string>();
        if (!hex) return R(fail("expected $type field to have string value"));
        auto sub = json::DecodeHex(*hex);
        if (!sub) return R(std::unexpected(sub.error()));
        // The subtype is one byte in hexadecimal: "80" gives 0x80. An empty text decodes to no
        // bytes and "0000" to two, and both are refused.
        if (sub->size() != 1) return R(fail("expected single byte (as hexadecimal string) for $type field"));
        return R(bson::Value(bson::Binary{static_cast<uint8_t>((*sub)[0]), std::move(*bytes)}));
      }
      // Two keys without $code, $regex or $binary can still be a reference made of $ref and $id,
      // which the next case handles together with the three-key form.
      [[fallthrough]];
    }
    case 3: {
      bson::Value* refV = find(l, "$ref");
      if (!refV) return std::nullopt;
      auto* coll = refV->Get<std::string>();
      if (!coll) return R(fail("expected string for $ref field"));
      bson::Value* idV = find(l, "$id");
      // A reference without $id is no form and no error: the document is converted as a plain one.
      // A $ref that is not a text has already been refused above.
      if (!idV) return std::nullopt;
      bson::Value id = *idV;  // converted on a copy: a plain document converts the original
      if (isDocument(id)) {
        auto parsed = ParseSpecialKeys(std::move(id), mode);
        if (!parsed) return R(std::unexpected(base::Errorf("error parsing $id field: %v", parsed.error())));
        id = std::move(*parsed);
      }
      // With two keys, $ref and $id are all there is. With three, the remaining one has to be $db;
      // any other name makes this a plain document and the parsed id is dropped.
      if (l.size() == 2) return R(dbRef(*coll, std::move(id), ""));
      bson::Value* dbV = find(l, "$db");
      if (!dbV) return std::nullopt;
      auto* db = dbV->Get<std::string>();
      if (!db) return R(fail("expected string for $db field"));
      return R(dbRef(*coll, std::move(id), *db));
    }
  }
  return std::nullopt;
}

// ParseSpecialKeys on v (a document), replacing it.
base::Error specialInPlace(bson::Value& v, InvalidForms mode) {
  auto l = lookupOf(v);
  if (!l) return base::Errorf("%v (type %v) is not valid input to ParseSpecialKeys", v, v.TypeName());
  // A form works on copies, so a refused one leaves v as it was.
  if (auto form = specialForm(*l, mode)) {
    if (*form) {
      // After this assignment the pointers in l no longer refer to live elements, so l must not be
      // used again.
      v = std::move(**form);
      return {};
    }
    // In kKeepDocument mode the refused form's error is dropped and control goes on to the plain
    // conversion below.
    if (mode == InvalidForms::kRefuse) return form->error();
  }
  // A plain document: every value through ParseJSONValue.
  if (auto* m = v.Get<bson::M>()) {
    for (auto& [k, val] : *m) {
      if (base::Error err = parseInPlace(val, mode)) return err;
    }
  } else {
    // v must be an ordered document here, because lookupOf accepted it and it is no map. The loop
    // runs over the elements and not over l, so that earlier duplicates, which l hides, are
    // converted as well.
    for (auto& e : *v.Get<bson::D>()) {
      if (base::Error err = parseInPlace(e.value, mode)) return err;
    }
  }
  return {};
}

base::Error unsupported(const bson::Value& v) {
  return base::Errorf("conversion of JSON value '%v' of type '%v' not supported", v, v.TypeName());
}

// ConvertJSONValueToBSON on v, replacing it.
base::Error convertInPlace(bson::Value& v, InvalidForms mode) {
  // Takes extended JSON values, not finished ones: a database kind such as bson::MinKey matches no
  // branch and ends in unsupported(). Converting a result a second time can therefore fail.
  auto& var = v.variant();
  if (std::holds_alternative<bson::Null>(var) || std::holds_alternative<std::string>(var) ||
      std::holds_alternative<int32_t>(var) || std::holds_alternative<int64_t>(var) ||
      std::holds_alternative<double>(var) || std::holds_alternative<bool>(var)) {
    return {};
  }
  if (auto* a = v.Get<bson::A>()) {
    for (auto& e : *a) {
      if (base::Error err = parseInPlace(e, mode)) return err;
    }
    return {};
  }
  // The map's own keys are not tested for a form; only its values go through parseInPlace.
  // parseInPlace itself never brings a map here, so this branch serves direct calls of
  // ConvertJSONValueToBSON.
  if (auto* m = v.Get<bson::M>()) {
    for (auto& [k, val] : *m) {
      if (base::Error err = parseInPlace(val, mode)) return err;
    }
    return {};
  }
  if (auto* d = v.Get<bson::D>()) {
    for (auto& e : *d) {
      if (base::Error err = parseInPlace(e.value, mode)) return err;
    }
    return {};
  }
  // In the branches below x points into what v holds. Each builds the new value completely before
  // assigning it, because the assignment may destroy what x refers to.
  if (auto* x = json::Unbox<json::Date>(v)) {
    v = dateTime(x->value);
  } else if (auto* x = json::Unbox<json::ISODate>(v)) {
    auto dt = fromISODate(x->value);
    if (!dt) return dt.error();
    v = std::move(*dt);
  } else if (auto* x = json::Unbox<json::NumberInt>(v)) {
    v = bson::Value(x->value);
  } else if (auto* x = json::Unbox<json::NumberLong>(v)) {
    v = bson::Value(x->value);
  } else if (auto* x = json::Unbox<json::NumberFloat>(v)) {
    v = bson::Value(x->value);
  } else if (auto* x = json::Unbox<json::ObjectId>(v)) {
    auto id = bson::ObjectId::FromHex(x->value);
    // This error does not depend on mode: a boxed value has no document to fall back to, so it is
    // returned even under kKeepDocument.
    if (!id) return base::NewError("expected ObjectId to contain 24 hexadecimal characters");
    v = bson::Value(*id);
  } else if (auto* x = json::Unbox<json::BinData>(v)) {
    auto bytes = json::DecodeBase64(x->Base64);
    if (!bytes) return bytes.error();
    v = bson::Value(bson::Binary{x->Type, std::move(*bytes)});
  } else if (auto* x = json::Unbox<json::Timestamp>(v)) {
    v = bson::Value(bson::Timestamp{x->Seconds, x->Increment});
  } else if (auto* x = json::Unbox<json::RegExp>(v)) {
    // The options are passed on unchecked, unlike those of the $regex form, which specialForm
    // limits to a fixed set of letters.
    v = bson::Value(bson::Regex{x->Pattern, x->Options});
  } else if (auto* x = json::Unbox<json::DBRef>(v)) {
    auto id = ParseJSONValue(x->Id, mode);
    if (!id) return id.error();
    v = dbRef(x->Collection, std::move(*id), x->Database);
  } else if (auto* x = json::Unbox<json::DBPointer>(v)) {
    v = bson::Value(bson::DBPointer{x->Namespace, x->Id});
  } else if (auto* x = json::Unbox<json::JavaScript>(v)) {
    // A null scope means code without scope. Any other scope must be a map or an ordered document,
    // otherwise the whole value is reported as unsupported.
    if (x->Scope.Is<bson::Null>()) {
      v = bson::Value(bson::JavaScript{x->Code});
    } else {
      auto doc = scopeDocument(x->Scope);
      if (!doc) return unsupported(v);
      v = bson::Value(bson::CodeWithScope{x->Code, std::make_shared<const bson::D>(std::move(*doc))});
    }
  } else if (json::Unbox<json::MinKey>(v)) {
    v = bson::Value(bson::MinKey{});
  } else if (json::Unbox<json::MaxKey>(v)) {
    v = bson::Value(bson::MaxKey{});
  } else if (json::Unbox<json::Undefined>(v)) {
    v = bson::Value(bson::Undefined{});
  } else {
    return unsupported(v);
  }
  return {};
}

base::Error parseInPlace(bson::Value& v, InvalidForms mode) {
  if (isDocument(v)) return specialInPlace(v, mode);
  return convertInPlace(v, mode);
}

}  // namespace

const base::Error& ErrNoSuchField() {
  static const base::Error err = base::NewError("no such field");
  return err;
}

std::expected<bson::Value, base::Error> ConvertJSONValueToBSON(bson::Value value, InvalidForms mode) {
  // value is the function's own copy, so a conversion that stops halfway leaves the caller's value
  // alone. The same holds for the two wrappers below.
  if (base::Error err = convertInPlace(value, mode)) return std::unexpected(std::move(err));
  return value;
}

std::expected<bson::Value, base::Error> ParseJSONValue(bson::Value value, InvalidForms mode) {
  if (base::Error err = parseInPlace(value, mode)) return std::unexpected(std::move(err));
  return value;
}

std::expected<bson::Value, base::Error> ParseSpecialKeys(bson::Value doc, InvalidForms mode) {
  if (base::Error err = specialInPlace(doc, mode)) return std::unexpected(std::move(err));
  return doc;
}

std::expected<bson::D, base::Error> GetExtendedBsonD(bson::D doc, InvalidForms mode) {
  for (auto& e : doc) {
    // doc is a by-value parameter, so the partly converted elements are discarded with it.
    if (base::Error err = parseInPlace(e.value, mode)) return std::unexpected(std::move(err));
  }
  return doc;
}

base::Error ConvertJSONDocumentToBSON(bson::M& doc, InvalidForms mode) {
  for (auto& [k, v] : doc) {
    if (base::Error err = parseInPlace(v, mode)) return err;
  }
  return {};
}

std::expected<int64_t, base::Error> parseNumberLongField(const bson::Value& value) {
  auto* s = value.Get<std::string>();
  if (!s) return fail("expected $numberLong field to have string value");
  return parseIntAuto(*s, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

json::MarshalResult MarshalD::MarshalJSON() const {
  std::string out = "{";
  bool first = true;
  for (const auto& e : elems) {
    // Name and value are both marshalled before anything is appended for the element, and the
    // first failure returns an error with no partial text. A repeated name is written each time it
    // occurs.
    auto key = json::Marshal(e.key);
    if (!key) return std::unexpected(base::Errorf("cannot marshal key %v: %v", e.key, key.error()));
    auto val = json::Marshal(e.value);
    if (!val) return std::unexpected(base::Errorf("cannot marshal value %v: %v", e.value, val.error()));
    if (!first) out += ',';
    first = false;
    out += *key;
    out += ':';
    out += *val;
  }
  out += '}';
  return out;
}

void MarshalD::GoFormat(std::string& out, const base::FormatSpec& spec) const {
  bson::Value(elems).GoFormat(out, spec);
}

}  // namespace common::bsonutil
