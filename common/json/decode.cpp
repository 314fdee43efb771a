/*
 * Turns extended JSON text into BSON values and holds the parts of the decoder that do not depend
 * on a slot type. scanWhile feeds bytes to the scanner and hands codes to the readers;
 * valueInterface picks a reader by code, and containers recurse through it. off and scan describe
 * the same place in the text, so whatever moves one must bring the other along. A number that fits
 * no type is recorded in savedError and decoding goes on, while error() throws and ends it in
 * runDecode.
 */
#include "common/json/decode.h"

#include "common/json/text.h"

namespace common::json {

namespace {

// Thrown by decodeState::error and caught by runDecode: the decode ends at once.
struct DecodeAbort {
  base::Error err;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 0xD800 to 0xDBFF open a pair, 0xDC00 to 0xDFFF close one.
bool isSurrogate(int r) { return r >= 0xD800 && r < 0xE000; }

}  // namespace

base::Error UnmarshalTypeError::Make(std::string value, std::string type) {
  // Built before the return statement, which moves both strings into the detail.
  std::string text = "json: cannot unmarshal " + value + " into value of type " + type;
  return base::Error::New(std::move(text), {}, std::make_shared<UnmarshalTypeError>(std::move(value), std::move(type)));
}

base::Error InvalidUnmarshalError::Make(std::string type) {
  std::string text = "json: cannot unmarshal into a null " + type;
  return base::Error::New(std::move(text), {}, std::make_shared<InvalidUnmarshalError>(std::move(type)));
}

const base::Error& errPhase() {
  static const base::Error err = base::NewError("JSON decoder out of sync - data changing underfoot?");
  return err;
}

const base::Error& ErrTooDeep() {
  // The limit is spelled out in the text, so it has to change together with kMaxNesting.
  static const base::Error err = base::NewError("json: containers nested deeper than 1000 levels");
  return err;
}

base::Error detail::runDecode(decodeState& d, void (*fn)(decodeState&, void*), void* target) {
  try {
    // Unmarshal has already run this scanner over the whole text in checkValid, so it must go back
    // to its start state.
    d.scan.reset();
    fn(d, target);
  } catch (DecodeAbort& a) {
    // An abort wins over an error recorded earlier. Values stored before it stay in the target.
    return std::move(a.err);
  }
  return d.savedError;
}

void decodeState::error(base::Error err) { throw DecodeAbort{std::move(err)}; }

int decodeState::scanWhile(int op) {
  for (;;) {
    int newOp;
    if (off >= data.size()) {
      newOp = scan.eof();
      // One past the end, so that stepBack after the end lands on data.size(). For the text 12,
      // off goes to 3, back to 2, and readLiteral cuts out both digits.
      off = data.size() + 1;
    } else {
      newOp = scan.step(static_cast<unsigned char>(data[off]));
      ++off;
    }
    if (newOp != op) return newOp;
  }
}

// Expects off on the opening byte, which is why callers decrement it first. The container is
// measured with nextscan, so scan keeps its own nesting stack.
std::string_view decodeState::next() {
  const char open = data[off];
  NextValueResult r = nextValue(data.substr(off), nextscan);
  if (r.err) error(r.err);
  off = data.size() - r.rest.size();
  // scan has seen the opening byte only: close the container for it.
  scan.step(open == '{' ? '}' : ']');
  return r.value;
}

void decodeState::skipValue() {
  // off may be data.size() + 1 once the end was fed, and substr throws for a start beyond the
  // size.
  NextValueResult r = nextValue(data.substr(std::min(off, data.size())), nextscan);
  if (r.err) error(r.err);
  off = data.size() - r.rest.size();
  // scan still stands before the value: feed it the shortest value there is.
  if (scan.redo) {
    // A stepped-back code is still pending; left in place, it would be delivered again instead of
    // the first quote being read.
    scan.redo = false;
    scan.state = State::stateBeginValue;
  }
  scan.step('"');
  scan.step('"');
  if (!scan.parseState.empty() && scan.parseState.back() == inObjectKey) {
    // It took the string for an object key: finish that object.
    scan.step(':');
    scan.step('"');
    scan.step('"');
    scan.step('}');
  }
}

std::string_view decodeState::readLiteral() {
  const size_t start = off - 1;
  int op = scanWhile(opContinue);
  // The ending code belongs to the enclosing reader. In [12,3] the comma is read at index 3 and
  // given back, leaving the item 12 and the comma for the array loop.
  stepBack(op);
  return data.substr(start, off - start);
}

std::string decodeState::readKey() {
  const size_t start = off - 1;
  int op = scanWhile(opContinue);
  // The code that ended the key is not stepped back, so off is one past that byte. In {ab:1},
  // start is 1 and off is 4, which gives length 2.
  auto key = maybeUnquote(data.substr(start, off - 1 - start));
  if (!key) error(errPhase());
  if (op == opSpace) op = scanWhile(opSpace);
  if (op != opKeyDone) error(errPhase());
  return std::move(*key);
}

bson::Value decodeState::valueInterface(bool ordered) {
  int op = scanWhile(opSpace);
  // Checked after scanWhile so that the container just opened counts, and before recursing into
  // it: 1000 levels pass, the next one aborts.
  if (scan.parseState.size() > kMaxNesting) error(ErrTooDeep());
  switch (op) {
    case opLiteralStart: return literalInterface();
    case opObjectStart: return ordered ? bson::Value(bsonDInterface()) : bson::Value(objectInterface());
    case opArrayStart: return bson::Value(arrayInterface(ordered));
    default: error(errPhase());
  }
}

bson::A decodeState::arrayInterface(bool ordered) {
  bson::A v;
  for (;;) {
    int op = scanWhile(opSpace);
    if (op == opArrayEnd) break;
    // Not the end, so this byte starts an element; valueInterface has to see its code again.
    stepBack(op);
    v.push_back(valueInterface(ordered));
    op = scanWhile(opSpace);
    if (op == opArrayEnd) break;
    if (op != opElementDone) error(errPhase());
  }
  return v;
}

bson::M decodeState::objectInterface() {
  bson::M m;
  for (;;) {
    int op = scanWhile(opSpace);
    if (op == opObjectEnd) break;
    if (op != opLiteralStart) error(errPhase());
    std::string key = readKey();
    // A repeated key keeps its last value: {a:1,a:2} gives a = 2.
    m.insert_or_assign(std::move(key), valueInterface(false));
    op = scanWhile(opSpace);
    if (op == opObjectEnd) break;
    if (op != opMemberDone) error(errPhase());
  }
  return m;
}

bson::D decodeState::bsonDInterface() {
  bson::D d;
  for (;;) {
    int op = scanWhile(opSpace);
    if (op == opObjectEnd) break;
    if (op != opLiteralStart) error(errPhase());
    std::string key = readKey();
    bson::Value v = valueInterface(true);
    // Members are appended in text order, and a repeated key stays as a second element.
    d.push_back(bson::Elem{std::move(key), std::move(v)});
    op = scanWhile(opSpace);
    if (op == opObjectEnd) break;
    if (op != opMemberDone) error(errPhase());
  }
  return d;
}

bson::Value decodeState::literalInterface() {
  std::string_view item = readLiteral();
  const char c = item[0];
  // The second letter tells null from new, which starts a constructor call.
  if (item.size() >= 2 && c == 'n' && item[1] == 'u') return bson::Value();
  if (c == '"' || c == '\'') {
    auto s = unquote(item);
    if (!s) error(errPhase());
    return bson::Value(std::move(*s));
  }
  if (c == 't' || c == 'f') return bson::Value(c == 't');
  if (isNumberItem(item)) {
    auto n = convertNumber(item);
    if (!n) {
      saveError(n.error());
      // Null stands in for the number so that the rest of the text is still decoded; the recorded
      // error is returned at the end.
      return bson::Value();
    }
    return std::move(*n);
  }
  bson::Value out;
  if (!getExtendedLiteral(item, out)) error(errPhase());
  return out;
}

std::expected<bson::Value, base::Error> decodeState::convertNumber(std::string_view text) const {
  Number n{std::string(text)};
  if (useNumber) return Box(std::move(n));
  if (auto i = n.Int64()) {
    // 2147483647 becomes int32, 2147483648 becomes int64. Literals that Int64 refuses go on to
    // Float64.
    if (*i >= INT32_MIN && *i <= INT32_MAX) return bson::Value(static_cast<int32_t>(*i));
    return bson::Value(static_cast<int64_t>(*i));
  }
  if (auto f = n.Float64()) return bson::Value(*f);
  return std::unexpected(UnmarshalTypeError::Make("number " + n.value, "float64"));
}

base::Error decodeState::ctorNumArgsMismatch(std::string_view name, size_t expected, size_t received) {
  // An empty error means that the counts agree.
  if (expected == received) return {};
  return base::Errorf("expected %v argument%v to %v constructor, but %v received", expected, expected > 1 ? "s" : "",
                      name, received);
}

// Entered inside the argument list. Objects among the arguments become bson::M, and the number of
// arguments is not checked here.
bson::A decodeState::ctorInterface() {
  bson::A args;
  for (;;) {
    int op = scanWhile(opSpace);
    if (op == opCtorEnd) break;
    stepBack(op);
    args.push_back(valueInterface(false));
    op = scanWhile(opSpace);
    if (op == opCtorEnd) break;
    if (op != opArgDone) error(errPhase());
  }
  return args;
}

int getu4(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int r = 0;
  for (size_t i = 2; i < 6; ++i) {
    int h = hexValue(s[i]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

std::optional<std::string> unquote(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const char quote = s.front();
  if ((quote != '"' && quote != '\'') || (s.back() != '"' && s.back() != '\'')) return std::nullopt;
  s = s.substr(1, s.size() - 2);

  // Fast path: nothing to decode.
  size_t r = 0;
  while (r < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[r]);
    // Both quote kinds leave the fast path; the slow loop below decides which one is allowed.
    if (c == '\\' || c == '"' || c == '\'' || c < 0x20) break;
    if (c < 0x80) {
      ++r;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(r));
    // Size 1 marks an ill-formed byte. A U+FFFD really written in the text takes three bytes and
    // is kept as it is.
    if (d.rune == kRuneError && d.size == 1) break;
    r += d.size;
  }
  if (r == s.size()) return std::string(s);

  std::string out;
  out.reserve(s.size() + 8);
  out.append(s.substr(0, r));
  while (r < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[r]);
    if (c == '\\') {
      ++r;
      if (r >= s.size()) return std::nullopt;
      switch (s[r]) {
        case '"':
        case '\'':
        case '\\':
        case '/':
          out += s[r];
          ++r;
          break;
        case 'b':
          out += '\b';
          ++r;
          break;
        case 'f':
          out += '\f';
          ++r;
          break;
        case 'n':
          out += '\n';
          ++r;
          break;
        case 'r':
          out += '\r';
          ++r;
          break;
        case 't':
          out += '\t';
          ++r;
          break;
        case 'u': {
          // Back to the backslash, because getu4 expects the whole escape.
          --r;
          int rr = getu4(s.substr(r));
          if (rr < 0) return std::nullopt;
          r += 6;
          if (isSurrogate(rr)) {
            int rr2 = getu4(s.substr(r));
            if (rr < 0xDC00 && rr2 >= 0xDC00 && rr2 < 0xE000) {
              r += 6;
              AppendUTF8(
                  out, 0x10000 + ((static_cast<uint32_t>(rr) - 0xD800) << 10) + (static_cast<uint32_t>(rr2) - 0xDC00));
              break;
            }
            rr = static_cast<int>(kRuneError);
          }
          AppendUTF8(out, static_cast<uint32_t>(rr));
          break;
        }
        default: return std::nullopt;
      }
    } else if (c == static_cast<unsigned char>(quote) || c < 0x20) {
      // The other quote kind may stand unescaped: 'a"b' gives a"b.
      return std::nullopt;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++r;
    } else {
      DecodedRune d = DecodeRune(s.substr(r));
      if (d.rune == kRuneError && d.size == 1) {
        AppendUTF8(out, kRuneError);
        ++r;
      } else {
        out.append(s.substr(r, d.size));
        r += d.size;
      }
    }
  }
  return out;
}

std::optional<std::string> maybeUnquote(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  // A quote at just one end also goes to unquote, which refuses it, so "ab without its closing
  // quote is not taken as a bare key.
  if (!isQuote(s.front()) && !isQuote(s.back())) return std::string(s);
  return unquote(s);
}

}  // namespace common::json
