#include <gtest/gtest.h>

#include <random>

#include "platform/flags/flags.h"

namespace flags {
namespace {

// Short names and value names present: the description column is the longest
// long name plus value name (host + <hostname>: 14) + 4 + 4 + 3 + 2 = 27, and
// descriptions wrap at 80 - 27 = 53 characters.
TEST(FlagsHelpTest, LayoutWithShortAndValueNames) {
  bool help = false, bare = false;
  std::string host, mode, label, preset = "pre", s;
  std::vector<std::string> tags;
  int32_t num = 0, count = 7, zero = 0;
  Parser p("tool <options> <file>\n\nDoes things.", Syntax::kWindows);
  Group first("first options");
  first.Switch(&help, "help").Description("print usage");
  first.Text(&host, "host")
      .Short('h')
      .ValueName("<hostname>")
      .Description("host to connect to (setname/host1,host2 for replica sets)");
  ASSERT_FALSE(p.AddGroup(std::move(first)));
  ASSERT_FALSE(p.AddGroup(Group("empty options")));
  Group second("second options");
  second.Int(&num, "num").Short('j').Description("number of things").Default("4").DefaultMask("-");
  second.Text(&mode, "mode").ValueName("<mode>").Description("the mode").Default("fast");
  second.TextList(&tags, "tag").ValueName("<tag>").Description("tags").Default("a").Default("b\tc");
  second.Text(&label, "label").ValueName("<text>").Description("a label").Default("x").DefaultMask("LABEL");
  second.Switch(&bare, "bare").Short('b');
  second.Text(&preset, "preset").ValueName("<p>").Description("preset text");
  second.Int(&count, "count").Description("count");
  second.Int(&zero, "zero").Description("zero");
  second.Text(&s, "").Short('s').ValueName("<s>").Description("short only");
  ASSERT_FALSE(p.AddGroup(std::move(second)));

  const std::string want =
      "Usage:\n"
      "  tool <options> <file>\n"
      "\n"
      "Does things.\n"
      "\n"
      "first options:\n"
      "      /help                print usage\n"
      "  /h, /host:<hostname>     host to connect to (setname/host1,host2 for replica\n"
      "                           sets)\n"
      "\n"
      "second options:\n"
      "  /j, /num:                number of things\n"
      "      /mode:<mode>         the mode (fast)\n"
      "      /tag:<tag>           tags (a, \"b\\tc\")\n"
      "      /label:<text>        a label (LABEL)\n"
      "  /b, /bare\n"
      "      /preset:<p>          preset text (pre)\n"
      "      /count:              count (7)\n"
      "      /zero:               zero\n"
      "  /s:<s>                   short only\n";
  EXPECT_EQ(p.Help(), want);

  // Values read from the command line do not change the help.
  ASSERT_TRUE(
      p.Parse(std::vector<std::string>{"--preset=given", "--count=9", "--zero=3", "--host=h", "--tag=t", "--help"}));
  EXPECT_EQ(p.Help(), want);
}

// Neither short names nor value names: options start two blanks in, and the
// column is 60 + 2 + 4 + 2 = 68, so descriptions wrap at 12 characters.
TEST(FlagsHelpTest, LayoutWithoutShortOrValueNamesAndWordCuts) {
  const std::string long_name(60, 'n');
  bool b[5] = {};
  std::string val, utf;
  Parser p("t", Syntax::kWindows);
  Group g("g");
  g.Switch(&b[0], long_name).Description("abcdefghijklmnopq rst");
  // The blank right after 12 characters lies beyond the width: the word is cut.
  g.Switch(&b[1], "edge").Description("abcdefghijkl mnop");
  g.Switch(&b[2], "fits").Description("abcdefghijk lmnop");
  g.Switch(&b[3], "exact").Description("abcdefghijkl");
  g.Text(&val, "val").Description("  padded  text  ");
  g.Text(&utf, "utf").Description("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  ASSERT_FALSE(p.AddGroup(std::move(g)));
  const std::string col(68, ' ');
  const std::string want =
      "Usage:\n  t\n\ng:\n"
      "  /" +
      long_name + "     abcdefghijk-\n" + col + "lmnopq rst\n" + "  /edge" + std::string(61, ' ') + "abcdefghijk-\n" +
      col + "l mnop\n" + "  /fits" + std::string(61, ' ') + "abcdefghijk\n" + col + "lmnop\n" + "  /exact" +
      std::string(60, ' ') + "abcdefghijkl\n" + "  /val:" + std::string(61, ' ') + "padded  text\n" +
      "  /utf:" + std::string(61, ' ') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9-\n" + col +
      "\u00e9\u00e9\n";
  EXPECT_EQ(p.Help(), want);
}

// The POSIX syntax writes the same layout with "-x, --name=<value>"; the long
// names' second dash moves the column one further: 14 + 4 + 5 + 3 + 2 = 28.
TEST(FlagsHelpTest, LayoutInThePosixSyntax) {
  bool help = false, bare = false;
  std::string host, mode, s;
  Parser p("tool <file>", Syntax::kPosix);
  Group g("first options");
  g.Switch(&help, "help").Description("print usage");
  g.Text(&host, "host")
      .Short('h')
      .ValueName("<hostname>")
      .Description("host to connect to (setname/host1,host2 for replica sets)");
  g.Text(&mode, "mode").ValueName("<mode>").Description("the mode").Default("fast");
  g.Switch(&bare, "bare").Short('b');
  g.Text(&s, "").Short('s').ValueName("<s>").Description("short only");
  ASSERT_FALSE(p.AddGroup(std::move(g)));
  EXPECT_EQ(p.Help(),
            "Usage:\n"
            "  tool <file>\n"
            "\n"
            "first options:\n"
            "      --help                print usage\n"
            "  -h, --host=<hostname>     host to connect to (setname/host1,host2 for replica\n"
            "                            sets)\n"
            "      --mode=<mode>         the mode (fast)\n"
            "  -b, --bare\n"
            "  -s=<s>                    short only\n");
}

// Whatever the words, wrapped lines stay within 80 columns, continuation lines
// are indented to the column, and the pieces put back together give the text.
TEST(FlagsHelpTest, WrappingKeepsEveryWordAndTheWidth) {
  std::mt19937 rng(7);
  for (Syntax syntax : {Syntax::kWindows, Syntax::kPosix})
    for (size_t name_len : {2u, 30u, 60u, 69u, 70u}) {
      // Descriptions need a column of two characters at least (one and a hyphen).
      if (syntax == Syntax::kPosix && name_len == 70) continue;
      for (int round = 0; round < 200; ++round) {
        std::string text;
        for (int w = 0, n = 1 + static_cast<int>(rng() % 12); w < n; ++w) {
          if (w) text += ' ';
          size_t len = 1 + rng() % (rng() % 4 ? 9 : 45);
          for (size_t k = 0; k < len; ++k) text += static_cast<char>('a' + rng() % 26);
        }
        bool on = false;
        Parser p("t", syntax);
        Group g("g");
        g.Switch(&on, std::string(name_len, 'n')).Description(text);
        ASSERT_FALSE(p.AddGroup(std::move(g)));
        // No short names, no value names; one dash more before POSIX long names.
        const size_t column = name_len + 2 + (syntax == Syntax::kWindows ? 4 : 5) + 2;
        const size_t width = 80 - column;

        std::string help = p.Help();
        std::string body = help.substr(std::string("Usage:\n  t\n\ng:\n").size());
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = body.find('\n', at)) != std::string::npos; at = end + 1) {
          lines.push_back(body.substr(at, end - at));
        }
        ASSERT_FALSE(lines.empty());
        std::string joined;
        for (size_t i = 0; i < lines.size(); ++i) {
          ASSERT_LE(lines[i].size(), column + width) << lines[i];
          if (i > 0) {
            ASSERT_EQ(lines[i].substr(0, column), std::string(column, ' '));
          }
          std::string piece = lines[i].substr(column);
          ASSERT_FALSE(piece.empty());
          ASSERT_NE(piece[0], ' ');
          if (!joined.empty() && joined.back() != '-') joined += ' ';
          if (!joined.empty() && joined.back() == '-') joined.pop_back();
          joined += piece;
        }
        EXPECT_EQ(joined, text) << help;
      }
    }
}

}  // namespace
}  // namespace flags
