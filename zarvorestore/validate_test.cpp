/*
 * Drives option handling from an argument list through to the finished settings, then covers
 * write-concern text and interrupt handling. Table tests loop over rows of input and expected
 * result, while the scenario tests build a TestRun whose fake server can be given an error, a node
 * type or a product flag. Those server fields are set before the options are checked, because the
 * checks read them. Successful runs are judged by the settings they produce, failed ones by their
 * error text.
 */
#include <gtest/gtest.h>

#include "common/db/write_concern.h"
#include "common/util/util.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::LogCapture;
using testing::TestRun;

// An empty error marks a row that must succeed, so giving no directory at all yields an empty
// target, not a failure. The argument count is judged before the clash with --dir: {"a", "b"} with
// dir "x" reports too many arguments.
TEST(TargetFromArguments, PositionalOrDirFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string dir, target, error;
  } cases[] = {
      {{}, "", "", ""},
      {{"x"}, "", "x", ""},
      {{}, "x", "x", ""},
      {{"a", "b"}, "", "", "too many positional arguments"},
      {{"a", "b"}, "x", "", "too many positional arguments"},
      {{"x"}, "x", "", "cannot use both --dir and a positional argument to set the target directory"},
  };
  for (const auto& c : cases) {
    auto target = getTargetDirFromArgs(c.args, c.dir);
    if (c.error.empty()) {
      ASSERT_TRUE(target);
      EXPECT_EQ(*target, c.target);
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().Text(), c.error);
    }
  }
}

// Each check fails only after the ones before it passed, and the server is
// asked only from the router question on.
TEST(OptionChecks, FirstFailingCheckWins) {
  // Setting unreachable makes the server question fail, which exposes the order of the checks. The
  // two --oplogLimit rows differ only in that flag: with it the connection error wins, without it
  // the missing --oplogReplay is reported. Rows above them would show the connection error if
  // their check ran after the server was asked.
  struct Case {
    std::vector<std::string> args;
    bool unreachable;
    std::string error;
  } cases[] = {
      {{"-c", "c"}, true, "cannot dump a collection without a specified database"},
      {{"-d", "a.b"}, true, "invalid db name: "},
      {{"-d", "d", "-c", "a$b"}, true, "invalid collection name: "},
      {{"--restoreDbUsersAndRoles"}, true, "cannot use --restoreDbUsersAndRoles without a specified database"},
      {{"--restoreDbUsersAndRoles", "-d", "admin"},
       true,
       "cannot use --restoreDbUsersAndRoles with the admin database"},
      {{"--oplogLimit", "5"}, true, "no reachable servers"},
      {{"--oplogLimit", "5"}, false, "cannot use --oplogLimit without --oplogReplay enabled"},
      {{"--writeConcern=-1"}, false, "error parsing write concern: invalid 'w' argument: -1"},
      {{"--numInsertionWorkersPerCollection=-1"},
       false,
       "cannot specify a negative number of insertion workers per collection"},
      {{"-"}, false, "cannot restore from stdin without a specified collection"},
      {{"--archive", "-d", "d", "-c", "c", "-"}, false, "cannot restore from \"-\" when --archive is specified"},
  };
  for (const auto& c : cases) {
    TestRun run(c.args);
    // Parsing has to succeed first, so that the error examined below comes from Check.
    ASSERT_FALSE(run.parseError) << run.parseError.Text();
    if (c.unreachable) run.server->isMasterError = base::NewError("no reachable servers");
    auto checked = run.Check();
    // The failure message reads args[0], so a row needs at least one argument.
    ASSERT_FALSE(checked) << c.args[0];
    // Only the prefix is compared, since the invalid-name rows end at the colon and leave the
    // detail after it open.
    EXPECT_TRUE(checked.error().Text().starts_with(c.error)) << c.args[0] << ": " << checked.error().Text();
  }
}

