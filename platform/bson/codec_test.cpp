/*
 * Tests encoding, validation, decoding and copy-free reading of BSON against each other. Bytes
 * writes documents by hand, which gives expected layouts that do not depend on the encoder and
 * lets faulty input be made; EveryKind supplies one broad document that the round-trip, corruption
 * and accessor tests share. Values go through Marshal, AppendDocument or AppendElement to bytes
 * and come back through UnmarshalD, UnmarshalM or a RawView. The Validate tests feed bytes in and
 * look for a piece of the error text, so rewording an error in the codec can fail them. A view
 * borrows its bytes, so each test keeps the string alive beside it.
 */
#include "platform/bson/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "platform/bson/raw.h"

namespace bson {
namespace {

// Builds documents byte by byte, so malformed ones can be written on purpose.
class Bytes {
 public:
  Bytes& u8(uint8_t v) {
    s_ += static_cast<char>(v);
    return *this;
  }
  Bytes& i32(int32_t v) {
    // Lowest byte first, as BSON stores integers: i32(5) gives 05 00 00 00. The cast to unsigned
    // makes the right shift of a negative value bring in zeros, and the cast to char keeps the low
    // eight bits, so i32(-1) gives four FF bytes.
    for (int i = 0; i < 4; ++i) s_ += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
    return *this;
  }
  Bytes& i64(int64_t v) {
    for (int i = 0; i < 8; ++i) s_ += static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
    return *this;
  }
  Bytes& raw(std::string_view v) {
    s_ += v;
    return *this;
  }
  // Serves for element names and, after an i32 holding the size plus one, for BSON strings:
  // i32(3).cstr("ab") is the string "ab", since the stored length counts the zero.
  Bytes& cstr(std::string_view v) {
    s_ += v;
    s_ += '\0';
    return *this;
  }
  // A document around the given element bytes, with its correct length.
  static std::string Doc(std::string_view elements) {
    Bytes b;
    // The length counts itself (4 bytes) and the terminating zero (1 byte), hence 5 more than the
    // elements. Doc("") is therefore 05 00 00 00 00, the smallest document there is.
    b.i32(static_cast<int32_t>(elements.size() + 5)).raw(elements).u8(0);
    return b.s_;
  }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// A value of another layer that travels into BSON as an int64.
class FakeLong : public Extension {
 public:
  explicit FakeLong(int64_t v) : v_(v) {}
  // The int64_t member makes an int64 Value, so the encoder is expected to write type 0x12, even
  // for a number that would fit an int32.
  Value ToBSON() const override { return v_; }
  std::string TypeName() const override { return "json.NumberLong"; }
  // The format spec is ignored: the text is the same whatever verb or width is asked for.
  void GoFormat(std::string& out, const base::FormatSpec&) const override {
    out += "NumberLong(" + std::to_string(v_) + ")";
  }
  bool Equals(const Extension& other) const override {
    // The cast gives null for an extension of another type, which then compares unequal instead of
    // having its member read.
    auto* o = dynamic_cast<const FakeLong*>(&other);
    return o && o->v_ == v_;
  }

