/*
 * Drives the option parser with argument vectors and checks what it writes, returns and reports.
 * For the large case tables, a fixture declares options bound to its own fields, the parser fills
 * them, and the outcome is printed as one line of text. That line is compared with one built from
 * the expected values in the same format, or with the expected error text. The later tests use
 * small parsers of their own for callback order, unknown options and refused groups, and call the
 * quoted-string and integer readers directly.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include "base/format.h"

// g++ 12 warns about members left out of designated initializers, which is
// how the case tables leave fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace flags {
namespace {

// A parser with one option of every kind and a recording hook for undeclared
// options ("eat" takes the next argument as its value, "bad" fails).
struct Fixture {
  // The parser holds pointers to these fields and the two lambdas capture `this`, so a fixture has
  // to stay where it was built. The non-copyable parser member keeps it from being copied or
  // moved.
  bool quiet = false;
  bool exact = false;
  std::string host;
  int32_t num = 0;
  std::vector<std::string> exclude;
  std::vector<std::string> verbose;  // callback values in call order
  std::string archive;
  // One string per hook call: "name", "name=value" for an attached value, or "name<next" when the
  // hook took the following argument.
  std::vector<std::string> hook;
  Parser parser;

  explicit Fixture(Syntax syntax) : parser("tool <options>", syntax) {
    Group g("test options");
    g.Switch(&quiet, "quiet");
    g.Switch(&exact, "exact").Short('x');
    g.Text(&host, "host").Short('h').ValueName("<hostname>");
    // The variable starts at 0 but the declared default is 4, so a 4 after a parse shows that the
    // default was applied. The mask concerns the help alone.
    g.Int(&num, "num").Short('j').Default("4").DefaultMask("-");
    g.TextList(&exclude, "exclude").Default("def");
    // An empty optional value is still a set one: a bare "-v" calls the callback with "" and does
    // not reach for the next argument. The view is copied into a string, so the record does not
    // depend on how long the parser's text lives.
    g.Callback([this](std::string_view v) { verbose.emplace_back(v); }, "verbose").Short('v').OptionalValue("");
    g.Text(&archive, "archive").OptionalValue("-");
    // An error converts to true when there is one, so false means that the group was accepted.
    EXPECT_FALSE(parser.AddGroup(std::move(g)));
    parser.SetUnknownOptionHandler(
        [this](std::string_view name, std::optional<std::string_view> value,
               std::span<const std::string> rest) -> std::expected<std::span<const std::string>, base::Error> {
          std::string call(name);
          // Tests whether a value is attached, not whether it has text: an attached empty value
          // would be recorded as "name=".
          if (value) call += "=" + std::string(*value);
          // Takes the next argument whatever it looks like, so "--eat --quiet" records
          // "eat<--quiet" and leaves the switch off. An attached value or an empty rest turns this
          // off, which also keeps rest[0] in range.
          if (name == "eat" && !value && !rest.empty()) {
            // Read before the span is shortened; afterwards rest[0] would be the argument after
            // the value, or out of range.
            call += "<" + rest[0];
            rest = rest.subspan(1);
          }
          hook.push_back(call);
          if (name == "bad") return std::unexpected(base::NewError("bad option"));
          // What is returned is where the parser goes on: the unchanged span after most options,
          // one argument fewer after "eat".
          return rest;
        });
  }

  // Everything the parse set, in one comparable line.
  std::string State(const std::vector<std::string>& positional) const {
    return Line(quiet, exact, host, num, exclude, verbose, archive, hook, positional);
  }
  // Static, so that Want can print its expectation through the same format without building a
  // parser. Several neighbouring parameters share a type, so a swapped pair would still compile;
  // both callers must keep this order.
  static std::string Line(bool quiet, bool exact, const std::string& host, int32_t num,
                          const std::vector<std::string>& exclude, const std::vector<std::string>& verbose,
                          const std::string& archive, const std::vector<std::string>& hook,
                          const std::vector<std::string>& positional) {
    return base::Sprintf("quiet=%v x=%v host=%q j=%d excl=%q v=%q archive=%q hook=%q pos=%q", quiet, exact, host, num,
                         exclude, verbose, archive, hook, positional);
  }
};

// The expected outcome of a parse; unset fields hold the declared defaults.
struct Want {
  bool quiet = false;
  bool x = false;
  std::string host;
  // This 4 and the "def" below repeat the defaults declared in Fixture and must change with them.
  // A case then names just the fields that its arguments alter.
  int32_t j = 4;
  std::vector<std::string> excl = {"def"};
  std::vector<std::string> v;
  std::string archive;
  std::vector<std::string> hook;
  std::vector<std::string> pos;
  std::string Line() const { return Fixture::Line(quiet, x, host, j, excl, v, archive, hook, pos); }
};

// An empty error means that the parse must succeed. When the error is set, `want` is not looked
// at, which is why failing cases leave it as {}.
struct Case {
  std::vector<std::string> args;
  Want want;
  std::string error;  // when set, the parse fails with this text
};

// How the parser names an option in its messages, per syntax.
std::string Named(Syntax syntax, char short_name, std::string_view long_name) {
  // With 'h' and "host" this gives "/h, /host" for Windows and "-h, --host" otherwise; with 0 and
  // "quiet" it gives "/quiet" or "--quiet". It does not call DisplayName, so a change in the
  // parser's naming shows up as failing cases.
  const bool windows = syntax == Syntax::kWindows;
  std::string out;
  if (short_name) out.append(windows ? "/" : "-").append(1, short_name);
  if (!long_name.empty()) {
    if (short_name) out += ", ";
    out.append(windows ? "/" : "--").append(long_name);
  }
  return out;
}

// The cases whose outcome is the same in both syntaxes but for how options
// are named in messages, then those of one syntax only.
std::vector<Case> ArgumentCases(Syntax syntax) {
  const std::string host = Named(syntax, 'h', "host");
  const std::string num = Named(syntax, 'j', "num");
  const std::string missing = base::Sprintf("expected argument for flag `%s'", host);
  // Ends in a blank because the cases append the offending argument in its own quotes, as written
  // on the command line.
  const std::string got_option = base::Sprintf("expected argument for flag `%s', but got option ", host);
  const std::string bad_int = base::Sprintf("invalid argument for flag `%s' (expected int): ", num);
  // Some pairs mark the borders between rules. "-v=3" drops the "=" and yields "3", but "-vv=3"
  // yields "v=3", since the first letter takes the rest of the group. "-3" is a value for the
  // integer option, yet an option when it follows "--host". A value is unquoted only if it begins
  // with a quote, so a"b" stays as it is. The lowest integer is written -2147483647 - 1 because
  // 2147483648 does not fit an int.
  std::vector<Case> cases = {
      {{}, {}},
      // Text values: attached in every syntax, or taken from the next argument.
      {{"--host=a"}, {.host = "a"}},
      {{"--host", "a"}, {.host = "a"}},
      {{"-h", "a"}, {.host = "a"}},
      {{"-ha"}, {.host = "a"}},
      {{"-h=a"}, {.host = "a"}},
      {{"-h=a=b"}, {.host = "a=b"}},
      {{"--host=a", "--host=b"}, {.host = "b"}},
      {{"--host="}, {.host = ""}},
      {{"--host", "-"}, {.host = "-"}},
      {{"--host", "--"}, {.host = "--"}},
      {{"--host"}, {}, missing},
      {{"-h"}, {}, missing},
      {{"--host", "--quiet"}, {}, got_option + "`--quiet'"},
      {{"--host", "-3"}, {}, got_option + "`-3'"},
      // Quoted values.
      {{R"(--host="a b")"}, {.host = "a b"}},
      {{"--host", R"("a\tb\"\u00e9")"}, {.host = "a\tb\"\u00e9"}},
      {{R"(--host="\"abc)"},
       {},
       base::Sprintf("invalid argument for flag `%s' (expected string): invalid syntax", host)},
      {{R"(--host="a"b")"},
       {},
       base::Sprintf("invalid argument for flag `%s' (expected string): invalid syntax", host)},
      {{R"(--host=a"b")"}, {.host = "a\"b\""}},
      // Integers, with negative numbers taken as values.
      {{"-j8"}, {.j = 8}},
      {{"-j", "-3"}, {.j = -3}},
      {{"-j-3"}, {.j = -3}},
      {{"--num=+7"}, {.j = 7}},
      {{R"(-j"12")"}, {.j = 12}},
      {{"-j", "2147483647"}, {.j = 2147483647}},
      {{"-j", "-2147483648"}, {.j = -2147483647 - 1}},
      {{"-j", "2147483648"}, {}, bad_int + "parsing \"2147483648\": value out of range"},
      {{"--num=abc"}, {}, bad_int + "parsing \"abc\": invalid syntax"},
      {{"--num= 1"}, {}, bad_int + "parsing \" 1\": invalid syntax"},
      {{"-j", "-x"}, {}, base::Sprintf("expected argument for flag `%s', but got option `-x'", num)},
      {{"-j", "--3"}, {}, base::Sprintf("expected argument for flag `%s', but got option `--3'", num)},
      // Switches, alone and grouped.
      {{"--quiet"}, {.quiet = true}},
      {{"--quiet=x"}, {}, base::Sprintf("bool flag `%s' cannot have an argument", Named(syntax, 0, "quiet"))},
      {{"-x=1"}, {}, base::Sprintf("bool flag `%s' cannot have an argument", Named(syntax, 'x', "exact"))},
      {{"-xj8"}, {.x = true, .j = 8}},
      {{"-xx"}, {.x = true}},
      {{"-xh", "a"}, {.x = true, .host = "a"}},
      // The callback: once per occurrence; an optional value only when attached.
      {{"-v"}, {.v = {""}}},
      {{"-vvv"}, {.v = {"vv"}}},
      {{"-v=3"}, {.v = {"3"}}},
      {{"-vv=3"}, {.v = {"v=3"}}},
      {{"-v=2", "-v", "--verbose=x"}, {.v = {"2", "", "x"}}},
      {{"--verbose", "3"}, {.v = {""}, .pos = {"3"}}},
      {{"--verbose="}, {.v = {""}}},
      {{"-xv"}, {.x = true, .v = {""}}},
      {{"--archive"}, {.archive = "-"}},
      {{"--archive", "f"}, {.archive = "-", .pos = {"f"}}},
      {{"--archive", "-"}, {.archive = "-", .pos = {"-"}}},
      {{"--archive=f"}, {.archive = "f"}},
      // Lists: the first given value replaces the defaults.
      {{"--exclude=a", "--exclude", "b"}, {.excl = {"a", "b"}}},
      // Positional arguments anywhere; "--" ends nothing.
      {{"a", "--quiet", "b", "-", "--", "/", "---x", "--host=h"},
       {.quiet = true, .host = "h", .pos = {"a", "b", "-", "--", "/", "---x"}}},
      // Undeclared options go to the hook, whatever their syntax.
      {{"--foo"}, {.hook = {"foo"}}},
      {{"--foo=1"}, {.hook = {"foo=1"}}},
      {{"-z"}, {.hook = {"z"}}},
      {{"-zq", "-z=1"}, {.hook = {"z=q", "z=1"}}},
      {{"-xz"}, {.x = true, .hook = {"z"}}},
      {{"--Host=a"}, {.hook = {"Host=a"}}},
      {{"--host:a", "--v"}, {.hook = {"host:a", "v"}}},
      {{"--eat", "a", "b"}, {.hook = {"eat<a"}, .pos = {"b"}}},
      {{"--eat", "--quiet"}, {.hook = {"eat<--quiet"}}},
      {{"--bad", "--quiet"}, {}, "bad option"},
  };
  // The first ":" splits name from value, so "/host:a:b" gives "a:b". "=" does not split after
  // "/", so "/host=a" reaches the hook as one name. "/vv" is a long name, unlike "-vv", and
  // "/quiet:" fails because even an empty attached value counts as one.
  const std::vector<Case> windows_only = {
      // "/" starts an option: ":" attaches its value.
      {{"/h:a"}, {.host = "a"}},
      {{"/host:a:b"}, {.host = "a:b"}},
      {{"/host", "a"}, {.host = "a"}},
      {{"/j:0"}, {.j = 0}},
      {{"/quiet", "/x"}, {.quiet = true, .x = true}},
      {{"/quiet:"}, {}, "bool flag `/quiet' cannot have an argument"},
      {{"/v:2", "-v"}, {.v = {"2", ""}}},
      {{"/archive:f"}, {.archive = "f"}},
      {{"--host", "/quiet"}, {}, got_option + "`/quiet'"},
      {{"--host", "/data/dump"}, {}, got_option + "`/data/dump'"},
      {{"/foo:2", "/f:3", "/host=a"}, {.hook = {"foo=2", "f=3", "host=a"}}},
      {{"/data/dump"}, {.hook = {"data/dump"}}},
      {{"/vv"}, {.hook = {"vv"}}},
  };
  // The same arguments as in the Windows table can end differently here: "--host /data/dump" sets
  // the host, where the other syntax reports that it got an option.
  const std::vector<Case> posix_only = {
      // "/" starts nothing: absolute paths are arguments and values.
      {{"/h:a"}, {.pos = {"/h:a"}}},
      {{"/quiet", "/x"}, {.pos = {"/quiet", "/x"}}},
      {{"/data/dump", "-x"}, {.x = true, .pos = {"/data/dump"}}},
      {{"--host", "/data/dump"}, {.host = "/data/dump"}},
      {{"-h", "/quiet"}, {.host = "/quiet"}},
      {{"--archive", "/tmp/a"}, {.archive = "-", .pos = {"/tmp/a"}}},
  };
  const auto& more = syntax == Syntax::kWindows ? windows_only : posix_only;
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

TEST(FlagsParseTest, ArgumentVectorsInBothSyntaxes) {
  for (Syntax syntax : {Syntax::kWindows, Syntax::kPosix}) {
    for (const auto& c : ArgumentCases(syntax)) {
      // A new fixture for each case, so that no value or hook record carries over from the one
      // before.
      Fixture f(syntax);
      auto got = f.parser.Parse(c.args);
      // Success and failure both become text, so one comparison also catches a parse that succeeds
      // where an error was due, or the reverse.
      std::string text = got ? f.State(*got) : got.error().Text();
      EXPECT_EQ(text, c.error.empty() ? c.want.Line() : c.error)
          << "syntax " << (syntax == Syntax::kWindows ? "windows" : "posix")
          << ", args: " << base::Sprintf("%q", c.args);
    }
  }
}

TEST(FlagsParseTest, TheNativeSyntaxIsThePlatforms) {
#ifdef _WIN32
  EXPECT_EQ(NativeSyntax(), Syntax::kWindows);
#else
  EXPECT_EQ(NativeSyntax(), Syntax::kPosix);
#endif
  // Built without a syntax argument, to check the constructor's default as well as the function.
  EXPECT_EQ(Parser("t").OptionSyntax(), NativeSyntax());
}

TEST(FlagsParseTest, CallbackRunsAtOnceInArgumentOrder) {
  Parser p("t");
  std::string host;
  std::vector<std::string> seen;
  Group g("g");
  g.Text(&host, "host");
  // Stores the host as it stands at the moment of the call. If callbacks were held back until the
  // end of the parse, the first entry would read "1@b" instead of "1@a".
  g.Callback([&](std::string_view v) { seen.push_back(std::string(v) + "@" + host); }, "cb").Short('c');
  ASSERT_FALSE(p.AddGroup(std::move(g)));
  auto got = p.Parse(std::vector<std::string>{"--host=a", "-c1", "--host=b", "--cb", "2", "-c", "3"});
  ASSERT_TRUE(got);
  EXPECT_EQ(seen, (std::vector<std::string>{"1@a", "2@b", "3@b"}));
}

TEST(FlagsParseTest, WithoutHookAnUndeclaredOptionFails) {
  // No group and no hook are set, so "--nope=1" has nowhere to go. The message carries the bare
  // name, without prefix or value, and the positional "a" before it is not returned.
  Parser p("t");
  auto got = p.Parse(std::vector<std::string>{"a", "--nope=1"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "unknown flag `nope'");
}

TEST(FlagsParseTest, ParsingAgainStartsFromTheDefaults) {
  Fixture f(NativeSyntax());
  // Leaves num at 1 and the list at {"a"}, so the second parse has something to reset.
  ASSERT_TRUE(f.parser.Parse(std::vector<std::string>{"-j1", "--exclude=a"}));
  auto got = f.parser.Parse(std::vector<std::string>{"--exclude=b"});
  ASSERT_TRUE(got);
  EXPECT_EQ(f.num, 4);
  // Neither "a" from the first parse nor the default "def" may remain: the first given value has
  // to replace the defaults in every parse, not just once.
  EXPECT_EQ(f.exclude, (std::vector<std::string>{"b"}));
}

TEST(FlagsRegisterTest, MalformedGroupsAreRefusedWhole) {
  struct RegCase {
    // Adds the faulty declaration to a group that already holds a valid option.
    std::function<void(Group&)> declare;
    std::string want;
  };
  // Static, so the lambdas below can take their addresses without a capture.
  static bool b;
  static std::string s;
  static int32_t i;
  static std::vector<std::string> l;
  // The names "taken" and 't' clash with the group registered first, while 'n' clashes inside the
  // refused group itself. A long name of one character is refused; in the Windows syntax "/x"
  // reads as a short option.
  const std::vector<RegCase> cases = {
      {[](Group& g) { g.Switch(&b, ""); }, R"(an option of group "g" has no name)"},
      {[](Group& g) { g.Switch(&b, "a=b"); }, R"(invalid long option name "a=b")"},
      {[](Group& g) { g.Switch(&b, "x"); }, R"(invalid long option name "x")"},
      {[](Group& g) { g.Switch(&b, "").Short('-'); }, R"(invalid short option name "-")"},
      {[](Group& g) { g.Switch(&b, "taken"); }, R"(option name "taken" is declared twice)"},
      {[](Group& g) { g.Switch(&b, "").Short('t'); }, R"(short option name "t" is declared twice)"},
      {[](Group& g) {
         g.Text(&s, "new").Short('n');
         g.Text(&s, "other").Short('n');
       },
       R"(short option name "n" is declared twice)"},
      {[](Group& g) { g.Int(&i, "new").Default("four"); },
       R"(option /new: invalid default: parsing "four": invalid syntax)"},
      {[](Group& g) { g.Text(&s, "new").Default("a").Default("b"); }, "option /new: only lists have several defaults"},
      {[](Group& g) { g.Switch(&b, "new").Default("true"); }, "option /new: only value options have defaults"},
      {[](Group& g) { g.Switch(&b, "new").OptionalValue("x"); }, "option /new: a switch takes no value"},
  };
  for (const auto& c : cases) {
    // The syntax is fixed because the expected texts contain "/new"; with the native one they
    // would differ between platforms.
    Parser p("t", Syntax::kWindows);
    Group first("first");
    first.Switch(&b, "taken").Short('t');
    ASSERT_FALSE(p.AddGroup(std::move(first)));
    Group g("g");
    // A valid option declared ahead of the faulty one. Registering options one by one until the
    // error would leave it behind, and the parse below would then accept it.
    g.TextList(&l, "fine").Short('f');
    c.declare(g);
    base::Error err = p.AddGroup(std::move(g));
    EXPECT_EQ(err.Text(), c.want);
    // Nothing of the refused group was registered.
    auto got = p.Parse(std::vector<std::string>{"--fine=1"});
    // With no hook, an unregistered option must end in an error. A failed ASSERT leaves the whole
    // test, so the remaining cases would not run.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "unknown flag `fine'");
  }
}

TEST(FlagsUnquoteTest, EscapesAndInvalidForms) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("\x41\101\u00e9\U0001F600")", "AA\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("it's")", "it's"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
  };
  for (const auto& [in, want] : ok) {
    auto got = Unquote(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // Each form breaks one rule: \x needs two digits and octal three, \400 is 256 and exceeds a
  // byte, D800 is a surrogate, and 110000 lies past the last code point. A raw newline is refused,
  // and in the last text the closing quote is escaped, so the string never ends. \' is refused
  // although a plain ' is accepted.
  for (std::string bad : {R"(")", R"(abc)", R"("abc)", R"("a"b")", R"("\'")", R"("\q")", R"("\x4")", R"("\400")",
                          R"("\12")", R"("\uD800")", R"("\U00110000")", "\"a\nb\"", R"("abc\")"}) {
    auto got = Unquote(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "invalid syntax");
  }
}

TEST(FlagsParseInt32Test, RangeAndSyntax) {
  // Leading zeros do not mean octal: "007" is 7. Bad syntax wins over range, so the long number
  // ending in "x" is reported as invalid syntax even though its digits alone would overflow.
  const std::vector<std::pair<std::string, std::expected<int32_t, std::string>>> cases = {
      {"0", 0},
      {"-0", 0},
      {"+15", 15},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::unexpected(R"(parsing "2147483648": value out of range)")},
      {"-2147483649", std::unexpected(R"(parsing "-2147483649": value out of range)")},
      {"99999999999999999999999", std::unexpected(R"(parsing "99999999999999999999999": value out of range)")},
      {"", std::unexpected(R"(parsing "": invalid syntax)")},
      {"-", std::unexpected(R"(parsing "-": invalid syntax)")},
      {"1x", std::unexpected(R"(parsing "1x": invalid syntax)")},
      {"99999999999999999999999x", std::unexpected(R"(parsing "99999999999999999999999x": invalid syntax)")},
      {"0x10", std::unexpected(R"(parsing "0x10": invalid syntax)")},
      {"+-1", std::unexpected(R"(parsing "+-1": invalid syntax)")},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseInt32(in);
    // Asks whether a value is expected, not whether it is nonzero, so the cases that want 0 take
    // this branch too.
    if (want) {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(*got, *want) << in;
    } else {
      ASSERT_FALSE(got) << in;
      EXPECT_EQ(got.error().Text(), want.error()) << in;
    }
  }
}

}  // namespace
}  // namespace flags
