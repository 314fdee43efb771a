/*
 * Pins the scanner's behaviour from outside, mostly with tables of texts. One group runs
 * checkValid and compares the verdict, the exact error text and the offset; another feeds bytes by
 * hand and compares the scan codes, including those after undo and after an error. The last group
 * checks where nextValue cuts a text. The tables use a fresh scanner for each text, because the
 * byte count survives a reset and would shift the offsets.
 */
#include "common/json/scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace common::json {
namespace {

// offset is compared only when err is set, so the valid texts can leave it at zero.
struct ValidCase {
  std::string text;
  std::string err;  // empty: valid
  int64_t offset = 0;
};

void expectCheck(const ValidCase& c) {
  scanner scan;
  base::Error err = checkValid(c.text, scan);
  if (c.err.empty()) {
    EXPECT_FALSE(err) << "«" << c.text << "»: " << err.Text();
    // A valid text has no detail to look at, so the checks below are for failures only.
    return;
  }
  ASSERT_TRUE(err) << "«" << c.text << "» passed";
  EXPECT_EQ(err.Text(), c.err) << "«" << c.text << "»";
  const SyntaxError* se = err.As<SyntaxError>();
  // Must be fatal, as the next line dereferences se. A fatal assertion leaves only this helper, so
  // the caller's loop still goes on to its other cases.
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Offset, c.offset) << "«" << c.text << "»";
}

// Several entries fix how loose the grammar is: "0x" needs no digits, "12x3" is a number, option
// letters may repeat and "//" is an empty pattern. Arguments are judged by syntax alone, so "Date
// ( 1 , 2 )" passes.
TEST(ScannerTest, AcceptsTheDialect) {
  const char* valid[] = {
      "{}",
      "[]",
      " \t\r\n{} \n",
      "Date()",
      "MinKey()",
      "MaxKey ( )",
      "[MinKey ]",
      "{x: MaxKey ( ) }",
      "{a: 1, $b_2: 2, 'c': 3, \"d\": 4}",
      "{_: [true, false, null, undefined]}",
      "'single \"double\" inside'",
      "\"double 'single' inside\"",
      "'it\\'s'",
      "\"\\\"\\/\\\\\\b\\f\\n\\r\\t\\u00e9\"",
      "\"raw \x7f\xe9\xff bytes\"",
      "0",
      "-0",
      "+1",
      "12.5e-3",
      "1E+9",
      ".5",
      "-.5e3",
      "+.5e-3",
      "0x1F",
      "-0x1f",
      "12x3",
      "0x",
      "0X",
      "Infinity",
      "-Infinity",
      "+Infinity",
      "NaN",
      "/a\\/b/gi",
      "/x/",
      "//",
      "/\\u0041\\t/",
      "/a/gimsgi",
      "[/x/,/y/m]",
      "new Date(1)",
      "new   NumberLong(5)",
      "new\tBinData(0, 'AQID')",
      "new Dbref('a', 1)",
      "BinData(0,'')",
      "Date(1)",
      "DBRef('c', ObjectId('x'))",
      "Dbref('a', 1)",
      "DBPointer('n', ObjectId('x'))",
      "ISODate('2014-01-31T12:34:56Z')",
      "NumberInt(1)",
      "NumberLong('5')",
      "ObjectId(\"x\")",
      "RegExp('a','g')",
      "Timestamp(1, 2)",
      "Date ( 1 , 2 )",
      "NumberLong(NumberInt(5))",
      "{a: Date({b: [1]})}",
      // The bytes after "ISOD" are read by the states of a name beginning with D.
      "ISODBRef(1)",
      "ISODbref(1)",
      "ISODBPointer(1)",
      "-ISODate(1)",
  };
  for (const char* t : valid) expectCheck({t, ""});
}