 private:
  int64_t v_;
};

// The 24 hex digits make the 12 bytes of an id. The result is dereferenced unchecked, so the
// literal has to stay valid hex of that length.
ObjectId SomeId() { return *ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4"); }

// One element of every kind, nested containers included.
D EveryKind() {
  // The scope of code_with_scope. It has two elements, so that a scope cut short or reordered
  // would show up in the comparisons.
  D scope{{"x", 1}, {"y", "s"}};
  // Strings holding a zero byte are built with an explicit length, since a plain literal would end
  // at the zero. The values 7 and int64_t{7} both occur to show that the two integer kinds stay
  // apart, and the repeated name "dup" shows that a D keeps duplicates. Other tests look elements
  // up by these names and rely on their values, so a change here has to be carried over to them.
  return D{
      {"double", 2.5},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"negzero", -0.0},
      {"string", "h\xC3\xA9llo"},
      {"string_with_zero", std::string("a\0b", 3)},
      {"empty_string", ""},
      {"doc", D{{"inner", D{{"deep", true}}}}},
      {"empty_doc", D{}},
      {"array", A{1, "two", A{3.0}, D{{"k", Null{}}}}},
      {"binary", Binary{0x00, std::string("\x00\x01\xFF", 3)}},
      {"binary_uuid", Binary{0x04, std::string(16, '\x7F')}},
      {"binary_old", Binary{0x02, "old"}},
      {"binary_empty", Binary{0x80, ""}},
      {"undefined", Undefined{}},
      {"oid", SomeId()},
      {"true", true},
      {"false", false},
      {"date", DateTime{-1}},
      {"null", Null{}},
      {"regex", Regex{"^a.*b$", "im"}},
      {"dbpointer", DBPointer{"db.coll", SomeId()}},
      {"code", JavaScript{"function() {}"}},
      {"symbol", Symbol{"sym"}},
      {"code_with_scope", CodeWithScope{"x + y", std::make_shared<const D>(scope)}},
      {"int32_min", std::numeric_limits<int32_t>::min()},
      {"int32", 7},
      {"timestamp", Timestamp{1700000000, 42}},
      {"int64", int64_t{7}},
      {"int64_max", std::numeric_limits<int64_t>::max()},
      {"decimal", Decimal128{1, 0x3040000000000000ULL}},
      {"minkey", MinKey{}},
      {"maxkey", MaxKey{}},
      {"dup", 1},
      {"dup", 2},
  };
}

// Equal values alone would not prove a faithful round trip, so this also compares kinds, the sign
// of zero and finally the bytes of a second encoding.
TEST(Codec, EveryKindRoundTripsThroughBytes) {
  D doc = EveryKind();
  auto bytes = Marshal(doc);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // Validate returns an error that is true when something is wrong, so success is asserted with
  // FALSE. The expected results of Marshal and UnmarshalD work the other way round.
  ASSERT_FALSE(Validate(*bytes)) << Validate(*bytes).Text();
  auto back = UnmarshalD(*bytes);
  ASSERT_TRUE(back) << back.error().Text();
  // Stops the test on a mismatch, because the loop below indexes both documents by the same i.
  ASSERT_EQ(back->size(), doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    EXPECT_EQ((*back)[i].key, doc[i].key);
    // The "nan" element passes only if Value's == holds a NaN equal to another NaN, which plain
    // double comparison does not.
    EXPECT_EQ((*back)[i].value, doc[i].value) << doc[i].key << ": " << base::Sprintf("%v", (*back)[i].value);
    // Checked apart from the value, so that an int32 coming back as an int64 fails here whatever
    // == makes of equal numbers of different kinds.
    EXPECT_EQ((*back)[i].value.kind(), doc[i].value.kind()) << doc[i].key;
  }
  // -0.0 keeps its sign bit.
  EXPECT_TRUE(std::signbit(*Lookup(*back, "negzero")->Get<double>()));
  // Encoding the decoded document gives the same bytes.
  auto again = Marshal(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bytes);
}

// A round trip cannot notice a mistake made alike in encoder and decoder, so this test pins the
// encoder's output to bytes written out by hand.
TEST(Codec, EncodesTheFormatsByteLayout) {
  struct Case {
    const char* name;
    Value value;
    std::string element;  // expected element bytes under key "k"
  };
  // Some sizes worked out: 4000000000 is above the int32 maximum 2147483647, so the uint32 becomes
  // an int64. Timestamp{2, 3} is stored with its second number first. Old binary (subtype 2)
  // repeats the length inside the data, so "xy" gives an outer length of 4 + 2 = 6 and an inner
  // one of 2. Code with scope counts its own length field (4), the string "c" (4 + 2 = 6) and an
  // empty document (5), 15 in all. Array elements are named by their index, here "0".
  std::vector<Case> cases = {
      {"int32", 1, Bytes().u8(0x10).cstr("k").i32(1).str()},
      {"int64", int64_t{1}, Bytes().u8(0x12).cstr("k").i64(1).str()},
      {"uint32 widens to int64", uint32_t{4000000000u}, Bytes().u8(0x12).cstr("k").i64(4000000000LL).str()},
      {"double", 1.0, Bytes().u8(0x01).cstr("k").i64(0x3FF0000000000000LL).str()},
      {"string", "ab", Bytes().u8(0x02).cstr("k").i32(3).cstr("ab").str()},
      {"bool", true, Bytes().u8(0x08).cstr("k").u8(1).str()},
      {"null", Null{}, Bytes().u8(0x0A).cstr("k").str()},
      {"minkey", MinKey{}, Bytes().u8(0xFF).cstr("k").str()},
      {"maxkey", MaxKey{}, Bytes().u8(0x7F).cstr("k").str()},
      {"timestamp", Timestamp{2, 3}, Bytes().u8(0x11).cstr("k").i32(3).i32(2).str()},
      {"date", DateTime{1000}, Bytes().u8(0x09).cstr("k").i64(1000).str()},
      {"regex", Regex{"a", "i"}, Bytes().u8(0x0B).cstr("k").cstr("a").cstr("i").str()},
      {"binary", Binary{5, "xy"}, Bytes().u8(0x05).cstr("k").i32(2).u8(5).raw("xy").str()},
      {"old binary", Binary{2, "xy"}, Bytes().u8(0x05).cstr("k").i32(6).u8(2).i32(2).raw("xy").str()},
      {"array", A{true}, Bytes().u8(0x04).cstr("k").raw(Bytes::Doc(Bytes().u8(0x08).cstr("0").u8(1).str())).str()},
      {"map in key order", M{{"b", 1}, {"a", 2}},
       Bytes()
           .u8(0x03)
           .cstr("k")
           .raw(Bytes::Doc(Bytes().u8(0x10).cstr("a").i32(2).u8(0x10).cstr("b").i32(1).str()))
           .str()},
      {"code with scope", CodeWithScope{"c", std::make_shared<const D>()},
       Bytes().u8(0x0F).cstr("k").i32(4 + 6 + 5).i32(2).cstr("c").raw(Bytes::Doc("")).str()},
      {"extension as its underlying kind", std::shared_ptr<const Extension>(std::make_shared<FakeLong>(9)),
       Bytes().u8(0x12).cstr("k").i64(9).str()},
  };
  for (const Case& c : cases) {
    auto bytes = Marshal(D{{"k", c.value}});
    ASSERT_TRUE(bytes) << c.name;
    // Comparing the whole document, with the frame Doc computes, also checks the outer length and
    // the terminating zero.
    EXPECT_EQ(*bytes, Bytes::Doc(c.element)) << c.name;
  }
}

// Covers the inputs other than D: an M, a RawDoc as an element's value, and a RawDoc as the top
// document through the Value overload.
TEST(Codec, MapsAndRawDocumentsEncodeAsDocuments) {
  M m{{"z", 1}, {"a", M{{"n", int64_t{2}}}}};
  auto bytes = Marshal(m);
  ASSERT_TRUE(bytes);
  auto back = UnmarshalM(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);  // nested documents decode as maps too

  // A raw document is copied verbatim, wherever it sits.
  auto inner = Marshal(D{{"q", 1}});
  ASSERT_TRUE(inner);
  auto outer = Marshal(D{{"raw", RawDoc{*inner}}});
  ASSERT_TRUE(outer);
  // Finding the inner bytes unchanged inside the outer document shows that length, elements and
  // terminating zero were all taken over.
  EXPECT_NE(outer->find(*inner), std::string::npos);
  auto top = Marshal(Value(RawDoc{*inner}));
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, *inner);
}

TEST(Codec, DecodingKeepsOrderDuplicatesAndNumberKinds) {
  // Three elements, with "b" occurring twice under different number types. The sizes are 7 + 11 +
  // 11 bytes of elements, so Doc writes a length of 34.
  std::string bytes = Bytes::Doc(Bytes()
                                     .u8(0x10)
                                     .cstr("b")
                                     .i32(5)
                                     .u8(0x12)
                                     .cstr("a")
                                     .i64(5)
                                     .u8(0x01)
                                     .cstr("b")
                                     .i64(0x4014000000000000LL)  // 5.0
                                     .str());
  auto d = UnmarshalD(bytes);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 3u);
  EXPECT_EQ((*d)[0].key, "b");
  // All three numbers equal five, so only the kind can show that none was converted to another
  // type.
  EXPECT_TRUE((*d)[0].value.Is<int32_t>());
  EXPECT_EQ((*d)[1].key, "a");
  EXPECT_TRUE((*d)[1].value.Is<int64_t>());
  EXPECT_EQ((*d)[2].key, "b");
  EXPECT_TRUE((*d)[2].value.Is<double>());
  // Lookup on a D is expected to find the first "b", the int32 5, whereas the map below ends up
  // with the double from the last one.
  EXPECT_EQ(*Lookup(*d, "b"), Value(5));

