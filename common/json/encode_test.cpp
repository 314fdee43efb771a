/*
 * Pins down the exact text Marshal writes for scalars, containers, described records and database
 * values, and the exact error text when a value cannot be written. Most tests are tables of an
 * input and its expected text, passed through the marshal helper. A small extension class that
 * returns a preset result drives the path that validates and compacts a value's own output form.
 * The last tests call withField and compact directly, since key lookup and the untouched
 * destination after a failure do not show in Marshal's result. The tests share no state and can
 * run in any order.
 */
#include "common/json/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json/scanner.h"

namespace common::json {
namespace {

// Returns the text for use inside EXPECT_EQ. It uses EXPECT_TRUE because the ASSERT macros need a
// function returning void; after a failure it returns an empty text, which no table here expects.
template <class T>
std::string marshal(const T& v) {
  auto r = Marshal(v);
  // The streamed operand is evaluated only when the check fails, so error() is not called on a
  // result that holds text.
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : "";
}

TEST(MarshalTest, ScalarsAndContainers) {
  EXPECT_EQ(marshal(bson::Value()), "null");
  EXPECT_EQ(marshal(true), "true");
  // int8_t is a character type in C++, but it takes the signed integer branch and comes out as
  // digits.
  EXPECT_EQ(marshal(int8_t{-8}), "-8");
  // The lowest int64_t has no positive counterpart, so a writer that negates first and then prints
  // digits would overflow here.
  EXPECT_EQ(marshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  // Needs the unsigned branch: passed through int64_t, this value would print as -1.
  EXPECT_EQ(marshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(marshal(bson::M{}), "{}");
  EXPECT_EQ(marshal(bson::A{}), "[]");
  EXPECT_EQ(marshal(std::vector<int>{}), "[]");
  EXPECT_EQ(marshal(std::optional<int>{}), "null");
  EXPECT_EQ(marshal(std::optional<int>{3}), "3");
  // Byte lists are Base64 text.
  EXPECT_EQ(marshal(std::vector<uint8_t>{}), R"("")");
  EXPECT_EQ(marshal(std::vector<uint8_t>{1, 2, 3}), R"("AQID")");
  // Map keys in unsigned byte order; documents keep their element order.
  EXPECT_EQ(marshal(bson::M{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}}), R"({"B":3,"a":2,"b":1,"é":4})");
  EXPECT_EQ(marshal(std::map<std::string, std::string>{{"y", "1"}, {"x", "2"}}), R"({"x":"2","y":"1"})");
  // The second "b" stays: a document is written element by element, with no sorting or merging of
  // repeated keys.
  EXPECT_EQ(marshal(bson::D{{"b", 1}, {"a", 2}, {"b", 3}}), R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(marshal(bson::D{}), "{}");
  EXPECT_EQ(marshal(bson::Value(bson::A{1, "x", bson::Value(), bson::D{{"k", bson::A{}}}})),
            R"([1,"x",null,{"k":[]}])");
}

TEST(MarshalTest, Floats) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The table sits on both sides of the switch to exponent form: 999999 (exponent 5) and 0.0001
  // (exponent -4) are the last plain ones, while 1234567 (exponent 6) and 0.000001 (exponent -6)
  // are not. 0.1 + 0.2 needs 17 digits to read back as the same double, and 5e-324 is the smallest
  // subnormal.
  const std::pair<double, std::string> doubles[] = {
      {2, "2"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {0.000001, "1e-06"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {999999, "999999"},
      {kInf, "+Infinity"},
      {-kInf, "-Infinity"},
      {std::nan(""), "NaN"},
  };
  // Texts are compared, not numbers, so NaN can sit in the table although it is unequal to itself,
  // and -0 is told apart from 0.
  for (const auto& [v, want] : doubles) EXPECT_EQ(marshal(v), want) << v;
  // Single precision: the shortest digits at 32 bits.
  EXPECT_EQ(marshal(0.1f), "0.1");
  // This is 2^24, with decimal exponent 7, so it takes the exponent form although it is a whole
  // number.
  EXPECT_EQ(marshal(16777216.0f), "1.6777216e+07");
  EXPECT_EQ(marshal(3.4028235e38f), "3.4028235e+38");
}

TEST(MarshalTest, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b&\"c\"\\", R"("a\u003cb\u0026\"c\"\\")"},
      {"x>y", R"("x\u003ey")"},
      {"tab\there", R"("tab\u0009here")"},
      {"nl\ncr\r", R"("nl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},  // DEL is copied
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},  // cut short
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate: one byte at a time
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"h\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd", "\"h\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"/", R"("/")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(marshal(in), want) << testing::PrintToString(in);
  // The output is always one valid value.
  for (const auto& [in, want] : cases) {
    scanner scan;
    EXPECT_FALSE(checkValid(marshal(in), scan));
  }
}

struct Inner {
  std::string Name;
  static constexpr auto JSONFields() { return std::tuple{field("name", &Inner::Name)}; }
};

// The field list puts D between a and b, unlike the member order, so the expected texts show that
// the list decides the output order. D is also the one field without omitEmpty.
struct Record {
  std::string A;
  int B = 0;
  bson::Value C;
  std::vector<Inner> D;
  std::optional<Inner> E;
  double F = 0;
  std::map<std::string, int> G;
  NumberLong H;
  static constexpr auto JSONFields() {
    return std::tuple{field("a", &Record::A, omitEmpty), field("D", &Record::D),
                      field("b", &Record::B, omitEmpty), field("c", &Record::C, omitEmpty),
                      field("e", &Record::E, omitEmpty), field("f", &Record::F, omitEmpty),
                      field("g", &Record::G, omitEmpty), field("h", &Record::H, omitEmpty)};
  }
};

TEST(MarshalTest, DescribedRecordsFollowTheirFieldList) {
  // Only D is left: its empty list is written as [], while the zero int, the Null value, the
  // absent optional and the NumberLong holding 0 are all dropped.
  EXPECT_EQ(marshal(Record{}), R"({"D":[]})");
  Record r;
  r.A = "x";
  r.B = 2;
  r.C = bson::M{};  // a value holding an empty map is not empty
  r.D = {{"n"}};
  // A present optional is not empty even when its record holds only an empty name, so "e" is
  // written.
  r.E = Inner{};
  r.F = -0.0;  // zero of either sign is empty
  r.G = {{"k", 1}};
  r.H = NumberLong{7};
  EXPECT_EQ(marshal(r),
            R"({"a":"x","D":[{"name":"n"}],"b":2,"c":{},"e":{"name":""},"g":{"k":1},"h":{"$numberLong":"7"}})");
  r.F = std::nan("");  // not-a-number is not empty
  EXPECT_EQ(marshal(r).find(R"("f":NaN)") != std::string::npos, true);
}

// A dump's metadata file, as the dump writes it.
struct Metadata {
  bson::Value Options;
  std::vector<bson::Value> Indexes;
  static constexpr auto JSONFields() {
    // Only options may be left out; indexes is written even when the list is empty.
    return std::tuple{field("options", &Metadata::Options, omitEmpty), field("indexes", &Metadata::Indexes)};
  }
};

TEST(MarshalTest, MetadataDocument) {
  EXPECT_EQ(marshal(Metadata{}), R"({"indexes":[]})");
  // An empty document inside a bson::Value is not Null, so omitEmpty keeps it as {}.
  EXPECT_EQ(marshal(Metadata{bson::D{}, {}}), R"({"options":{},"indexes":[]})");
  // Boxed numbers differ in form: NumberLong becomes a $numberLong object with its digits as a
  // string, while NumberInt is written as a bare number.
  Metadata m{bson::D{{"capped", true}, {"size", Box(NumberLong{4096})}},
             {bson::D{{"v", Box(NumberInt{2})}, {"key", bson::D{{"_id", Box(NumberInt{1})}}}, {"name", "_id_"}}}};
  EXPECT_EQ(
      marshal(m),
      R"({"options":{"capped":true,"size":{"$numberLong":"4096"}},"indexes":[{"v":2,"key":{"_id":1},"name":"_id_"}]})");
}

TEST(MarshalTest, DatabaseKindsUseTheirDollarForms) {
  // The result is dereferenced unchecked because the constant is well formed: 24 hex digits for 12
  // bytes.
  bson::ObjectId id = *bson::ObjectId::FromHex("5f0c9b0e8d1e4a3b2c1d0e0f");
  // Plain BSON kinds can differ from the boxed value types: an ObjectId here is a bare string, yet
  // takes the $oid form inside a DBPointer, and an int64_t is a bare 5 with no $numberLong.
  // DateTime -1 is one millisecond before the epoch, so it must round down into 1969. The code
  // rows use the R"~( delimiter because their text contains )", which would end an ordinary raw
  // string.
  const std::pair<bson::Value, std::string> cases[] = {
      {id, R"("5f0c9b0e8d1e4a3b2c1d0e0f")"},
      {int32_t{5}, "5"},
      {int64_t{5}, "5"},
      {bson::DateTime{-1}, R"({"$date":"1969-12-31T23:59:59.999Z"})"},
      {bson::Binary{0x80, "\x01\x02\x03"}, R"({"$binary":"AQID","$type":"80"})"},
      {bson::Regex{"a", "i"}, R"({"$regex":"a","$options":"i"})"},
      {bson::Timestamp{1, 2}, R"({"$timestamp":{"t":1,"i":2}})"},
      {bson::JavaScript{"f()"}, R"~({"$code":"f()"})~"},
      {bson::CodeWithScope{"f()", std::make_shared<const bson::D>(bson::D{{"x", 1}})},
       R"~({"$code":"f()","$scope":{"x":1}})~"},
      {bson::DBPointer{"db.c", id}, R"({"$ref":"db.c","$id":{"$oid":"5f0c9b0e8d1e4a3b2c1d0e0f"}})"},
      {bson::MinKey{}, R"({"$minKey":1})"},
      {bson::MaxKey{}, R"({"$maxKey":1})"},
      {bson::Undefined{}, R"({"$undefined":true})"},
      {bson::Symbol{"s"}, R"("s")"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(marshal(v), want) << want;
}

// An extension that has no JSON form, and one whose form is broken.
class NoForm : public bson::Extension {
 public:
  bson::Value ToBSON() const override { return {}; }
  // The name that the expected error texts carry as the type.
  std::string TypeName() const override { return "test.NoForm"; }
  void GoFormat(std::string& out, const base::FormatSpec&) const override { out += "?"; }
  bool Equals(const bson::Extension&) const override { return false; }
};

// Being a Marshaler as well as an Extension gives this class an output form, which NoForm lacks.
// The form is whatever the test passes in, well formed or not, or an error.
class Broken : public NoForm, public Marshaler {
 public:
  explicit Broken(MarshalResult r) : r_(std::move(r)) {}
  std::string TypeName() const override { return "test.Broken"; }
  MarshalResult MarshalJSON() const override { return r_; }

 private:
  MarshalResult r_;
};

// The parameter type turns a pointer to a derived class into the shared_ptr<const bson::Extension>
// that bson::Value holds.
bson::Value ext(std::shared_ptr<const bson::Extension> e) { return bson::Value(std::move(e)); }

TEST(MarshalTest, Errors) {
  struct Case {
    bson::Value v;
    std::string err;
  };
  // The first three rows have no output form at all. The others have one that is cut short,
  // malformed, followed by a second value, or an error itself; in "{a b}" the unquoted key is
  // accepted and the fault is found at b.
  const Case cases[] = {
      {ext(std::make_shared<NoForm>()), "json: unsupported type: test.NoForm"},
      {bson::A{1, bson::Decimal128{}}, "json: unsupported type: bson.Decimal128"},
      {bson::D{{"raw", bson::RawDoc{"\x05\0\0\0\0"}}}, "json: unsupported type: bson.Raw"},
      {ext(std::make_shared<Broken>(R"({"a":)")),
       "json: error calling MarshalJSON for type test.Broken: unexpected end of JSON input"},
      {ext(std::make_shared<Broken>("{a b}")),
       "json: error calling MarshalJSON for type test.Broken: invalid character 'b' after object key"},
      {ext(std::make_shared<Broken>("1 2")),
       "json: error calling MarshalJSON for type test.Broken: invalid character '2' after top-level value"},
      {ext(std::make_shared<Broken>(std::unexpected(base::NewError("boom")))),
       "json: error calling MarshalJSON for type test.Broken: boom"},
  };
  for (const auto& c : cases) {
    // The value is nested in a map, so the error has to end a write that has already put {"k": in
    // the buffer.
    auto r = Marshal(bson::M{{"k", c.v}});
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  auto r = Marshal(ext(std::make_shared<NoForm>()));
  // ASSERT stops the test here on a null pointer, which the next line would dereference.
  ASSERT_NE(r.error().As<UnsupportedTypeError>(), nullptr);
  EXPECT_EQ(r.error().As<UnsupportedTypeError>()->Type, "test.NoForm");
}

TEST(MarshalTest, MarshalerOutputIsCompactedAndEscaped) {
  // Compacting removes blanks between tokens and escapes <, > and &, but does not turn the
  // extended syntax into strict JSON: single quotes, bare keys and calls such as NumberLong(5)
  // stay.
  const std::pair<std::string, std::string> cases[] = {
      {R"({ "$minKey": 1 })", R"({"$minKey":1})"},
      {" [ 1 , { \"a\" :\t'x' } ]\n", R"([1,{"a":'x'}])"},
      {R"({ "h": "<b>&" })", R"({"h":"\u003cb\u003e\u0026"})"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"{ a : NumberLong( 5 ) }", "{a:NumberLong(5)}"},
      {"MinKey ( )", "MinKey ( )"},  // blanks inside belong to the literal
      {"+Infinity", "+Infinity"},
  };
  for (const auto& [form, want] : cases) {
    EXPECT_EQ(marshal(ext(std::make_shared<Broken>(form))), want) << form;
  }
}

struct ReadPref {
  std::string Mode;
  bson::D Tags;
  std::string Key;
  std::string Options;
  // a and A differ only in case and a is listed first, so a lookup of "A" by folding alone would
  // stop at a.
  int a = 0;
  int A = 0;
  static constexpr auto JSONFields() {
    return std::tuple{field("Mode", &ReadPref::Mode), field("Tags", &ReadPref::Tags),
                      field("Key", &ReadPref::Key),   field("options", &ReadPref::Options),
                      field("a", &ReadPref::a),       field("A", &ReadPref::A)};
  }
};

TEST(WithFieldTest, ExactMatchFirstThenCaseFolded) {
  struct Case {
    std::string key;
    std::string field;  // empty: no field
  };
  // The Kelvin sign literal is split before "ey" because e is a hex digit and would be read as
  // part of the \xaa escape.
  const Case cases[] = {
      {"Mode", "Mode"},
      {"mode", "Mode"},
      {"MODE", "Mode"},
      {"tags", "Tags"},
      {"\xe2\x84\xaa"
       "ey",
       "Key"},                        // Kelvin sign
      {"OPTION\xc5\xbf", "options"},  // long s
      {"A", "A"},                     // exact beats an earlier folded match
      {"a", "a"},
      {"modes", ""},
      {"", ""},
      {"Mod\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    ReadPref r;
    std::string hit;
    // The lambda is compiled once for each member type, so addresses are compared as void
    // pointers. The int check needs if constexpr, because comparing with &r.a would not compile
    // for the other types.
    bool found = withField(r, c.key, [&](auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      if (&member == static_cast<void*>(&r.Mode)) hit = "Mode";
      if (&member == static_cast<void*>(&r.Tags)) hit = "Tags";
      if (&member == static_cast<void*>(&r.Key)) hit = "Key";
      if (&member == static_cast<void*>(&r.Options)) hit = "options";
      if constexpr (std::is_same_v<M, int>) hit = &member == &r.a ? "a" : "A";
    });
    // With no match the lambda is not called and hit stays empty, which is how the table marks a
    // missing field.
    EXPECT_EQ(found, !c.field.empty()) << c.key;
    EXPECT_EQ(hit, c.field) << c.key;
  }
}

TEST(CompactTest, EscapeFlagAndFailureLeaveDestinationAlone) {
  std::string dst = "prefix:";
  // compact returns an error that tests false on success, and appends after what dst already
  // holds. With the flag false, <, & and > stay unescaped.
  EXPECT_FALSE(compact(dst, R"({ "a" : "<&>" })", false));
  EXPECT_EQ(dst, R"(prefix:{"a":"<&>"})");
  dst = "prefix:";
  EXPECT_FALSE(compact(dst, "\"\xe2\x80\xa9\"", false));  // U+2029 is always escaped
  EXPECT_EQ(dst, R"(prefix:"\u2029")");
  dst = "prefix:";
  // The input breaks off after valid elements, so whatever was appended for them must be taken
  // back to leave only the prefix.
  base::Error err = compact(dst, "[1, 2", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unexpected end of JSON input");
  EXPECT_EQ(dst, "prefix:");
  err = compact(dst, "[1, x]", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid character 'x' looking for beginning of value");
  EXPECT_EQ(dst, "prefix:");
}

}  // namespace
}  // namespace common::json