// Texts that stop too early often complain about a blank they do not contain. It is the one eof
// feeds, and it is not counted: "tru" fails with offset 3, its length, while a bad byte inside a
// text gives its 1-based position.
TEST(ScannerTest, ErrorTextsAndOffsets) {
  const ValidCase cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"[1", "unexpected end of JSON input", 2},
      {"{\"a\":", "unexpected end of JSON input", 5},
      {"1 x", "invalid character 'x' after top-level value", 3},
      {"{} {}", "invalid character '{' after top-level value", 4},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"{a:1,}", "invalid character '}' looking for beginning of object key string", 6},
      {"Date(1,)", "invalid character ')' looking for beginning of value", 8},
      {"010", "invalid character '1' after top-level value", 2},
      {"[010]", "invalid character '1' after array element", 3},
      {"1.5x", "invalid character 'x' after top-level value", 4},
      {"1e5x", "invalid character 'x' after top-level value", 4},
      {"1e", "invalid character ' ' in exponent of numeric literal", 2},
      {"1e+a", "invalid character 'a' in exponent of numeric literal", 4},
      {"-NaN", "invalid character 'N' in numeric literal", 2},
      {"{1: 2}", "invalid character '1' looking for beginning of object key string", 2},
      {"{a 1}", "invalid character '1' after object key", 4},
      {"{a:1 b}", "invalid character 'b' after object key:value pair", 6},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"Date(1 2)", "invalid character '2' after constructor argument", 8},
      {"newDate(1)", "invalid character 'D' expected space after new keyword", 4},
      {"new ISODate(1)", "invalid character 'I' looking for beginning of value", 5},
      {"new MinKey", "invalid character 'M' looking for beginning of value", 5},
      {"Date 1", "invalid character '1' expected '('", 6},
      {"MinKey(1)", "invalid character '1' expecting ')' as next character", 8},
      {"/\\d/", "invalid character 'd' in string escape code", 3},
      {"/a\n/", "invalid character '\\n' in regular expression literal", 3},
      {"/\\u12g4/", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"True", "invalid character 'r' in literal Timestamp (expecting 'i')", 2},
      {"BinDaxa(1)", "invalid character 'x' in literal BinData (expecting 't')", 6},
      {"nul", "invalid character ' ' in literal null (expecting 'l')", 3},
      {"nx", "invalid character 'x' in literal new or null (expecting 'e' or 'u')", 2},
      {"Nx", "invalid character 'x' in literal NaN or Number (expecting 'a' or 'u')", 2},
      {"new Nx", "invalid character 'x' in literal NumberInt or NumberLong (expecting 'u')", 6},
      {"NumberX(1)", "invalid character 'X' in literal NumberInt or NumberLong (expecting 'I' or 'L')", 7},
      {"DBX", "invalid character 'X' in state DB (expecting 'R or P')", 3},
      {"Dx", "invalid character 'x' in literal Date or DBRef (expecting 'a' or 'B')", 2},
      {"ISx", "invalid character 'x' in literal ISODate (expecting 'O')", 3},
      {"Ix", "invalid character 'x' in literal Infinity or ISO (expecting 'n' or 'S')", 2},
      {"Infinit", "invalid character ' ' in literal Infinity (expecting 'y')", 7},
      {"Mx", "invalid character 'x' in literal MaxKey or MinKey (expecting 'a' or 'i')", 2},
      {"unknown", "invalid character 'k' in literal undefined (expecting 'd')", 3},
      {"x", "invalid character 'x' looking for beginning of value", 1},
      // String rules, both quote kinds.
      {"\"a\x01\"", "invalid character '\\x01' in string literal", 3},
      {"'a\tb'", "invalid character '\\t' in string literal", 3},
      {"\"\\'\"", "invalid character '\\'' in string escape code", 3},
      {"'\\\"'", "invalid character '\"' in string escape code", 3},
      {"\"\\x\"", "invalid character 'x' in string escape code", 3},
      {"'\\u00g0'", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"\"abc", "unexpected end of JSON input", 4},
      // Every byte is examined, even after an error-free value is complete.
      {"{}\x01", "invalid character '\\x01' after top-level value", 3},
  };
  for (const auto& c : cases) expectCheck(c);
}