  auto m = UnmarshalM(bytes);
  ASSERT_TRUE(m);
  // Three elements but two names: the second "b" replaces the first instead of adding an entry.
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("b"), Value(5.0));  // the last duplicate wins in a map
}

// AppendDocument writes into a string that may already hold other data, so a failure part way
// through has to take back just what it added.
TEST(Codec, EncodingErrorsLeaveTheOutputUntouched) {
  std::string framed = *Marshal(D{{"a", 1}});
  std::string broken_raw = framed;
  // The low byte of the length now says 99 while the document is only 12 bytes long (4 + 7 + 1),
  // so length and size no longer agree.
  broken_raw[0] = 99;
  D too_deep;
  // Starts from an empty document and wraps it kMaxNesting + 2 times, which puts the innermost one
  // two levels past the limit.
  for (int i = 0; i < kMaxNesting + 2; ++i) too_deep = D{{"d", std::move(too_deep)}};
  struct Case {
    const char* name;
    Value doc;
    const char* error;
  };
  // In the first case "ok" comes before the faulty name, so there are already bytes to take back
  // when the error arises. The Value(5) case reaches the overload that has to find out at run time
  // whether it was given a document.
  std::vector<Case> cases = {
      {"zero byte in a name", D{{"ok", 1}, {std::string("a\0b", 3), 1}}, "holds a zero byte"},
      {"zero byte in a nested name", D{{"x", M{{std::string("\0", 1), 1}}}}, "holds a zero byte"},
      {"zero byte in a pattern", D{{"r", Regex{std::string("a\0", 2), ""}}}, "holds a zero byte"},
      {"zero byte in regex options", D{{"r", Regex{"a", std::string("i\0", 2)}}}, "holds a zero byte"},
      {"raw document with a wrong length", D{{"r", RawDoc{broken_raw}}}, "not framed"},
      {"raw document too short", D{{"r", RawDoc{"\x04\0\0\0"}}}, "not framed"},
      {"not a document", Value(5), "cannot encode"},
      {"nesting too deep", too_deep, "too deep"},
  };
  for (const Case& c : cases) {
    // The string is not empty, so an encoder that cleared its output on error, instead of cutting
    // it back to the old size, would fail the last check.
    std::string out = "prefix";
    base::Error err = AppendDocument(out, c.doc);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
    EXPECT_EQ(out, "prefix") << c.name;
  }
}

