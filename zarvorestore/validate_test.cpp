#include <gtest/gtest.h>

#include "common/util/util.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::LogCapture;
using testing::TestRun;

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
  struct Case {
    std::vector<std::string> args;
    bool unreachable;
    std::string error;
  } cases[] = {
      {{"-c", "c"}, true, "cannot dump a collection without a specified database"},
      {{"-d", "a.b"}, true, "invalid db name: "},
      {{"-d", "d", "-c", "a$b"}, true, "invalid collection name: "},
      {{"--restoreDbUsersAndRoles"}, true, "cannot use --restoreDbUsersAndRoles without a specified database"},
      {{"--restoreDbUsersAndRoles", "-d", "admin"}, true, "cannot use --restoreDbUsersAndRoles with the admin database"},
      {{"--oplogLimit", "5"}, true, "no reachable servers"},
      {{"--oplogLimit", "5"}, false, "cannot use --oplogLimit without --oplogReplay enabled"},
      {{"--writeConcern=-1"}, false, "error parsing write concern: invalid 'w' argument: -1"},
      {{"--numInsertionWorkersPerCollection=-1"}, false,
       "cannot specify a negative number of insertion workers per collection"},
      {{"-"}, false, "cannot restore from stdin without a specified collection"},
      {{"--archive", "-d", "d", "-c", "c", "-"}, false, "cannot restore from \"-\" when --archive is specified"},
  };
  for (const auto& c : cases) {
    TestRun run(c.args);
    ASSERT_FALSE(run.parseError) << run.parseError.Text();
    if (c.unreachable) run.server->isMasterError = base::NewError("no reachable servers");
    base::Error err = run.restore.ParseAndValidateOptions();
    EXPECT_TRUE(err.Text().starts_with(c.error)) << c.args[0] << ": " << err.Text();
  }
}

TEST(OptionChecks, SuccessSetsTheRunState) {
  TestRun run({"-d", "d", "-j", "0", "--objcheck"});
  run.server->zarvos = true;
  run.server->nodeType = "replset";
  ASSERT_FALSE(run.restore.ParseAndValidateOptions());
  EXPECT_TRUE(run.restore.isZarvos);
  EXPECT_TRUE(run.restore.objCheck);
  ASSERT_TRUE(run.restore.safety);
  EXPECT_EQ(run.restore.safety->mode, "majority");
  EXPECT_EQ(run.restore.tempUsersCol, "tempusers");
  EXPECT_EQ(run.restore.tempRolesCol, "temproles");
  EXPECT_NE(run.restore.stdinReader, nullptr);

  TestRun hidden({"--tempUsersColl", "u", "--tempRolesColl", "r"});
  ASSERT_FALSE(hidden.restore.ParseAndValidateOptions());
  EXPECT_EQ(hidden.restore.tempUsersCol, "u");
  EXPECT_EQ(hidden.restore.tempRolesCol, "r");
}

TEST(WriteConcern, TextFormsAndTheStandaloneRule) {
  struct Case {
    std::string text, node;
    std::optional<WriteSafety> want;
  } cases[] = {
      {"majority", "replset", testing::Safety(0, "majority")},
      {"2", "replset", testing::Safety(2)},
      {"0", "replset", std::nullopt},
      {"majority", "standalone", testing::Safety(1)},
      {"0", "standalone", std::nullopt},
      {"{w: 'majority', wtimeout: 500}", "replset", [] {
         auto s = testing::Safety(0, "majority");
         s.wtimeout = 500;
         return s;
       }()},
  };
  for (const auto& c : cases) {
    auto wc = BuildWriteConcern(c.text, c.node);
    ASSERT_TRUE(wc) << c.text;
    EXPECT_EQ(*wc, c.want) << c.text << " on " << c.node;
  }
  auto bad = BuildWriteConcern("-1", "replset");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid 'w' argument: -1");
}

TEST(Interrupts, StatusTwoBeforeWatchingThenStopReadersThenStatusFour) {
  LogCapture log(0);
  std::vector<int> exits;
  InterruptHandler early([&](int s) { exits.push_back(s); });
  early.OnInterrupt();
  EXPECT_EQ(exits, std::vector<int>{2});

  exits.clear();
  TestRun run({});
  run.restore.termChan = std::make_shared<TermSignal>();
  InterruptHandler handler([&](int s) { exits.push_back(s); });
  handler.Watch(&run.restore);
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
