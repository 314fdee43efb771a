// End-to-end tests of the built zarvorestore over damaged dumps and archives:
// every kind of damage fails the run with its own text, after what came
// before it arrived whole, and nothing lands outside the dump's collections.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/archive/test_archive_writer.h"
#include "zarvorestore/main/hostile_harness.h"

namespace zarvorestore {
namespace {

using common::archive::testing::ArchiveWriter;
using testing::BSONBytes;
using testing::Docs;
using testing::Hostile;
using testing::kUnterminated;
using testing::RawDocs;

TEST_F(Hostile, DamagedDumpsAndArchives) {
  // Every dump holds an untouched namespace "aa.keep", restored before the
  // damaged one, whose documents must all arrive whatever happens later.
  const int kKeep = 250;
  const std::string keepData = BSONBytes(Docs(kKeep));

  // Archives: the untouched namespace first and whole, then "zz.bad".
  auto archive = [&](const std::function<void(ArchiveWriter&)>& bad, int32_t header = 0, bool emptyDbEntry = false) {
    ArchiveWriter w;
    w.prelude.Header.ConcurrentCollections = header;
    w.Entry("aa", "keep").Entry("zz", "bad");
    if (emptyDbEntry) w.Entry("", "foo");
    w.WritePrelude();
    w.Data("aa", "keep", RawDocs(kKeep)).End("aa", "keep");
    bad(w);
    return w.out;
  };
  auto good = [](ArchiveWriter& w) { w.Data("zz", "bad", RawDocs(10)).End("zz", "bad"); };

  struct Case {
    std::string name;
    std::string badFile;  // dump/zz/bad.bson, else the archive is used
    std::string archive;
    std::vector<std::string> args;
    int status;
    std::string text;
    // Whether the damage is found only after the untouched namespace has
    // been restored; else it is found before anything is written.
    bool keepRestored = true;
    int64_t badCount = -1;  // the damaged namespace's documents that arrive; -1: not checked
  };
  std::string length3 = BSONBytes(Docs(4));
  length3 += std::string("\x03\x00\x00\x00", 4);
  const std::vector<Case> cases = {
      {"dir: a length below five", length3, "", {}, 1, "reading bson input: invalid BSONSize: 3 bytes"},
      {"dir: a length past the end",
       BSONBytes(Docs(4)) + std::string("\x40\x00\x00\x00\x0a", 5),
       "",
       {},
       1,
       "reading bson input: unexpected EOF"},
      {"dir: a document without its closing zero",
       BSONBytes(Docs(4)) + kUnterminated + BSONBytes(Docs(2, 9)),
       "",
       {},
       0,
       "error: cannot encode sequence document",
       true,
       6},
      {"archive: a document without its closing zero",
       "",
       archive([](ArchiveWriter& w) { w.Data("zz", "bad", {kUnterminated}).End("zz", "bad"); }),
       {},
       1,
       "corruption found in archive"},
      {"archive: a length past the end",
       "",
       archive([](ArchiveWriter& w) { w.Data("zz", "bad", RawDocs(2)).Raw(std::string("\x40\x00\x00\x00\x0a", 5)); }),
       {},
       1,
       "corruption found in archive"},
      {"archive: a length below five",
       "",
       archive([](ArchiveWriter& w) { w.Data("zz", "bad", RawDocs(2)).Raw(std::string("\x02\x00\x00\x00", 4)); }),
       {},
       1,
       "corruption found in archive"},
      {"archive: a namespace repeated after its end",
       "",
       archive([](ArchiveWriter& w) {
         w.Data("zz", "bad", RawDocs(3)).End("zz", "bad").Data("zz", "bad", RawDocs(3, 3)).End("zz", "bad");
       }),
       {},
       1,
       "namespace zz.bad continues after its end block"},
      {"archive: a namespace's end block twice",
       "",
       archive([](ArchiveWriter& w) { w.Data("zz", "bad", RawDocs(3)).End("zz", "bad").End("zz", "bad"); }),
       {},
       1,
       "namespace zz.bad continues after its end block"},
      {"archive: a namespace the prelude does not name",
       "",
       archive([](ArchiveWriter& w) {
         w.Data("zz", "bad", RawDocs(3)).End("zz", "bad").Data("zz", "other", RawDocs(1)).End("zz", "other");
       }),
       {},
       1,
       "no intent for namespace zz.other"},
      {"archive: an empty database name",
       "",
       archive(good, 0, true),
       {},
       1,
       "prelude entry of collection \"foo\" has an empty database name",
       false},
      {"archive: header 0", "", archive(good, 0), {"-j", "1"}, 0, "\tdone\n", true, 10},
      {"archive: header 1", "", archive(good, 1), {}, 0, "\tdone\n", true, 10},
      {"archive: header 1,000,000",
       "",
       archive(good, 1000000),
       {},
       0,
       "setting number of parallel collections to number of parallel collections in archive (64)",
       true,
       10},
      {"archive: more interleaved namespaces than routines",
       "",
       archive([](ArchiveWriter& w) {
         for (int r = 0; r < 3; ++r) {
           for (std::string c : {"bad", "x", "y"}) w.Data("zz", c, RawDocs(1, r));
         }
         for (std::string c : {"bad", "x", "y"}) w.End("zz", c);
       }),
       {"-j", "1"},
       1,
       "no intent for namespace zz.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(session_->Run("aa", bson::D{{"dropDatabase", 1}}));
    ASSERT_TRUE(session_->Run("zz", bson::D{{"dropDatabase", 1}}));
    ClearSent();
    int status;
    if (!c.badFile.empty()) {
      dir_.Write("dump/aa/keep.bson", keepData);
      dir_.Write("dump/zz/bad.bson", c.badFile);
      std::vector<std::string> args = {"-j", "1"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      status = RunGuarded(args);
    } else {
      std::vector<std::string> args = {"--archive"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      status = RunGuarded(args, c.archive);
    }
    EXPECT_EQ(status, c.status) << log_;
    EXPECT_TRUE(Logged(c.text)) << log_;
    if (c.keepRestored) {
      EXPECT_EQ(Count("aa", "keep"), kKeep) << log_;
    } else {
      EXPECT_TRUE(Sent("insert").empty()) << log_;
    }
    if (c.badCount >= 0) {
      EXPECT_EQ(Count("zz", "bad"), c.badCount) << log_;
    }
    // Nothing lands anywhere but in the dump's own collections.
    for (const std::string name : {"create", "insert"}) {
      for (const auto& cmd : Sent(name)) {
        const std::string* c = cmd.front().value.Get<std::string>();
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(*c == "keep" || *c == "bad") << *c;
      }
    }
  }
}

}  // namespace
}  // namespace zarvorestore