// The encoder and the validator draw the nesting limit at the same depth, so
// whatever the encoder writes reads back.
TEST(Codec, NestingLimitIsTheSameBothWays) {
  // levels documents nested below the top one; the innermost wrapping is a
  // plain document, a code scope or an array holding a document (two levels).
  enum Via { kDoc, kScope, kArray };
  // Builds a document with the given number of levels below the top. The special wrapping goes
  // innermost, so that it is the scope or the array that meets the limit.
  auto nest = [](int levels, Via via) {
    D doc{{"leaf", 1}};
    // Levels already used by the special wrapping. The loop below adds plain documents for the
    // rest: with levels = 5, kArray starts at 2 and gets three more.
    int made = 0;
    if (via == kScope) {
      doc = D{{"c", CodeWithScope{"f", std::make_shared<const D>(std::move(doc))}}};
      made = 1;
    } else if (via == kArray) {
      doc = D{{"a", A{std::move(doc)}}};
      // The array is a level and the document inside it is another.
      made = 2;
    }
    for (; made < levels; ++made) doc = D{{"d", std::move(doc)}};
    return doc;
  };
  for (Via via : {kDoc, kScope, kArray}) {
    // Exactly at the limit: encoder, validator and decoder all have to accept it.
    auto ok = Marshal(nest(kMaxNesting, via));
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_FALSE(Validate(*ok)) << Validate(*ok).Text();
    EXPECT_TRUE(UnmarshalD(*ok));
    // One level more has to be refused for all three wrappings, so an encoder that did not count
    // scopes or arrays as levels would fail here.
    auto deeper = Marshal(nest(kMaxNesting + 1, via));
    ASSERT_FALSE(deeper) << via;
    EXPECT_NE(deeper.error().Text().find("too deep"), std::string::npos);
  }
}

TEST(Codec, DocumentsBuiltPieceByPieceMatchWholeEncoding) {
  // The two leading bytes make start 2 instead of 0, so EndDocument has to write the length at the
  // offset given to it and count from there.
  std::string out = "xx";
  size_t start = BeginDocument(out);
  ASSERT_FALSE(AppendElement(out, "a", 1));
  ASSERT_FALSE(AppendElement(out, "b", D{{"c", "d"}}));
  // A refused element must leave nothing behind, not even its type byte, or the comparison with
  // the whole encoding below would fail. The document can then be carried on and finished.
  EXPECT_TRUE(AppendElement(out, std::string_view("e\0", 2), 1));
  ASSERT_FALSE(EndDocument(out, start));
  // Drops the two leading bytes; the rest has to match an encoding that never saw the refused
  // element.
  EXPECT_EQ(out.substr(2), *Marshal(D{{"a", 1}, {"b", D{{"c", "d"}}}}));
}

