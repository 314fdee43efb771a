// End-to-end tests of the built zarvorestore over damaged dumps and archives:
// every kind of damage fails the run with its own text, nothing that follows
// it reaches the server, and nothing lands outside the dump's collections.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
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
  // Every dump holds an untouched namespace "aa.keep" before the damaged one
  // "zz.bad". Nothing that follows the damage reaches the server. What comes
  // before it arrives whole where the run says so: in a dump folder read one
  // collection at a time, and in a run that succeeds. A failed archive
  // restore promises less: its first error cuts the run off at once, so the
  // inserts still under way (aa.keep's too) may stop anywhere.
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
  // The _id values 0 to n-1 (those of Docs(n)), and then `more`.
  auto ids = [](int n, std::set<int> more = {}) {
    for (int i = 0; i < n; ++i) more.insert(i);
    return more;
  };
  // What follows the damage: documents whose _id values come nowhere else.
  const std::vector<std::string> after = RawDocs(2, 100);
  const std::string afterData = BSONBytes(Docs(2, 100));

  struct Case {
    std::string name;
    std::string badFile;  // dump/zz/bad.bson, else the archive is used
    std::string archive;
    std::vector<std::string> args;
    int status;
    std::string text;
    // The documents that may arrive: aa.keep's count (all or none), and the
    // _id values of zz.bad's.
    int keep;
    std::set<int> bad;
    // Whether exactly these arrive; else any part of them may.
    bool exact;
  };
  std::string length3 = BSONBytes(Docs(4));
  length3 += std::string("\x03\x00\x00\x00", 4);
  const std::vector<Case> cases = {
      {"dir: a length below five",
       length3 + afterData,
       "",
       {},
       1,
       "reading bson input: invalid BSONSize: 3 bytes",
       kKeep,
       ids(4),
       true},
      {"dir: a length past the end",
       BSONBytes(Docs(4)) + std::string("\x40\x00\x00\x00\x0a", 5),
       "",
       {},
       1,
       "reading bson input: unexpected EOF",
       kKeep,
       ids(4),
       true},
      {"dir: a document without its closing zero",
       BSONBytes(Docs(4)) + kUnterminated + BSONBytes(Docs(2, 9)),
       "",
       {},
       0,
       "error: cannot encode sequence document",
       kKeep,
       ids(4, {9, 10}),
       true},
      {"archive: a document without its closing zero",
       "",
       archive([&](ArchiveWriter& w) {
         std::vector<std::string> docs = RawDocs(2);
         docs.push_back(kUnterminated);
         docs.insert(docs.end(), after.begin(), after.end());
         w.Data("zz", "bad", docs).End("zz", "bad");
       }),
       {},
       1,
       "corruption found in archive",
       kKeep,
       ids(2),
       false},
      {"archive: a length past the end",
       "",
       archive([](ArchiveWriter& w) { w.Data("zz", "bad", RawDocs(2)).Raw(std::string("\x40\x00\x00\x00\x0a", 5)); }),
       {},
       1,
       "corruption found in archive",
       kKeep,
       ids(2),
       false},
      {"archive: a length below five",
       "",
       archive([&](ArchiveWriter& w) {
         w.Data("zz", "bad", RawDocs(2)).Raw(std::string("\x02\x00\x00\x00", 4)).Data("zz", "bad", after);
         w.End("zz", "bad");
       }),
       {},
       1,
       "corruption found in archive",
       kKeep,
       ids(2),
       false},
      {"archive: a namespace repeated after its end",
       "",
       archive([](ArchiveWriter& w) {
         w.Data("zz", "bad", RawDocs(3)).End("zz", "bad").Data("zz", "bad", RawDocs(3, 3)).End("zz", "bad");
       }),
       {},
       1,
       "namespace zz.bad continues after its end block",
       kKeep,
       ids(3),
       false},
      {"archive: a namespace's end block twice",
       "",
       archive([&](ArchiveWriter& w) {
         w.Data("zz", "bad", RawDocs(3)).End("zz", "bad").End("zz", "bad").Data("aa", "keep", after);
       }),
       {},
       1,
       "namespace zz.bad continues after its end block",
       kKeep,
       ids(3),
       false},
      {"archive: a namespace the prelude does not name",
       "",
       archive([](ArchiveWriter& w) {
         w.Data("zz", "bad", RawDocs(3)).End("zz", "bad").Data("zz", "other", RawDocs(1)).End("zz", "other");
       }),
       {},
       1,
       "no intent for namespace zz.other",
       kKeep,
       ids(3),
       false},
      // Found in the prelude, before anything is written.
      {"archive: an empty database name",
       "",
       archive(good, 0, true),
       {},
       1,
       "prelude entry of collection \"foo\" has an empty database name",
       0,
       {},
       true},
      {"archive: header 0", "", archive(good, 0), {"-j", "1"}, 0, "\tdone\n", kKeep, ids(10), true},
      {"archive: header 1", "", archive(good, 1), {}, 0, "\tdone\n", kKeep, ids(10), true},
      {"archive: header 1,000,000",
       "",
       archive(good, 1000000),
       {},
       0,
       "setting number of parallel collections to number of parallel collections in archive (64)",
       kKeep,
       ids(10),
       true},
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
       "no intent for namespace zz.x",
       kKeep,
       ids(1),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own for each case: a failed run ends without waiting
    // for the inserts it has sent, which the last one's server may still be
    // applying.
    server_.reset();
    StartServer({"--enable-test-commands"});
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
    if (c.keep == 0) {
      EXPECT_TRUE(Sent("insert").empty()) << log_;
    }
    const std::set<int> keep = Ids("aa", "keep");
    const std::set<int> bad = Ids("zz", "bad");
    EXPECT_TRUE(std::includes(c.bad.begin(), c.bad.end(), bad.begin(), bad.end())) << ::testing::PrintToString(bad);
    EXPECT_LE(keep.size(), static_cast<size_t>(c.keep));
    EXPECT_TRUE(keep.empty() || *keep.rbegin() < c.keep) << *keep.rbegin();
    if (c.exact) {
      EXPECT_EQ(keep.size(), static_cast<size_t>(c.keep)) << log_;
      EXPECT_EQ(bad, c.bad) << log_;
    }
    // Nothing lands anywhere but in the dump's own collections.
    for (const std::string name : {"create", "insert"}) {
      for (const auto& cmd : Sent(name)) {
        const std::string* coll = cmd.front().value.Get<std::string>();
        ASSERT_NE(coll, nullptr);
        EXPECT_TRUE(*coll == "keep" || *coll == "bad") << *coll;
      }
    }
  }
}

}  // namespace
}  // namespace zarvorestore
