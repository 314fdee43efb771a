// The constructor readers and the regular-expression literal. Each
// constructor has a typed reader (store...: arguments into typed slots, the
// value stored into a generic slot or refused) and a generic reader (get...:
// arguments as free values, the value returned).
#include "common/json/decode.h"
#include "common/json/text.h"
#include "common/util/date.h"

namespace common::json {

namespace {

// Turns the text that a parsed ObjectId carries into the binary form a DBPointer holds; the result
// is empty when the text is not a valid id.
std::optional<bson::ObjectId> objectIdFromHex(std::string_view hex) { return bson::ObjectId::FromHex(hex); }

// Shared by the typed and generic DBPointer readers, so both report a bad id in the same words.
base::Error badPointerId(std::string_view hex) {
  return base::Errorf("expected ObjectId of DBPointer constructor to hold 24 hexadecimal digits, got %q", hex);
}

// A Number or a text shown unchanged, anything else in its text form.
std::string argText(const bson::Value& v) {
  if (auto* n = Unbox<Number>(v)) return n->value;
  if (auto* s = v.Get<std::string>()) return *s;
  return base::Sprintf("%v", v);
}

}  // namespace

// Picks a reader from the first letter of item plus the few later letters that tell names apart;
// the rest of the spelling is not checked here. item must not be empty, since item[0] is read at
// once. False means no branch matched and nothing was consumed or stored, which leaves the literal
// to the caller. target may be null, in which case the chosen reader raises an error naming kind.
bool decodeState::storeExtendedLiteral(std::string_view item, bson::Value* target, std::string_view kind) {
  // The length test lets short items be probed at any index without reading past their end.
  auto at = [&](size_t i, char c) { return item.size() > i && item[i] == c; };
  switch (item[0]) {
    case '/': {
      // item only selected this branch; the pattern itself is read from the scanner, which must be
      // at its first byte when regexp starts.
      if (scanWhile(opSpace) != opPattern) error(base::NewError("expected beginning of regular expression pattern"));
      RegExp re;
      regexp(re.Pattern, re.Options);
      storeGeneric(target, kind, RegExp::kTypeName, Box(std::move(re)));
      return true;
    }
    case 'B': storeBinData(target, kind); return true;
    case 'D':
      // A capital B needs a third letter to separate DBPointer from DBRef, while a lower-case b
      // already settles on DBRef.
      if (at(1, 'B') && at(2, 'P')) storeDBPointer(target, kind);
      else if ((at(1, 'B') && at(2, 'R')) || at(1, 'b')) storeDBRef(target, kind);
      else if (at(1, 'a')) storeDate(target, kind);
      else return false;
      return true;
    case 'I':
      if (!at(1, 'S')) return false;
      storeISODate(target, kind);
      return true;
    case 'M':
      if (at(1, 'a')) storeGeneric(target, kind, MaxKey::kTypeName, Box(MaxKey{}));
      else if (at(1, 'i')) storeGeneric(target, kind, MinKey::kTypeName, Box(MinKey{}));
      else return false;
      return true;
    case 'N':
      if (at(6, 'I')) storeNumberInt(target, kind);
      else if (at(6, 'L')) storeNumberLong(target, kind);
      else return false;
      return true;
    case 'O': storeObjectId(target, kind); return true;
    case 'R': storeRegexp(target, kind); return true;
    case 'T': storeTimestamp(target, kind); return true;
    // Any item starting with n is taken as "new", so a caller has to deal with null before coming
    // here.
    case 'n': storeNewLiteral(target, kind); return true;
    case 'u': storeGeneric(target, kind, Undefined::kTypeName, Box(Undefined{})); return true;
  }
  return false;
}

// Mirrors storeExtendedLiteral for callers that want the value itself: the same letters select the
// reader, but there is no slot that could refuse the result. out is left untouched when false is
// returned.
bool decodeState::getExtendedLiteral(std::string_view item, bson::Value& out) {
  auto at = [&](size_t i, char c) { return item.size() > i && item[i] == c; };
  switch (item[0]) {
    case '/': {
      if (scanWhile(opSpace) != opPattern) error(base::NewError("expected beginning of regular expression pattern"));
      RegExp re;
      regexp(re.Pattern, re.Options);
      out = Box(std::move(re));
      return true;
    }
    case 'B': out = getBinData(); return true;
    case 'D':
      if (at(1, 'B') && at(2, 'P')) out = getDBPointer();
      else if ((at(1, 'B') && at(2, 'R')) || at(1, 'b')) out = getDBRef();
      else if (at(1, 'a')) out = getDate();
      else return false;
      return true;
    case 'I':
      if (!at(1, 'S')) return false;
      // ISODate shares the reader of Date, which lets the argument decide which of the two types
      // results.
      out = getDate();
      return true;
    case 'M':
      if (at(1, 'a')) out = Box(MaxKey{});
      else if (at(1, 'i')) out = Box(MinKey{});
      else return false;
      return true;
    case 'N':
      if (at(6, 'I')) out = getNumberInt();
      else if (at(6, 'L')) out = getNumberLong();
      else return false;
      return true;
    case 'O': out = getObjectId(); return true;
    case 'R': out = getRegexp(); return true;
    case 'T': out = getTimestamp(); return true;
    case 'n': out = getNewLiteral(); return true;
    case 'u': out = Box(Undefined{}); return true;
  }
  return false;
}

// Skips white space and requires the opening of an argument list. Each reader that takes arguments
// runs this first, so the scanner must not have passed that opening yet.
void decodeState::expectCtorStart() {
  if (scanWhile(opSpace) != opCtorStart) error(base::NewError("expected beginning of constructor"));
}

// The single place where most typed readers deliver their value. A null target means the
// destination cannot hold a generic value; the error then names both the constructor's type and
// kind. The code relies on error not returning, otherwise the store below would write through
// null.
void decodeState::storeGeneric(bson::Value* target, std::string_view kind, std::string_view typeName, bson::Value v) {
  if (!target) error(base::Errorf("cannot store %v value into %v type", typeName, kind));
  *target = std::move(v);
}

// Typed readers: arguments into typed slots, then the count, then the target.

void decodeState::storeBinData(bson::Value* target, std::string_view kind) {
  expectCtorStart();
  uint8_t subtype = 0;
  std::string payload;
  // ctor fills the slots in argument order and hands back its error instead of raising it.
  // Checking it before storeGeneric means a bad argument is reported ahead of an unsuitable
  // target.
  if (base::Error err = ctor("BinData", subtype, payload)) error(err);
  storeGeneric(target, kind, BinData::kTypeName, Box(BinData{subtype, std::move(payload)}));
}

void decodeState::storeDate(bson::Value* target, std::string_view kind) {
  expectCtorStart();
  int64_t millis = 0;
  if (base::Error err = ctor("Date", millis)) error(err);
  storeGeneric(target, kind, Date::kTypeName, Box(Date{millis}));
}

void decodeState::storeISODate(bson::Value* target, std::string_view kind) {
  expectCtorStart();
  std::string text;
  // The slot is a string, so unlike the generic reader this path has no branch for a number.
  if (base::Error err = ctor("ISODate", text)) error(err);
  storeGeneric(target, kind, ISODate::kTypeName, Box(ISODate{std::move(text)}));
}

void decodeState::storeNumberInt(bson::Value* target, std::string_view kind) {
  expectCtorStart();
  int32_t n = 0;
  if (base::Error err = ctor("NumberInt", n)) error(err);
  storeGeneric(target, kind, NumberInt::kTypeName, Box(NumberInt{n}));
}

void decodeState::storeNumberLong(bson::Value* target, std::string_view kind) {
  expectCtorStart();
  int64_t n = 0;
  if (base::Error err = ctor("NumberLong", n)) error(err);
  storeGeneric(target, kind, NumberLong::kTypeName, Box(NumberLong{n}));
}

void decodeState::storeObjectId(bson::Value* target, std::string_view kind) {
  expectCtorStart();
  std::string id;
  if (base::Error err = ctor("ObjectId", id)) error(err);
  // The id stays as text in this type; its conversion to binary happens where a DBPointer is
  // built.
  storeGeneric(target, kind, ObjectId::kTypeName, Box(ObjectId{std::move(id)}));
}

void decodeState::storeRegexp(bson::Value* target, std::string_view kind) {
  expectCtorStart();
  RegExp re;
  // Pattern and options arrive as two constructor arguments, so the slash and escape handling in
  // regexp() plays no part here.
  if (base::Error err = ctor("RegExp", re.Pattern, re.Options)) error(err);
  storeGeneric(target, kind, RegExp::kTypeName, Box(std::move(re)));
}

void decodeState::storeTimestamp(bson::Value* target, std::string_view kind) {
  expectCtorStart();
  Timestamp ts;
  // The slot order fixes the meaning: Timestamp(5, 2) gives Seconds 5 and Increment 2.
  if (base::Error err = ctor("Timestamp", ts.Seconds, ts.Increment)) error(err);
  storeGeneric(target, kind, Timestamp::kTypeName, Box(ts));
}

// Reads the arguments as free values because the second may be of any type. The checks run in
// order: count, target, then the type of the first argument. The count must come first, since
// args[0] and args[1] are indexed without a further test.
void decodeState::storeDBRef(bson::Value* target, std::string_view kind) {
  expectCtorStart();
  bson::A args = ctorInterface();
  if (base::Error err = ctorNumArgsMismatch("DBRef", 2, args.size())) error(err);
  if (!target) error(base::Errorf("cannot store %v value into %v type", DBRef::kTypeName, kind));
  auto* coll = args[0].Get<std::string>();
  if (!coll) error(base::NewError("expected first argument to DBRef to be of type string"));
  *target = Box(DBRef{std::move(*coll), std::move(args[1]), ""});
}

void decodeState::storeDBPointer(bson::Value* target, std::string_view kind) {
  expectCtorStart();
  bson::A args = ctorInterface();
  if (base::Error err = ctorNumArgsMismatch("DBPointer", 2, args.size())) error(err);
  if (!target) error(base::Errorf("cannot store %v value into %v type", DBPointer::kTypeName, kind));
  auto* ns = args[0].Get<std::string>();
  if (!ns) error(base::NewError("expected first argument to DBPointer to be of type string"));
  // The second argument must itself have been parsed as an ObjectId constructor; a plain string of
  // hexadecimal digits is refused.
  auto* id = Unbox<ObjectId>(args[1]);
  if (!id) {
    error(base::NewError("expected second argument to DBPointer to be of type ObjectId, but ended up being " +
                         args[1].TypeName()));
  }
  // Converted before anything is stored, so a malformed id leaves the target unchanged.
  auto oid = objectIdFromHex(id->value);
  if (!oid) error(badPointerId(id->value));
  *target = Box(DBPointer{std::move(*ns), *oid});
}

// Handles what follows "new": it cuts the constructor name out of data and dispatches on it as if
// "new" had not been there. In "new Date(5)" the name starts at index 4 and the bracket is at 8;
// off is then 9, so the substring covers 4 up to 8 and gives "Date".
void decodeState::storeNewLiteral(bson::Value* target, std::string_view kind) {
  if (scanWhile(opSpace) != opLiteralStart) error(base::NewError("expected beginning of constructor"));
  // off is already one past the byte just scanned, so the first letter lies at off - 1.
  const size_t start = off - 1;
  int op = scanWhile(opContinue);
  std::string_view name = data.substr(start, off - 1 - start);
  if (op != opCtorStart) error(base::NewError("expected beginning of constructor"));
  // The scan for the end of the name consumed the opening of the arguments. It has to be given
  // back, because the chosen reader calls expectCtorStart and looks for it again.
  stepBack(op);
  if (!storeExtendedLiteral(name, target, kind)) error(errPhase());
}

// Generic readers: arguments as free values.

bson::A decodeState::genericArgs(std::string_view name, size_t expected, bool numbers) {
  expectCtorStart();
  // With numbers set, numeric arguments arrive as Number, which keeps their text so each reader
  // can convert to the exact width it needs. The old setting is put back so that values after the
  // constructor follow the caller's choice. Without numbers the setting is left as it was, not
  // switched off.
  const bool saved = useNumber;
  if (numbers) useNumber = true;
  bson::A args = ctorInterface();
  useNumber = saved;
  // The readers index args directly and depend on this check.
  if (base::Error err = ctorNumArgsMismatch(name, expected, args.size())) error(err);
  return args;
}

bson::Value decodeState::getBinData() {
  bson::A args = genericArgs("BinData", 2, true);
  auto* n = Unbox<Number>(args[0]);
  // A first argument that is no Number is turned into a failed conversion, so it and a number that
  // Uint8 refuses end in the same error.
  auto subtype = n ? n->Uint8() : std::unexpected(base::Error());
  if (!subtype) error(base::NewError("expected byte for first argument of BinData constructor"));
  auto* payload = args[1].Get<std::string>();
  if (!payload) error(base::NewError("expected string for second argument of BinData constructor"));
  return Box(BinData{*subtype, std::move(*payload)});
}

// Serves both Date and ISODate, and the argument decides the result: a number is kept as a Date in
// milliseconds, a string as an ISODate. ISODate(5) therefore yields a Date.
bson::Value decodeState::getDate() {
  bson::A args = genericArgs("Date", 1, true);
  if (auto* n = Unbox<Number>(args[0])) {
    auto millis = n->Int64();
    if (!millis) error(base::NewError("expected int64 for first argument of Date constructor"));
    return Box(Date{*millis});
  }
  if (auto* s = args[0].Get<std::string>()) {
    // FormatDate is used only as a test of the format; the text is stored as it was written.
    if (!util::FormatDate(*s)) error(base::NewError("unexpected ISODate format"));
    return Box(ISODate{std::move(*s)});
  }
  error(base::NewError("expected number or string for first argument of Date constructor"));
}

// Accepts a number or a string and sends both through Number, so NumberInt(12) and NumberInt("12")
// take the same conversion. An argument of another type and one that Int32 refuses both fall
// through to the final error.
bson::Value decodeState::getNumberInt() {
  bson::A args = genericArgs("NumberInt", 1, true);
  std::optional<Number> n;
  // Copies the text out, leaving args[0] intact for the error message below.
  if (auto* num = Unbox<Number>(args[0])) n = *num;
  else if (auto* s = args[0].Get<std::string>()) n = Number{*s};
  if (n) {
    if (auto v = n->Int32()) return Box(NumberInt{*v});
  }
  error(base::NewError("expected int32 for first argument of NumberInt constructor, got " + argText(args[0])));
}

bson::Value decodeState::getNumberLong() {
  bson::A args = genericArgs("NumberLong", 1, true);
  std::optional<Number> n;
  if (auto* num = Unbox<Number>(args[0])) n = *num;
  else if (auto* s = args[0].Get<std::string>()) n = Number{*s};
  // Same scheme as getNumberInt, with the 64-bit conversion deciding what is accepted.
  if (n) {
    if (auto v = n->Int64()) return Box(NumberLong{*v});
  }
  error(base::NewError("expected int64 for first argument of NumberLong constructor, got " + argText(args[0])));
}

bson::Value decodeState::getObjectId() {
  bson::A args = genericArgs("ObjectId", 1, false);
  auto* s = args[0].Get<std::string>();
  if (!s) error(base::NewError("expected string for first argument of ObjectId constructor"));
  return Box(ObjectId{std::move(*s)});
}

bson::Value decodeState::getRegexp() {
  bson::A args = genericArgs("RegExp", 2, false);
  auto* pattern = args[0].Get<std::string>();
  if (!pattern) error(base::NewError("expected string for first argument of RegExp constructor"));
  auto* options = args[1].Get<std::string>();
  if (!options) error(base::NewError("expected string for second argument of RegExp constructor"));
  return Box(RegExp{std::move(*pattern), std::move(*options)});
}

bson::Value decodeState::getTimestamp() {
  bson::A args = genericArgs("Timestamp", 2, true);
  auto* t = Unbox<Number>(args[0]);
  // Seconds and increment are converted separately so the error can say which argument was wrong.
  auto seconds = t ? t->Uint32() : std::unexpected(base::Error());
  if (!seconds) error(base::NewError("expected uint32 for first argument of Timestamp constructor"));
  auto* i = Unbox<Number>(args[1]);
  auto increment = i ? i->Uint32() : std::unexpected(base::Error());
  if (!increment) error(base::NewError("expected uint32 for second argument of Timestamp constructor"));
  return Box(Timestamp{*seconds, *increment});
}

bson::Value decodeState::getDBRef() {
  // numbers is false because the second argument is passed on as it is, so its numbers should
  // follow the caller's setting.
  bson::A args = genericArgs("DBRef", 2, false);
  auto* coll = args[0].Get<std::string>();
  if (!coll) error(base::NewError("expected string for first argument of DBRef constructor"));
  return Box(DBRef{std::move(*coll), std::move(args[1]), ""});
}

bson::Value decodeState::getDBPointer() {
  bson::A args = genericArgs("DBPointer", 2, false);
  auto* ns = args[0].Get<std::string>();
  if (!ns) error(base::NewError("expected string for first argument of DBPointer constructor"));
  auto* id = Unbox<ObjectId>(args[1]);
  if (!id) error(base::NewError("expected ObjectId for second argument of DBPointer constructor"));
  // The ObjectId argument holds text of any content, so the conversion can still fail after the
  // type check.
  auto oid = objectIdFromHex(id->value);
  if (!oid) error(badPointerId(id->value));
  return Box(DBPointer{std::move(*ns), *oid});
}

bson::Value decodeState::getNewLiteral() {
  // Consumes the first letter of the name, then literalInterface reads the rest and builds the
  // value.
  if (scanWhile(opSpace) != opLiteralStart) error(base::NewError("expected beginning of constructor"));
  return literalInterface();
}

// Reads a literal of the form /pattern/options, entered with the first pattern byte just scanned.
// It finds both parts by offset, then copies the pattern whole if nothing in it needs work, or
// decodes it byte by byte. In "/ab/i" the pattern starts at index 1 and the closing slash is at 3,
// so raw is "ab" and the options start at 4.
void decodeState::regexp(std::string& pattern, std::string& options) {
  const size_t start = off - 1;
  if (scanWhile(opPattern) != opOptions) error(base::NewError("expected beginning of regular expression options"));
  std::string_view raw = data.substr(start, off - 1 - start);
  const size_t optStart = off;
  int op = scanWhile(opOptions);
  // The byte that ended the options is left out. The cap covers input that stops inside the
  // options, where off may have run past the end of data.
  options.assign(data.substr(optStart, std::min(off, data.size() + 1) - 1 - optStart));
  // The byte after the options belongs to the surrounding text and is returned to the scanner.
  stepBack(op);

  bool plain = true;
  for (size_t i = 0; i < raw.size() && plain;) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\' || c == '/' || c < 0x20) plain = false;
    else if (c < 0x80) ++i;
    else {
      DecodedRune d = DecodeRune(raw.substr(i));
      // An error rune of size 1 marks a malformed byte; a correctly encoded U+FFFD takes three
      // bytes and can be copied.
      if (d.rune == kRuneError && d.size == 1) plain = false;
      i += d.size;
    }
  }
  if (plain) {
    pattern.assign(raw);
    return;
  }
  pattern.clear();
  pattern.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape, and reading raw[i + 1] would run past
      // the view.
      if (i + 1 >= raw.size()) error(errPhase());
      char e = raw[i + 1];
      switch (e) {
        case '\'':
        case '/':
        case '\\':
        case '"':
          pattern += e;
          i += 2;
          continue;
        case 'b':
          pattern += '\b';
          i += 2;
          continue;
        case 'f':
          pattern += '\f';
          i += 2;
          continue;
        case 'n':
          pattern += '\n';
          i += 2;
          continue;
        case 'r':
          pattern += '\r';
          i += 2;
          continue;
        case 't':
          pattern += '\t';
          i += 2;
          continue;
        case 'u': {
          int r = getu4(raw.substr(i));
          if (r < 0) error(base::NewError("non-hexadecimal character found"));
          // Steps over the backslash, the u and four digits.
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            int r2 = getu4(raw.substr(i));
            // A high surrogate counts only together with a low one right after it. D83D and DE00
            // combine to 0x10000 + 0xF400 + 0x200, which is 0x1F600.
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              i += 6;
              AppendUTF8(pattern,
                         0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) + (static_cast<uint32_t>(r2) - 0xDC00));
              continue;
            }
            // An unpaired surrogate becomes the replacement rune. A second escape that did not fit
            // has not been skipped, so the next round decodes it on its own.
            r = static_cast<int>(kRuneError);
          }
          AppendUTF8(pattern, static_cast<uint32_t>(r));
          continue;
        }
        default: error(base::NewError("invalid escape character"));
      }
    }
    if (c == '/' || c < 0x20) error(base::NewError("regular expression pattern cannot contain unescaped '/'"));
    if (c < 0x80) {
      pattern += static_cast<char>(c);
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(raw.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      // One bad byte is replaced and skipped, so decoding resumes at the very next byte.
      AppendUTF8(pattern, kRuneError);
      ++i;
    } else {
      pattern.append(raw.substr(i, d.size));
      i += d.size;
    }
  }
}

}  // namespace common::json