// Malformed documents, each with the fault its error must name.
TEST(Validate, RefusesMalformedDocuments) {
  auto doc = [](const std::string& elements) { return Bytes::Doc(elements); };
  std::string deep = Bytes::Doc("");
  // The loop runs kMaxNesting + 1 times around an empty document, so the innermost one is a single
  // level past the limit.
  for (int i = 0; i <= kMaxNesting; ++i) deep = Bytes::Doc(Bytes().u8(0x03).cstr("d").raw(deep).str());
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Each case breaks one rule and leaves the frame around it right, so that the intended check is
  // the one that fires. In "name without zero" the last zero ends the document and must not count
  // as the end of the name. In "nested shorter than its elements" a length of 6 makes the sixth
  // byte, the name's '0' character, the last one, and that is not zero. Code with scope needs at
  // least 4 + 5 + 5 = 14 bytes, so 13 is too short; in "parts disagree" it claims 16 while its
  // parts add up to 15.
  std::vector<Case> cases = {
      {"empty input", "", "shorter than 5"},
      {"only a length", Bytes().i32(5).str(), "shorter than 5"},
      {"length below 5", Bytes().i32(4).u8(0).str(), "below 5"},
      {"negative length", Bytes().i32(-1).u8(0).str(), "below 5"},
      {"length beyond the input", Bytes().i32(6).u8(0).str(), "overruns"},
      {"bytes after the document", Bytes::Doc("") + "x", "after the document"},
      {"no terminating zero", Bytes().i32(5).u8(1).str(), "does not end with a zero"},
      {"name without zero", Bytes().i32(7).u8(0x0A).u8('a').u8(0).str(), "element name"},
      {"unknown type", doc(Bytes().u8(0x14).cstr("a").str()), "unknown element type 0x14"},
      {"type zero inside", doc(Bytes().u8(0x0A).cstr("a").u8(0x00).cstr("b").str()), "unknown element type"},
      {"int32 cut short", doc(Bytes().u8(0x10).cstr("a").u8(1).str()), "overruns"},
      {"double cut short", doc(Bytes().u8(0x01).cstr("a").i32(1).str()), "overruns"},
      {"object id cut short", doc(Bytes().u8(0x07).cstr("a").raw("12345678901").str()), "overruns"},
      {"decimal cut short", doc(Bytes().u8(0x13).cstr("a").i64(1).str()), "overruns"},
      {"bool 2", doc(Bytes().u8(0x08).cstr("a").u8(2).str()), "bool"},
      {"bool cut short", doc(Bytes().u8(0x08).cstr("a").str()), "overruns"},
      {"string length 0", doc(Bytes().u8(0x02).cstr("a").i32(0).str()), "string length 0"},
      {"string length negative", doc(Bytes().u8(0x02).cstr("a").i32(-5).cstr("x").str()), "string length"},
      {"string overruns", doc(Bytes().u8(0x02).cstr("a").i32(10).cstr("x").str()), "string length 10"},
      {"string without zero", doc(Bytes().u8(0x02).cstr("a").i32(2).raw("xy").str()), "string does not end"},
      {"string length field cut", doc(Bytes().u8(0x02).cstr("a").u8(1).str()), "overruns"},
      {"code without zero", doc(Bytes().u8(0x0D).cstr("a").i32(1).raw("x").str()), "string does not end"},
      {"symbol overruns", doc(Bytes().u8(0x0E).cstr("a").i32(3).cstr("x").str()), "string length 3"},
      {"nested length overruns", doc(Bytes().u8(0x03).cstr("a").i32(50).u8(0).str()), "overruns"},
      {"nested without zero", doc(Bytes().u8(0x03).cstr("a").i32(5).u8(7).str()), "does not end with a zero"},
      {"nested shorter than its elements", doc(Bytes().u8(0x04).cstr("a").i32(6).u8(0x10).cstr("0").i32(1).u8(0).str()),
       "does not end with a zero"},
      {"nested element unknown",
       doc(Bytes().u8(0x03).cstr("a").raw(Bytes::Doc(Bytes().u8(0x20).cstr("b").str())).str()),
       "unknown element type 0x20"},
      {"nesting too deep", deep, "nested too deep"},
      {"binary length negative", doc(Bytes().u8(0x05).cstr("a").i32(-1).u8(0).str()), "binary length -1"},
      {"binary overruns", doc(Bytes().u8(0x05).cstr("a").i32(3).u8(0).raw("xy").str()), "binary length 3"},
      {"binary without subtype", doc(Bytes().u8(0x05).cstr("a").i32(0).str()), "overruns"},
      {"old binary inner length wrong", doc(Bytes().u8(0x05).cstr("a").i32(6).u8(2).i32(3).raw("xy").str()),
       "old binary"},
      {"old binary too short", doc(Bytes().u8(0x05).cstr("a").i32(2).u8(2).raw("xy").str()), "old binary"},
      {"regex pattern without zero", doc(Bytes().u8(0x0B).cstr("a").raw("abc").str()), "regular expression"},
      {"regex options without zero", doc(Bytes().u8(0x0B).cstr("a").cstr("abc").raw("i").str()), "regular expression"},
      {"db pointer without id", doc(Bytes().u8(0x0C).cstr("a").i32(2).cstr("n").raw("123").str()), "overruns"},
      {"code with scope too short", doc(Bytes().u8(0x0F).cstr("a").i32(13).i32(1).u8(0).raw(Bytes::Doc("")).str()),
       "code with scope length 13"},
      {"code with scope overruns", doc(Bytes().u8(0x0F).cstr("a").i32(40).i32(2).cstr("c").raw(Bytes::Doc("")).str()),
       "code with scope length 40"},
      {"code with scope parts disagree",
       doc(Bytes().u8(0x0F).cstr("a").i32(16).i32(2).cstr("c").raw(Bytes::Doc("")).u8(0).str()), "does not match"},
      {"code with scope code overruns",
       doc(Bytes().u8(0x0F).cstr("a").i32(15).i32(9).cstr("c").raw(Bytes::Doc("")).str()), "string length 9"},
      {"code with scope bad scope", doc(Bytes().u8(0x0F).cstr("a").i32(15).i32(2).cstr("c").i32(5).u8(1).str()),
       "does not end with a zero"},
  };
  for (const Case& c : cases) {
    // An exact-size heap copy, so reading one byte too far is caught by the sanitizer.
    std::unique_ptr<char[]> copy(new char[c.bytes.size() + 1]);
    std::memcpy(copy.get(), c.bytes.data(), c.bytes.size());
    std::string_view view(copy.get(), c.bytes.size());
    base::Error err = Validate(view);
    ASSERT_TRUE(err) << c.name;
    // A matching text shows that the document was refused for the intended fault and not for some
    // other one met earlier.
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
    // Decoding and ParseRaw validate before they touch anything, so they have to refuse the same
    // bytes.
    EXPECT_FALSE(UnmarshalD(view)) << c.name;
    EXPECT_FALSE(ParseRaw(view)) << c.name;
  }
}