TEST(OptionChecks, SuccessMakesTheSettings) {
  TestRun run({"-d", "d", "-c", "c", "-j", "0", "--objcheck", "--gzip", "--drop", "--oplogReplay", "--oplogLimit",
               "7:3", "target"});
  run.server->zarvos = true;
  run.server->nodeType = "replset";
  Settings s = run.Checked();
  // No --writeConcern is passed, so the majority expected below is the default as a replica set
  // keeps it.
  EXPECT_TRUE(s.isZarvos);
  EXPECT_TRUE(s.objCheck);
  ASSERT_TRUE(s.safety);
  EXPECT_EQ(s.safety->wmode, "majority");
  EXPECT_EQ(s.tempUsersCol, "tempusers");
  EXPECT_EQ(s.tempRolesCol, "temproles");
  EXPECT_NE(s.stdinReader, nullptr);
  EXPECT_EQ(s.DB, "d");
  EXPECT_EQ(s.Collection, "c");
  EXPECT_EQ(s.TargetDirectory, "target");
  EXPECT_TRUE(s.Gzip && s.Drop && s.OplogReplay);
  // The number before the colon fills the first timestamp field and the one after it the second,
  // so "7:3" becomes {7, 3}.
  EXPECT_EQ(s.oplogLimit, (bson::Timestamp{7, 3}));

  TestRun hidden({"--tempUsersColl", "u", "--tempRolesColl", "r"});
  Settings h = hidden.Checked();
  EXPECT_EQ(h.tempUsersCol, "u");
  EXPECT_EQ(h.tempRolesCol, "r");
  EXPECT_FALSE(h.Gzip || h.Drop || h.OplogReplay);

  // The run keeps what its collection pipeline reads.
  base::StringReader in("");
  // The run holds a plain pointer to the reader, so the reader is declared first and outlives it.
  TestRun piped({"-d", "d", "-c", "c", "-"}, nullptr, {.stdinReader = &in});
  ASSERT_FALSE(piped.restore.ParseAndValidateOptions());
  EXPECT_EQ(piped.restore.RunSettings().stdinReader, &in);
  // With no node type set, the default majority is reduced to w = 1.
  ASSERT_TRUE(piped.restore.RunSettings().safety);
  EXPECT_EQ(piped.restore.RunSettings().safety->w, 1);  // a standalone server
}

TEST(WriteConcern, TextFormsAndTheStandaloneRule) {
  struct Case {
    std::string text, node;
    // An empty value means writes are not acknowledged, which is a valid outcome for "0" and
    // distinct from an error.
    std::optional<WriteSafety> want;
  } cases[] = {
      {"majority", "replset", testing::Safety(0, "majority")},
      {"2", "replset", testing::Safety(2)},
      {"0", "replset", std::nullopt},
      {"majority", "standalone", testing::Safety(1)},
      {"0", "standalone", std::nullopt},
      {"{w: 'majority', wtimeout: 500}", "replset",
       [] {
         auto s = testing::Safety(0, "majority");
         s.wtimeout = 500;
         return s;
       }()},
  };
  for (const auto& c : cases) {
    auto wc = common::db::BuildWriteConcern(c.text, c.node);
    // This tests only that no error came back; an empty inner optional passes here and is compared
    // on the next line.
    ASSERT_TRUE(wc) << c.text;
    EXPECT_EQ(*wc, c.want) << c.text << " on " << c.node;
  }
  auto bad = common::db::BuildWriteConcern("-1", "replset");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid 'w' argument: -1");
}

TEST(Interrupts, StatusTwoBeforeWatchingThenStopReadersThenStatusFour) {
  LogCapture log(0);
  std::vector<int> exits;
  // The exit action is injected, so a status is recorded and the test process keeps running.
  InterruptHandler early([&](int s) { exits.push_back(s); });
  early.OnInterrupt();
  EXPECT_EQ(exits, std::vector<int>{2});

  exits.clear();
  TestRun run({});
  InterruptHandler handler([&](int s) { exits.push_back(s); });
  handler.Watch(&run.restore);
  // The first interrupt on a watched restore only asks it to stop reading; the second, below,
  // exits with status 4.
  handler.OnInterrupt();
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(run.restore.Terminated());
  EXPECT_TRUE(log.Has("ending restore reads"));
  handler.OnInterrupt();
  EXPECT_EQ(exits, std::vector<int>{4});
  EXPECT_TRUE(log.Has("forcefully terminating zarvorestore"));
}

}  // namespace
}  // namespace zarvorestore
