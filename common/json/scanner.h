// The extended JSON scanner: a state machine fed one byte at a time that
// answers each byte with a scan code telling where values, keys, members and
// constructor arguments begin and end. It holds no text; callers feed it.
//
// The dialect is JSON plus single-quoted strings, unquoted keys, numbers with a
// leading plus or point, hexadecimal integers, Infinity, NaN, regular
// expression literals, undefined, MinKey, MaxKey and constructor calls such as
// ObjectId(...) or NumberLong(...), optionally after `new`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace common::json {

// Scan codes. Codes below opEnd let the scan continue; opEnd and opError stop it.
enum : int {
  opContinue = 0,      // a byte inside a value; nothing to report
  opLiteralStart = 1,  // first byte of a literal (string, number, keyword, name, /regexp/)
  opObjectStart = 2,   // {
  opKeyDone = 3,       // the colon after a key
  opMemberDone = 4,    // the comma after a member
  opObjectEnd = 5,     // }
  opArrayStart = 6,    // [
  opElementDone = 7,   // the comma after an element
  opArrayEnd = 8,      // ]
  opCtorStart = 9,     // the ( of a constructor call
  opArgDone = 10,      // the comma after a constructor argument
  opCtorEnd = 11,      // the ) of a constructor call
  opPattern = 12,      // a byte of a regular-expression pattern
  opOptions = 13,      // the slash ending the pattern, and each option letter
  opSpace = 14,        // whitespace that may be skipped
  opEnd = 15,          // the top-level value ended before this byte
  opError = 16,        // a syntax error was recorded in err
};

// Kinds of open containers on the parse stack.
enum ParseKind : uint8_t {
  inObjectKey = 0,    // inside an object, before a member's colon
  inObjectValue = 1,  // after the colon
  inArray = 2,
  inCtorArgs = 3,  // inside a constructor's argument list
};

// A syntax error: its text is msg; Offset is the number of bytes fed by
// checkValid when it was found (the 1-based position of the offending byte,
// or the text's length for an error found at its end). Reached from a
// base::Error with err.As<SyntaxError>().
struct SyntaxError : base::ErrorDetail {
  SyntaxError(std::string m, int64_t off) : msg(std::move(m)), Offset(off) {}
  std::string msg;
  int64_t Offset;
  // A base::Error with the text msg carrying this detail.
  static base::Error Make(std::string msg, int64_t offset);
};

// The states. Keyword tails (the rest of BinData, NumberLong, ...) share one
// state, stateTail, whose keyword and position live in the scanner.
enum class State : uint8_t {
  stateBeginValue,
  stateBeginValueOrEmpty,
  stateBeginStringOrEmpty,
  stateBeginString,
  stateInUnquotedString,
  stateEndValue,
  stateEndTop,
  stateInString,
  stateInStringEsc,
  stateInStringEscU,
  stateInStringEscU1,
  stateInStringEscU12,
  stateInStringEscU123,
  stateInSingleQuotedString,
  stateInSingleQuotedStringEsc,
  stateInSingleQuotedStringEscU,
  stateInSingleQuotedStringEscU1,
  stateInSingleQuotedStringEscU12,
  stateInSingleQuotedStringEscU123,
  stateSign,
  state1,
  state0,
  stateHex,
  stateDot,
  stateDot0,
  stateE,
  stateESign,
  stateE0,
  stateT,
  stateTr,
  stateTru,
  stateF,
  stateFa,
  stateFal,
  stateFals,
  stateN,
  stateNu,
  stateNul,
  stateNe,
  stateNew,
  stateUpperN,
  stateUpperNa,
  stateNumberUpperN,
  stateUpperNu,
  stateUpperNumber,
  stateM,
  stateUpperMa,
  stateUpperMi,
  stateD,
  stateDa,
  stateDat,
  stateDB,
  stateDBR,
  stateDBP,
  stateDb,
  stateB,
  stateI,
  stateIn,
  stateIS,
  stateISO,
  stateO,
  stateR,
  stateUpperT,
  stateU,
  stateTail,
  stateBeginObjectValue,
  stateConstructor,
  stateBeginCtorOrEmpty,
  stateOptionalConstructor,
  stateInParen,
  stateInRegexpPattern,
  stateInRegexpPatternEsc,
  stateInRegexpPatternEscU,
  stateInRegexpPatternEscU1,
  stateInRegexpPatternEscU12,
  stateInRegexpPatternEscU123,
  stateInRegexpOptions,
  stateError,
  stateRedo,
};

// One scanner belongs to one caller at a time. Fields are public so the
// decoder can drive it as it needs (skip a value, drop a pending undo).
struct scanner {
  State state = State::stateBeginValue;  // handles the next byte
  bool endTop = false;                   // the top-level value is complete
  std::vector<ParseKind> parseState;     // open containers, innermost last
  base::Error err;                       // the recorded syntax error
  bool redo = false;                     // a scan code waits to be re-delivered
  int redoCode = 0;
  State redoState = State::stateBeginValue;
  int64_t bytes = 0;  // bytes fed by checkValid; the offset of syntax errors

  // The keyword tail being matched in stateTail: tailWord[tailPos] is the
  // next expected byte; tailNext follows its last byte.
  std::string_view tailWord;
  uint8_t tailPos = 0;
  State tailNext = State::stateBeginValue;

  // Back to the beginning of a value; bytes is kept.
  void reset();
  // Feeds one byte (0-255) and returns its scan code.
  int step(int c);
  // Ends the input: opEnd, or opError with err set.
  int eof();
  // The next byte fed is not examined: that feed returns code once and the
  // scanner goes on in its present state. The caller feeds the same byte again.
  // Twice without a feed in between is a programming fault and aborts.
  void undo(int code);

  // Container stack operations, also used by the decoder.
  void pushParseState(ParseKind k) { parseState.push_back(k); }
  void popParseState();

 private:
  int error(int c, std::string_view context);
  int tail(std::string_view word, uint8_t pos, State next);
  int beginValue(int c);
  int beginExtendedValue(int c);
  int beginString(int c);
  int endValue(int c);
  int endTopState(int c);
  int number0(int c);
};

// "'x'": a byte quoted for a syntax-error text.
std::string quoteChar(int c);

// Runs a fresh pass over the whole text: none, or the SyntaxError.
base::Error checkValid(std::string_view data, scanner& scan);

// Cuts the next complete value off the front of data.
struct NextValueResult {
  std::string_view value;
  std::string_view rest;
  base::Error err;
};
NextValueResult nextValue(std::string_view data, scanner& scan);

// Appends src to dst without insignificant whitespace (by the scanner's
// verdict). With escape on "<", ">", "&" become \u003c, \u003e, \u0026; U+2028
// and U+2029 always become \u2028 and \u2029. On a syntax error dst is left as
// it was and the scanner's error is returned.
base::Error compact(std::string& dst, std::string_view src, bool escape);

}  // namespace common::json