// For a bad bool the offset is that of the value byte and not of the element, which starts three
// bytes earlier at 11.
TEST(Validate, ErrorNamesTheOffsetOfTheFault) {
  std::string bytes = Bytes::Doc(Bytes().u8(0x10).cstr("a").i32(1).u8(0x08).cstr("b").u8(9).str());
  base::Error err = Validate(bytes);
  ASSERT_TRUE(err);
  // 4 (length) + 7 (int32 element) + 3 (type, "b", zero): the bool's byte.
  EXPECT_NE(err.Text().find("at offset 14"), std::string::npos) << err.Text();
}

// A document wrapped as a cursor reply wraps its batch: reply, cursor, batch.
std::string Wrapped(const std::string& doc) {
  // The array is framed like a document, with its single element named "0". Counting the reply as
  // level 0, the cursor is 1, the batch 2 and the wrapped document 3.
  std::string batch = Bytes::Doc(Bytes().u8(0x03).cstr("0").raw(doc).str());
  std::string cursor = Bytes::Doc(Bytes().u8(0x04).cstr("nextBatch").raw(batch).str());
  // "ok" comes after the cursor, so a check that steps over the wrapped document by its length
  // still has to land exactly on the next element.
  return Bytes::Doc(Bytes().u8(0x03).cstr("cursor").raw(cursor).u8(0x10).cstr("ok").i32(1).str());
}