TEST(ScannerTest, QuoteCharEscapesLikeAStringLiteral) {
  const std::pair<int, std::string> cases[] = {
      {'x', "'x'"},        {'\'', "'\\''"},     {'"', "'\"'"},        {'\\', "'\\\\'"},     {'\a', "'\\a'"},
      {'\b', "'\\b'"},     {'\f', "'\\f'"},     {'\n', "'\\n'"},      {'\r', "'\\r'"},      {'\t', "'\\t'"},
      {'\v', "'\\v'"},     {0x01, "'\\x01'"},   {0x1F, "'\\x1f'"},    {0x7F, "'\\u007f'"},  {0x80, "'\\u0080'"},
      {0xA0, "'\\u00a0'"}, {0xAD, "'\\u00ad'"}, {0xE9, "'\xc3\xa9'"}, {0xFF, "'\xc3\xbf'"}, {' ', "' '"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(quoteChar(c), want) << c;
}

// The codes a whole text produces, one per byte, then the code of eof.
std::vector<int> codes(std::string_view text) {
  scanner scan;
  // A new scanner already has these values; the call follows the order that the drivers use.
  scan.reset();
  std::vector<int> out;
  // Goes on through opEnd and opError, unlike the drivers, so that every byte leaves a code. The
  // loop variable is unsigned because step wants 0-255.
  for (unsigned char c : text) out.push_back(scan.step(c));
  out.push_back(scan.eof());
  return out;
}

// Each expected list has one code more than the text has bytes: "{a:[1,'x']}" has 11 bytes and 12
// codes. No code marks the end of a literal; it shows only in the code of the byte after it, such
// as opElementDone after the 1.
TEST(ScannerTest, ScanCodesMarkStructure) {
  struct Case {
    std::string text;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"{a:[1,'x']}",
       {opObjectStart, opLiteralStart, opKeyDone, opArrayStart, opLiteralStart, opElementDone, opLiteralStart,
        opContinue, opContinue, opArrayEnd, opObjectEnd, opEnd}},
      // A constructor name answers 1 then 0, its parenthesis 9.
      {"Date (1,2)",
       {opLiteralStart, opContinue, opContinue, opContinue, opSpace, opCtorStart, opLiteralStart, opArgDone,
        opLiteralStart, opCtorEnd, opEnd}},
      // The first blank after new belongs to the literal; later ones are spaces.
      {"new  Date()",
       {opLiteralStart, opContinue, opContinue, opContinue, opSpace, opLiteralStart, opContinue, opContinue, opContinue,
        opCtorStart, opCtorEnd, opEnd}},
      // Blanks inside MinKey ( ) belong to the literal.
      {"[MinKey ( )]", {opArrayStart, opLiteralStart, 0, 0, 0, 0, 0, 0, 0, 0, 0, opArrayEnd, opEnd}},
      // A regular expression: slash, pattern bytes, closing slash and options.
      {"/a\\//g ", {opLiteralStart, opPattern, opPattern, opPattern, opOptions, opOptions, opEnd, opEnd}},
  };
  for (const auto& c : cases) EXPECT_EQ(codes(c.text), c.want) << c.text;
}

// The blank from eof is taken by stateOptionalConstructor as one that may come before a
// parenthesis. The value therefore never completes, and eof reports the unexpected end. Inside an
// array the closing bracket ends the name, so "[MinKey ]" is valid.
TEST(ScannerTest, BareMinKeyAtTopLevelIsUnfinished) {
  // Either outcome is acceptable; this pins the one we give.
  expectCheck({"MinKey", "unexpected end of JSON input", 6});
}

TEST(ScannerTest, UndoRedeliversTheCodeOnce) {
  scanner scan;
  scan.reset();
  EXPECT_EQ(scan.step('['), opArrayStart);
  EXPECT_EQ(scan.step('1'), opLiteralStart);
  // The state saved here is state1, entered by the 1 just read. The repeated 1 does not reach it,
  // so the number is not extended, and the bracket that follows ends it as usual.
  scan.undo(opLiteralStart);
  EXPECT_EQ(scan.step('1'), opLiteralStart);  // not examined: the code comes back
  EXPECT_EQ(scan.step(']'), opArrayEnd);      // and the state is the one before undo
  EXPECT_EQ(scan.eof(), opEnd);
}

// The first undo must succeed, since it runs in the test process itself. Only the second runs in a
// child process, which has to exit with status 2 and print the given text.
TEST(ScannerDeathTest, UndoTwiceIsAMisuse) {
  scanner scan;
  scan.reset();
  scan.step('[');
  scan.undo(opArrayStart);
  EXPECT_EXIT(scan.undo(opArrayStart), testing::ExitedWithCode(2), "json: invalid use of scanner");
}

TEST(ScannerTest, ErrorsStickUntilReset) {
  scanner scan;
  scan.reset();
  EXPECT_EQ(scan.step('x'), opError);
  // A 1 would be a good start of a value; it is refused only because the scanner stays in
  // stateError.
  EXPECT_EQ(scan.step('1'), opError);
  EXPECT_EQ(scan.eof(), opError);
  // The later byte and the call to eof must not replace the first message.
  EXPECT_EQ(scan.err.Text(), "invalid character 'x' looking for beginning of value");
  // Clears the error and the state together, so the same scanner can read a new value.
  scan.reset();
  EXPECT_EQ(scan.step('1'), opLiteralStart);
  EXPECT_EQ(scan.eof(), opEnd);
}

TEST(ScannerTest, BytesCountAcrossUsesOfOneScanner) {
  scanner scan;
  EXPECT_FALSE(checkValid("[1]", scan));
  // The count goes on from the three bytes of "[1]", so the x, first in its own text, is byte 4. A
  // caller that wants offsets within each text has to set bytes to zero or take a new scanner.
  base::Error err = checkValid("x", scan);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<SyntaxError>()->Offset, 4);
}

