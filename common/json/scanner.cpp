/*
 * Recognizes the extended JSON dialect one byte at a time: step switches on the current state,
 * moves to the next one and answers with a scan code. Open containers sit on a stack, and endValue
 * reads its top to decide what may follow a finished value. Numbers and unquoted keys have no
 * closing byte, so the first byte that cannot belong to them goes straight to endValue; eof
 * supplies a blank for a number that runs to the end of the text. checkValid and nextValue drive
 * the machine in the order reset, step, eof.
 */
#include "common/json/scanner.h"

#include <memory>

#include "base/abort.h"
#include "base/format.h"

namespace common::json {

namespace {

using enum State;

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isHex(int c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

base::Error SyntaxError::Make(std::string msg, int64_t offset) {
  // The detail copies msg here, before the next line moves it into the error; in the other order
  // the detail would get a moved-from string.
  auto detail = std::make_shared<SyntaxError>(msg, offset);
  return base::Error::New(std::move(msg), {}, std::move(detail));
}

// Takes a byte value 0-255. A negative c would fall into the control-byte branch and index kHex
// below its start.
std::string quoteChar(int c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  switch (c) {
    case '\\': out += "\\\\"; break;
    case 0x07: out += "\\a"; break;
    case 0x08: out += "\\b"; break;
    case 0x0C: out += "\\f"; break;
    case 0x0A: out += "\\n"; break;
    case 0x0D: out += "\\r"; break;
    case 0x09: out += "\\t"; break;
    case 0x0B: out += "\\v"; break;
    default:
      // Control bytes without a short escape: 0x1F gives kHex[1] and kHex[15], hence \x1f.
      if (c < 0x20) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else if ((c >= 0x7F && c <= 0xA0) || c == 0xAD) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        // The byte is taken as a code point, not as a piece of UTF-8: 0xE9 is appended as the two
        // bytes C3 A9.
        base::AppendRune(out, static_cast<uint32_t>(c));
      }
  }
  out += '\'';
  return out;
}

// The tail fields and redoCode keep their old values, which does no harm: tail and undo write them
// before entering the states that read them.
void scanner::reset() {
  state = stateBeginValue;
  parseState.clear();
  err = {};
  redo = false;
  endTop = false;
}

// Needs a non-empty stack. Since state is overwritten here, a pending undo is lost with it, and
// redo must be cleared too or the next undo would abort. Closing the outermost container sets
// endTop at once, without waiting for another byte.
void scanner::popParseState() {
  parseState.pop_back();
  redo = false;
  if (parseState.empty()) {
    state = stateEndTop;
    endTop = true;
  } else {
    state = stateEndValue;
  }
}

int scanner::error(int c, std::string_view context) {
  // stateError answers opError to whatever follows, so the first error and its offset stay in err
  // until reset.
  state = stateError;
  std::string msg = "invalid character ";
  msg += quoteChar(c);
  msg += ' ';
  msg += context;
  // The offset is whatever the driver has counted so far. checkValid counts a byte before feeding
  // it, which makes the position 1-based.
  err = SyntaxError::Make(std::move(msg), bytes);
  return opError;
}

int scanner::eof() {
  // err goes first because both can be set: a bad byte after a complete value leaves endTop true
  // and answers opEnd, and here the error must win.
  if (err) return opError;
  if (endTop) return opEnd;
  // A number ends only when a foreign byte arrives, so "123" needs this blank to reach endValue
  // and set endTop. Inside "tru" the same blank is a wrong byte and records its own error, which
  // the lines below keep.
  step(' ');
  if (endTop) return opEnd;
  if (!err) err = SyntaxError::Make("unexpected end of JSON input", bytes);
  return opError;
}

void scanner::undo(int code) {
  if (redo) base::Abort("json: invalid use of scanner");
  redoCode = code;
  // There is a single slot for the saved state. A second undo would save stateRedo itself and lose
  // the real state, which is why redo is tested first.
  redoState = state;
  state = stateRedo;
  redo = true;
}

// Serves both to enter a keyword's tail and to advance in it. pos counts the bytes already
// matched, the present one included: after "Bi" the call is tail("BinData", 2, ...). Only a view
// of word is kept, so it must outlive the match; the calls in step start from string literals.
int scanner::tail(std::string_view word, uint8_t pos, State next) {
  if (pos >= word.size()) {
    state = next;
  } else {
    tailWord = word;
    tailPos = pos;
    tailNext = next;
    state = stateTail;
  }
  return opContinue;
}

int scanner::beginValue(int c) {
  // The comparison is a cheap filter: the four blanks are all at or below ' ', so other bytes skip
  // isSpace. The state stays as it is on a blank.
  if (c <= ' ' && isSpace(c)) return opSpace;
  switch (c) {
    case '"': state = stateInString; return opLiteralStart;
    case '\'': state = stateInSingleQuotedString; return opLiteralStart;
    case '+':
    case '-': state = stateSign; return opLiteralStart;
    case '.': state = stateDot; return opLiteralStart;
    // Zero has its own state because no digit may follow a leading zero: in "010" the 1 reaches
    // endValue and is refused there.
    case '0': state = state0; return opLiteralStart;
    case '[':
      state = stateBeginValueOrEmpty;
      // From here on endValue judges the bytes after each element by this entry, until the
      // matching bracket pops it.
      pushParseState(inArray);
      return opArrayStart;
    case '{':
      state = stateBeginStringOrEmpty;
      // A key is scanned like a value; the inObjectKey entry is what makes endValue demand a colon
      // after it.
      pushParseState(inObjectKey);
      return opObjectStart;
    case 'f': state = stateF; return opLiteralStart;
    case 'n': state = stateN; return opLiteralStart;
    case 't': state = stateT; return opLiteralStart;
  }
  if (c >= '1' && c <= '9') {
    state = state1;
    return opLiteralStart;
  }
  return beginExtendedValue(c);
}

// The first letter only picks a branch, as several names can share it. Constructor names answer
// opLiteralStart as well; a caller learns that it is a call from the later opCtorStart.
int scanner::beginExtendedValue(int c) {
  switch (c) {
    case '/': state = stateInRegexpPattern; return opLiteralStart;
    case 'B': state = stateB; return opLiteralStart;
    case 'D': state = stateD; return opLiteralStart;
    case 'I': state = stateI; return opLiteralStart;
    case 'M': state = stateM; return opLiteralStart;
    case 'N': state = stateUpperN; return opLiteralStart;
    case 'O': state = stateO; return opLiteralStart;
    case 'R': state = stateR; return opLiteralStart;
    case 'T': state = stateUpperT; return opLiteralStart;
    case 'u': state = stateU; return opLiteralStart;
  }
  return error(c, "looking for beginning of value");
}

// Reads the start of a key. A closing brace is not accepted here, so "{a:1,}" fails at its sixth
// byte; the empty object is handled by stateBeginStringOrEmpty in step.
int scanner::beginString(int c) {
  if (isSpace(c)) return opSpace;
  if (c == '"') {
    state = stateInString;
    return opLiteralStart;
  }
  if (c == '\'') {
    state = stateInSingleQuotedString;
    return opLiteralStart;
  }
  // A digit cannot begin an unquoted key, though stateInUnquotedString accepts digits after the
  // first byte.
  if (isLetter(c) || c == '_' || c == '$') {
    state = stateInUnquotedString;
    return opLiteralStart;
  }
  return error(c, "looking for beginning of object key string");
}

// Receives the byte after a finished value, or the bracket closing an empty container. It is
// reached through stateEndValue, or directly from states that learn of the end by meeting a byte
// they cannot use.
int scanner::endValue(int c) {
  // An empty stack means a top-level literal has just ended. Containers do not come this way, as
  // popParseState has already set stateEndTop for them.
  if (parseState.empty()) {
    state = stateEndTop;
    endTop = true;
    return endTopState(c);
  }
  if (isSpace(c)) {
    // Needed when the call comes from a number or key state: in "[1 2]" the scanner would
    // otherwise stay in state1 after the blank and read 2 as one more digit.
    state = stateEndValue;
    return opSpace;
  }
  switch (parseState.back()) {
    case inObjectKey:
      if (c == ':') {
        // The same entry changes kind, so the depth of the stack stays equal to the number of open
        // containers.
        parseState.back() = inObjectValue;
        state = stateBeginValue;
        return opKeyDone;
      }
      return error(c, "after object key");
    case inObjectValue:
      if (c == ',') {
        parseState.back() = inObjectKey;
        state = stateBeginString;
        return opMemberDone;
      }
      if (c == '}') {
        popParseState();
        return opObjectEnd;
      }
      return error(c, "after object key:value pair");
    case inArray:
      if (c == ',') {
        // Not stateBeginValueOrEmpty: after a comma a value must follow, so "[1,]" is refused at
        // the bracket. Constructor arguments follow the same rule.
        state = stateBeginValue;
        return opElementDone;
      }
      if (c == ']') {
        popParseState();
        return opArrayEnd;
      }
      return error(c, "after array element");
    case inCtorArgs:
      if (c == ',') {
        state = stateBeginValue;
        return opArgDone;
      }
      if (c == ')') {
        popParseState();
        return opCtorEnd;
      }
      return error(c, "after constructor argument");
  }
  return error(c, "");
}

// Answers opEnd even for a bad byte, so that nextValue can cut "Date(1)x" before the x, while
// checkValid, which goes on, still finds the recorded error.
int scanner::endTopState(int c) {
  if (!isSpace(c)) error(c, "after top-level value");  // reported by the next byte or eof
  return opEnd;
}

// Decides what may follow the integer digits, for state0 and state1 alike. The x is taken after
// either, so "12x3" passes as well as "0x1F".
int scanner::number0(int c) {
  switch (c) {
    case '.': state = stateDot; return opContinue;
    case 'e':
    case 'E': state = stateE; return opContinue;
    case 'x':
    case 'X': state = stateHex; return opContinue;
  }
  return endValue(c);
}

// Expects c as an unsigned byte; a negative value would count as a control byte in strings. States
// that only skip a blank return without touching state.
int scanner::step(int c) {
  // One keyword byte: accept `want` and move on, or fail with the context.
  auto expect = [&](int want, State next, std::string_view context) -> int {
    if (c == want) {
      state = next;
      return opContinue;
    }
    return error(c, context);
  };

  switch (state) {
    case stateBeginValue: return beginValue(c);
    case stateBeginValueOrEmpty:
      if (isSpace(c)) return opSpace;
      // The closing bracket is accepted here only because nothing has followed the opening one.
      // The top of the stack is still inArray, so endValue pops it and answers opArrayEnd.
      if (c == ']') return endValue(c);
      return beginValue(c);
    case stateBeginStringOrEmpty:
      if (isSpace(c)) return opSpace;
      if (c == '}') {
        // endValue accepts a brace only under inObjectValue. Without this change "{}" would fail
        // with "after object key".
        parseState.back() = inObjectValue;
        return endValue(c);
      }
      return beginString(c);
    case stateBeginString: return beginString(c);
    case stateInUnquotedString:
      if (isLetter(c) || isDigit(c) || c == '_' || c == '$') return opContinue;
      return endValue(c);
    case stateEndValue: return endValue(c);
    case stateEndTop: return endTopState(c);

    // Strings.
    case stateInString:
      if (c == '"') {
        // The closing quote still answers opContinue. The end of the string shows only with the
        // next byte, or with the blank from eof.
        state = stateEndValue;
        return opContinue;
      }
      if (c == '\\') {
        state = stateInStringEsc;
        return opContinue;
      }
      // Bytes from 0x80 up pass unexamined, so the scanner does not check that the text is valid
      // UTF-8.
      if (c < 0x20) return error(c, "in string literal");
      return opContinue;
    // A backslash may escape only the enclosing kind of quote: \' is refused here, and \" in
    // single-quoted strings.
    case stateInStringEsc:
      switch (c) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': state = stateInString; return opContinue;
        case 'u': state = stateInStringEscU; return opContinue;
      }
      return error(c, "in string escape code");
    case stateInStringEscU:
    case stateInStringEscU1:
    case stateInStringEscU12:
    case stateInStringEscU123:
      if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
      state = state == stateInStringEscU123 ? stateInString : static_cast<State>(static_cast<int>(state) + 1);
      return opContinue;
    case stateInSingleQuotedString:
      if (c == '\'') {
        state = stateEndValue;
        return opContinue;
      }
      if (c == '\\') {
        state = stateInSingleQuotedStringEsc;
        return opContinue;
      }
      if (c < 0x20) return error(c, "in string literal");
      return opContinue;
    case stateInSingleQuotedStringEsc:
      switch (c) {
        case '\'':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': state = stateInSingleQuotedString; return opContinue;
        case 'u': state = stateInSingleQuotedStringEscU; return opContinue;
      }
      return error(c, "in string escape code");
    case stateInSingleQuotedStringEscU:
    case stateInSingleQuotedStringEscU1:
    case stateInSingleQuotedStringEscU12:
    case stateInSingleQuotedStringEscU123:
      if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
      state = state == stateInSingleQuotedStringEscU123 ? stateInSingleQuotedString
                                                        : static_cast<State>(static_cast<int>(state) + 1);
      return opContinue;

    // Numbers.
    case stateSign:
      // One byte settles what the sign belongs to. N is not among the choices, so "-NaN" fails at
      // its second byte.
      if (c == '.') state = stateDot;
      else if (c == '0') state = state0;
      else if (c >= '1' && c <= '9') state = state1;
      else if (c == 'I') state = stateI;
      else return error(c, "in numeric literal");
      return opContinue;
    case state1:
      if (isDigit(c)) return opContinue;
      return number0(c);
    case state0: return number0(c);
    case stateHex:
      if (isHex(c)) return opContinue;
      return endValue(c);
    // At least one digit must follow the point, so "1." is an error while ".5" is fine.
    case stateDot:
      if (isDigit(c)) {
        state = stateDot0;
        return opContinue;
      }
      return error(c, "after decimal point in numeric literal");
    case stateDot0:
      if (isDigit(c)) return opContinue;
      if (c == 'e' || c == 'E') {
        state = stateE;
        return opContinue;
      }
      return endValue(c);
    case stateE:
      // At most one sign is taken. Any other byte falls through to stateESign, which demands a
      // digit.
      if (c == '+' || c == '-') {
        state = stateESign;
        return opContinue;
      }
      [[fallthrough]];
    case stateESign:
      if (isDigit(c)) {
        state = stateE0;
        return opContinue;
      }
      return error(c, "in exponent of numeric literal");
    case stateE0:
      if (isDigit(c)) return opContinue;
      return endValue(c);

    // Keywords.
    case stateT: return expect('r', stateTr, "in literal true (expecting 'r')");
    case stateTr: return expect('u', stateTru, "in literal true (expecting 'u')");
    case stateTru: return expect('e', stateEndValue, "in literal true (expecting 'e')");
    case stateF: return expect('a', stateFa, "in literal false (expecting 'a')");
    case stateFa: return expect('l', stateFal, "in literal false (expecting 'l')");
    case stateFal: return expect('s', stateFals, "in literal false (expecting 's')");
    case stateFals: return expect('e', stateEndValue, "in literal false (expecting 'e')");
    case stateN:
      // The byte has been tested already, so expect cannot fail here and its empty context is
      // never shown; the call just moves the state. The same pattern recurs in the branches below.
      if (c == 'e') return expect('e', stateNe, "");
      return expect('u', stateNu, "in literal new or null (expecting 'e' or 'u')");
    case stateNu: return expect('l', stateNul, "in literal null (expecting 'l')");
    case stateNul: return expect('l', stateEndValue, "in literal null (expecting 'l')");
    case stateNe: return expect('w', stateNew, "in literal new (expecting 'w')");
    case stateNew:
      if (isSpace(c)) {
        // The first blank after new still counts as part of the literal; further ones are met in
        // stateBeginObjectValue and answer opSpace.
        state = stateBeginObjectValue;
        return opContinue;
      }
      return error(c, "expected space after new keyword");
    case stateUpperN:
      if (c == 'a') return expect('a', stateUpperNa, "");
      return expect('u', stateUpperNu, "in literal NaN or Number (expecting 'a' or 'u')");
    case stateUpperNa: return expect('N', stateEndValue, "in literal NaN (expecting 'N')");
    // Entered only after new, where a name with N must be a constructor. Hence there is no branch
    // for NaN.
    case stateNumberUpperN: return expect('u', stateUpperNu, "in literal NumberInt or NumberLong (expecting 'u')");
    case stateUpperNu:
      // "Num" is matched, leaving "ber". stateUpperNumber then chooses between the two names, both
      // of which have seven matched bytes by that point.
      if (c == 'm') return tail("Number", 3, stateUpperNumber);
      return error(c, "in literal Number (expecting 'm')");
    case stateUpperNumber:
      if (c == 'I') return tail("NumberInt", 7, stateConstructor);
      if (c == 'L') return tail("NumberLong", 7, stateConstructor);
      return error(c, "in literal NumberInt or NumberLong (expecting 'I' or 'L')");
    case stateM:
      if (c == 'a') return expect('a', stateUpperMa, "");
      return expect('i', stateUpperMi, "in literal MaxKey or MinKey (expecting 'a' or 'i')");
    case stateUpperMa:
      // Unlike the constructors, this name may stand alone, so its tail leads to
      // stateOptionalConstructor.
      if (c == 'x') return tail("MaxKey", 3, stateOptionalConstructor);
      return error(c, "in literal MaxKey (expecting 'x')");
    case stateUpperMi:
      if (c == 'n') return tail("MinKey", 3, stateOptionalConstructor);
      return error(c, "in literal MinKey (expecting 'n')");
    case stateD:
      if (c == 'B') return expect('B', stateDB, "");
      if (c == 'b') return expect('b', stateDb, "");
      return expect('a', stateDa, "in literal Date or DBRef (expecting 'a' or 'B')");
    case stateDa: return expect('t', stateDat, "in literal Date (expecting 't')");
    case stateDat: return expect('e', stateConstructor, "in literal Date (expecting 'e')");
    case stateDB:
      if (c == 'R') return expect('R', stateDBR, "");
      return expect('P', stateDBP, "in state DB (expecting 'R or P')");
    case stateDBR:
      if (c == 'e') return tail("DBRef", 4, stateConstructor);
      return error(c, "in literal DBRef (expecting 'e')");
    case stateDBP:
      if (c == 'o') return tail("DBPointer", 4, stateConstructor);
      return error(c, "in literal DBPointer (expecting 'o')");
    case stateDb:
      if (c == 'r') return tail("Dbref", 3, stateConstructor);
      return error(c, "in literal Dbref (expecting 'r')");
    case stateB:
      if (c == 'i') return tail("BinData", 2, stateConstructor);
      return error(c, "in literal BinData (expecting 'i')");
    case stateI:
      if (c == 'S') return expect('S', stateIS, "");
      return expect('n', stateIn, "in literal Infinity or ISO (expecting 'n' or 'S')");
    case stateIn:
      if (c == 'f') return tail("Infinity", 3, stateEndValue);
      return error(c, "in literal Infinity (expecting 'f')");
    case stateIS: return expect('O', stateISO, "in literal ISODate (expecting 'O')");
    // ISODate goes on in the states that read Date, so a change to stateD or its successors
    // affects both.
    case stateISO: return expect('D', stateD, "in literal ISODate (expecting 'D')");
    case stateO:
      if (c == 'b') return tail("ObjectId", 2, stateConstructor);
      return error(c, "in literal ObjectId (expecting 'b')");
    case stateR:
      if (c == 'e') return tail("RegExp", 2, stateConstructor);
      return error(c, "in literal RegExp (expecting 'e')");
    case stateUpperT:
      if (c == 'i') return tail("Timestamp", 2, stateConstructor);
      return error(c, "in literal Timestamp (expecting 'i')");
    case stateU:
      if (c == 'n') return tail("undefined", 2, stateEndValue);
      return error(c, "in literal undefined (expecting 'n')");
    case stateTail: {
      char want = tailWord[tailPos];
      // In "BinData" the final a is at position 6; tail is then called with 7, the length of the
      // word, and moves to tailNext.
      if (c == static_cast<unsigned char>(want)) return tail(tailWord, tailPos + 1, tailNext);
      std::string context = "in literal ";
      context += tailWord;
      context += " (expecting '";
      context += want;
      context += "')";
      return error(c, context);
    }

    // new, constructors, optional parentheses.
    case stateBeginObjectValue:
      if (isSpace(c)) return opSpace;
      switch (c) {
        // The name after new answers opLiteralStart a second time, the first having been for the n
        // of new. MinKey, MaxKey and ISODate have no entry here and are refused.
        case 'B': state = stateB; return opLiteralStart;
        case 'D': state = stateD; return opLiteralStart;
        case 'N': state = stateNumberUpperN; return opLiteralStart;
        case 'O': state = stateO; return opLiteralStart;
        case 'R': state = stateR; return opLiteralStart;
        case 'T': state = stateUpperT; return opLiteralStart;
      }
      return error(c, "looking for beginning of value");
    case stateConstructor:
      if (isSpace(c)) return opSpace;
      if (c == '(') {
        state = stateBeginCtorOrEmpty;
        // The arguments become a container of their own, so they may hold any value, nested calls
        // included. Nothing here checks their number or kind.
        pushParseState(inCtorArgs);
        return opCtorStart;
      }
      return error(c, "expected '('");
    case stateBeginCtorOrEmpty:
      if (isSpace(c)) return opSpace;
      if (c == ')') return endValue(c);
      return beginValue(c);
    case stateOptionalConstructor:
      // A parenthesis may still follow, so the blank cannot end the name and the state stays.
      // These parentheses never enter the stack, as they can hold only blanks.
      if (isSpace(c)) return opContinue;
      if (c == '(') {
        state = stateInParen;
        return opContinue;
      }
      return endValue(c);
    case stateInParen:
      if (isSpace(c)) return opContinue;
      if (c == ')') {
        state = stateEndValue;
        return opContinue;
      }
      return error(c, "expecting ')' as next character");

    // Regular-expression literals.
    case stateInRegexpPattern:
      if (c == '/') {
        state = stateInRegexpOptions;
        // The closing slash and the letters share one code. In "//" the second slash already
        // closes, giving an empty pattern.
        return opOptions;
      }
      if (c == '\\') {
        state = stateInRegexpPatternEsc;
        return opPattern;
      }
      if (c < 0x20) return error(c, "in regular expression literal");
      return opPattern;
    // An escaped slash stays in the pattern. The escapes are a short fixed list, so \d is refused.
    case stateInRegexpPatternEsc:
      switch (c) {
        case '\'':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': state = stateInRegexpPattern; return opPattern;
        case 'u': state = stateInRegexpPatternEscU; return opPattern;
      }
      return error(c, "in string escape code");
    case stateInRegexpPatternEscU:
    case stateInRegexpPatternEscU1:
    case stateInRegexpPatternEscU12:
    case stateInRegexpPatternEscU123:
      if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
      state =
          state == stateInRegexpPatternEscU123 ? stateInRegexpPattern : static_cast<State>(static_cast<int>(state) + 1);
      return opPattern;
    case stateInRegexpOptions:
      // Letters may repeat and come in any order; the first other byte ends the literal.
      if (c == 'g' || c == 'i' || c == 'm' || c == 's') return opOptions;
      return endValue(c);

    case stateError: return opError;
    case stateRedo:
      // c is ignored: the stored code comes back once and the saved state takes the next byte.
      redo = false;
      state = redoState;
      return redoCode;
  }
  // Each State has a case above, so this is reached only with a value outside the enumeration.
  return opError;
}

// Plain string bytes (not a quote, backslash or control byte) leave the
// string states as they are and answer opContinue; whole-text passes skip
// them in a tight loop.
static bool plainStringByte(unsigned char c, State s) {
  // Must match what step does in the two string states. Only the quote that opened the string
  // stops the run, so the other kind is skipped as plain.
  return c >= 0x20 && c != '\\' && c != (s == State::stateInString ? '"' : '\'');
}

base::Error checkValid(std::string_view data, scanner& scan) {
  scan.reset();
  const size_t n = data.size();
  for (size_t i = 0; i < n; ++i) {
    State s = scan.state;
    if (s == State::stateInString || s == State::stateInSingleQuotedString) {
      size_t j = i;
      while (j < n && plainStringByte(static_cast<unsigned char>(data[j]), s)) ++j;
      // Skipped bytes must be counted or offsets would drift. With a quote, a, b and byte 0x01,
      // the count goes 1, then 3 after the skip, then 4 for the bad byte.
      scan.bytes += static_cast<int64_t>(j - i);
      i = j;
      // The text ended inside a string. Leaving here avoids reading data[n], and eof then reports
      // the unexpected end.
      if (i == n) break;
    }
    ++scan.bytes;
    // opEnd does not stop the loop, as the bytes after the value must be blanks and have to be
    // examined too.
    if (scan.step(static_cast<unsigned char>(data[i])) == opError) return scan.err;
  }
  // Also catches a bad last byte after the value, for which step answered opEnd.
  if (scan.eof() == opError) return scan.err;
  return {};
}

// Both parts of the result are views into data, so its bytes must stay alive as long as they are
// used. Blanks before the value remain in it.
NextValueResult nextValue(std::string_view data, scanner& scan) {
  scan.reset();
  for (size_t i = 0; i < data.size(); ++i) {
    int v = scan.step(static_cast<unsigned char>(data[i]));
    // Relies on opEnd and opError being the highest codes.
    if (v >= opEnd) {
      if (v == opError) return {{}, {}, scan.err};
      // Byte i is the first one after the value, so it opens rest: "[1,[2]],3" is cut at index 7
      // into "[1,[2]]" and ",3".
      return {data.substr(0, i), data.substr(i), {}};
    }
  }
  if (scan.eof() == opError) return {{}, {}, scan.err};
  return {data, {}, {}};
}

}  // namespace common::json