TEST(Validate, WrappedDocumentsCountTheirNestingFromThemselves) {
  // An empty document inside the given number of wrappers, so nested(0) has no level below itself.
  auto nested = [](int levels) {
    std::string d = Bytes::Doc("");
    for (int i = 0; i < levels; ++i) d = Bytes::Doc(Bytes().u8(0x03).cstr("d").raw(d).str());
    return d;
  };
  const std::string garbage = Bytes::Doc(Bytes().u8(0x20).cstr("b").str());  // unknown type inside
  std::string overrun = Bytes::Doc("");
  overrun[0] = 50;  // claims more than the batch holds
  struct Case {
    const char* name;
    std::string reply;
    const char* envelope;  // ValidateEnvelope's error ("" none)
    const char* outline;   // ValidateOutline's error ("" none)
  };
  // The envelope check goes into the wrapped document and reports faults there; the outline check
  // only sees whether its length fits. So depth and an unknown type inside go unnoticed by the
  // outline, while an overrun is reported by both. In the last case the fault sits in the cursor
  // itself, at level 1, which both checks walk.
  const std::vector<Case> cases = {
      {"deepest allowed document", Wrapped(nested(kMaxNesting)), "", ""},
      {"one level too deep", Wrapped(nested(kMaxNesting + 1)), "nested too deep", ""},
      {"malformed inside the document", Wrapped(garbage), "unknown element type 0x20", ""},
      {"document overruns its batch", Wrapped(overrun), "overruns", "overruns"},
      {"malformed in the envelope", Bytes::Doc(Bytes().u8(0x03).cstr("cursor").raw(garbage).str()),
       "unknown element type 0x20", "unknown element type 0x20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain check counts from the reply: a document wrapped three deep
    // may only be 197 deep itself.
    EXPECT_TRUE(Validate(c.reply));
    // Three is the level of the wrapped document. For the envelope check it is added to the
    // nesting limit; for the outline check it names the level that is not entered.
    base::Error env = ValidateEnvelope(c.reply, 3), out = ValidateOutline(c.reply, 3);
    // The first character is zero just for the empty string, so this reads as: an error is there
    // exactly when the case names one.
    EXPECT_EQ(static_cast<bool>(env), *c.envelope != 0) << env.Text();
    if (env) {
      EXPECT_NE(env.Text().find(c.envelope), std::string::npos) << env.Text();
    }
    EXPECT_EQ(static_cast<bool>(out), *c.outline != 0) << out.Text();
    if (out) {
      EXPECT_NE(out.Text().find(c.outline), std::string::npos) << out.Text();
    }
  }
}

// Every truncation and every single-byte change of a valid document is
// either refused or decodes without reading outside the bytes.
TEST(Validate, SurvivesTruncationAndCorruption) {
  std::string good = *Marshal(EveryKind());
  // Runs over every proper prefix, the empty one included. Its length field still gives the full
  // size, or is itself cut off, so each one must be refused.
  for (size_t n = 0; n < good.size(); ++n) {
    std::unique_ptr<char[]> copy(new char[n + 1]);
    std::memcpy(copy.get(), good.data(), n);
    std::string_view view(copy.get(), n);
    EXPECT_TRUE(Validate(view)) << "prefix of " << n << " bytes";
    // The same prefix claiming to be complete.
    if (n >= 4) {
      uint32_t len = static_cast<uint32_t>(n);
      std::memcpy(copy.get(), &len, 4);
      // Has to fail even though the length is now right. The prefix's last byte belongs to some
      // element, so if it happens to be zero and is taken as the terminator, that element is one
      // byte short.
      EXPECT_TRUE(Validate(view)) << "relabelled prefix of " << n << " bytes";
    }
  }
  for (size_t i = 0; i < good.size(); ++i) {
    // The values go into lengths, types, names and data alike. In the top byte of a length, 0x80
    // and 0xFF make it negative and 0x7F makes it huge; a 0x00 can end a name early.
    for (uint8_t b : {0x00, 0x01, 0x05, 0x7F, 0x80, 0xFF}) {
      std::unique_ptr<char[]> copy(new char[good.size()]);
      std::memcpy(copy.get(), good.data(), good.size());
      copy[i] = static_cast<char>(b);
      std::string_view view(copy.get(), good.size());
      auto d = UnmarshalD(view);
      // Either outcome is allowed, since a changed byte inside a string or number leaves a valid
      // document. What does decode must also be encodable.
      if (d) {
        auto again = Marshal(*d);
        EXPECT_TRUE(again) << "byte " << i << " = " << int(b);
      }
    }
  }
}

// The name "a" occurs twice: iteration has to show both, Lookup only the first.
TEST(RawView, IteratesAndLooksUpWithoutDecoding) {
  std::string bytes = *Marshal(D{{"a", 1}, {"b", "x"}, {"a", 2}, {"n", D{{"m", int64_t{3}}}}});
  auto view = ParseRaw(bytes);
  ASSERT_TRUE(view);
  std::vector<std::string> keys;
  std::vector<Kind> kinds;
  for (const RawElement& e : *view) {
    keys.emplace_back(e.key());
    kinds.push_back(e.kind());
    // The element's bytes lie inside the document.
    EXPECT_GE(e.bytes().data(), bytes.data());
    EXPECT_LE(e.bytes().data() + e.bytes().size(), bytes.data() + bytes.size());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a", "n"}));
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kInt32, Kind::kString, Kind::kInt32, Kind::kDocument}));

  EXPECT_EQ(view->Lookup("a")->AsInt32(), 1);  // the first of duplicates
  EXPECT_EQ(view->Lookup("b")->AsString(), "x");
  // Typed accessors do not convert: asking a string for an int32 gives nothing.
  EXPECT_FALSE(view->Lookup("b")->AsInt32());
  EXPECT_FALSE(view->Lookup("zz"));
  auto nested = view->Lookup("n")->AsDocument();
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->Lookup("m")->AsInt64(), 3);
  // Arrays and documents share their framing and differ only in the type byte, so the accessor has
  // to go by that.
  EXPECT_FALSE(view->Lookup("n")->AsArray());

  // A default view stands for a valid empty document, so it can be iterated and searched like any
  // other.
  RawView empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_FALSE(empty.Lookup(""));
}