// The byte that reveals the end goes to rest, even a blank, as in " rest". It need not be a valid
// continuation: the x after "Date(1)" is left for the caller without an error. Failing texts give
// two empty views.
TEST(NextValueTest, CutsOffTheFirstValue) {
  struct Case {
    std::string text, value, rest, err;
  };
  const Case cases[] = {
      {"{\"a\":1} rest", "{\"a\":1}", " rest", ""},
      {"[1,[2]],3", "[1,[2]]", ",3", ""},
      {"Date(1)x", "Date(1)", "x", ""},
      {"123", "123", "", ""},  // ended by the end of the text
      {"MinKey ( ),", "MinKey ( )", ",", ""},
      {"'a\\'b' c", "'a\\'b'", " c", ""},
      {"[1,}", "", "", "invalid character '}' looking for beginning of value"},
      {"[1", "", "", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    scanner scan;
    // The views point into c.text, which outlives them here because the table stays in place
    // through the loop.
    NextValueResult r = nextValue(c.text, scan);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << c.text << ": " << r.err.Text();
      EXPECT_EQ(r.value, c.value) << c.text;
      EXPECT_EQ(r.rest, c.rest) << c.text;
    } else {
      // Fatal, because the lines below read the error's detail. It ends the whole test, as it
      // stands in the test body and not in a helper.
      ASSERT_TRUE(r.err) << c.text;
      EXPECT_EQ(r.err.Text(), c.err);
      EXPECT_EQ(r.err.As<SyntaxError>()->Offset, 0);  // nextValue does not count
    }
  }
}

}  // namespace
}  // namespace common::json