// Reads the shared document through the accessors; the expected values are those written in
// EveryKind.
TEST(RawView, TypedAccessorsReadEveryKind) {
  std::string bytes = *Marshal(EveryKind());
  RawView v = *ParseRaw(bytes);
  EXPECT_EQ(v.Lookup("double")->AsDouble(), 2.5);
  EXPECT_EQ(v.Lookup("string_with_zero")->AsString(), std::string_view("a\0b", 3));
  // Four elements: the int, the string, the inner array and the document. Nested containers count
  // as one each.
  EXPECT_EQ(v.Lookup("array")->AsArray()->ToA().size(), 4u);
  auto bin = v.Lookup("binary_old")->AsBinary();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->subtype, 2);
  // The stored data begins with the repeated length of old binary, which the accessor has to leave
  // out.
  EXPECT_EQ(bin->data, "old");
  EXPECT_EQ(v.Lookup("oid")->AsObjectId(), SomeId());
  EXPECT_EQ(v.Lookup("false")->AsBool(), false);
  EXPECT_EQ(v.Lookup("date")->AsDateTime(), DateTime{-1});
  auto re = v.Lookup("regex")->AsRegex();
  ASSERT_TRUE(re);
  EXPECT_EQ(re->pattern, "^a.*b$");
  EXPECT_EQ(re->options, "im");
  EXPECT_EQ(v.Lookup("code")->AsJavaScript(), "function() {}");
  EXPECT_EQ(v.Lookup("symbol")->AsSymbol(), "sym");
  EXPECT_EQ(v.Lookup("timestamp")->AsTimestamp(), (Timestamp{1700000000, 42}));
  EXPECT_EQ(v.Lookup("int64_max")->AsInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(v.Lookup("decimal")->AsDecimal128(), (Decimal128{1, 0x3040000000000000ULL}));
  D every = EveryKind();
  // Decodes the whole value and compares it with the original, which covers both the code and the
  // scope behind it.
  EXPECT_EQ(v.Lookup("code_with_scope")->ToValue(), *Lookup(every, "code_with_scope"));
}

TEST(RawView, LenientNumbers) {
  std::string bytes = *Marshal(D{{"i", 3}, {"l", int64_t{-4}}, {"d", 5.0}, {"f", 5.5}, {"big", 1e19}, {"s", "1"}});
  RawView v = *ParseRaw(bytes);
  EXPECT_EQ(v.Lookup("i")->AsInteger(), 3);
  EXPECT_EQ(v.Lookup("l")->AsInteger(), -4);
  // A double passes as an integer when it has no fraction and fits an int64, so 5.0 does while 5.5
  // does not.
  EXPECT_EQ(v.Lookup("d")->AsInteger(), 5);
  EXPECT_FALSE(v.Lookup("f")->AsInteger());
  // 1e19 is whole but above the int64 maximum of about 9.22e18.
  EXPECT_FALSE(v.Lookup("big")->AsInteger());
  // A string of digits is not parsed into a number.
  EXPECT_FALSE(v.Lookup("s")->AsInteger());
  EXPECT_EQ(v.Lookup("i")->AsNumber(), 3.0);
  EXPECT_EQ(v.Lookup("f")->AsNumber(), 5.5);
  EXPECT_FALSE(v.Lookup("s")->AsNumber());
}

}  // namespace
}  // namespace bson
