/*
 * Tests how the manager files, merges, lists and hands out intents. Tables cover each kind of
 * intent and each prioritizer, giving the expected filing place or pop order. Other tests compare
 * pointers to show whether the manager kept the very object it was given, replaced it or copied
 * it. Two helpers support them: CaptureLog collects the global logger's output, and
 * ScriptedPrioritizer replaces the built-in ordering. The last tests run several workers at once
 * and check that broken preconditions end the process.
 */
#include "common/intents/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "common/intents/testing_file.h"
#include "common/log/log.h"

namespace common::intents {
namespace {

// Builds an intent whose file is only a placeholder: the manager looks at whether BSONFile is set,
// and that alone decides whether "system.indexes" is an index intent and whether a users intent is
// dropped.
IntentPtr MakeIntent(std::string db, std::string c, bool with_data = true, int64_t size = 0) {
  auto intent = std::make_shared<Intent>();
  intent->DB = std::move(db);
  intent->C = std::move(c);
  if (with_data) intent->BSONFile = std::make_shared<NullFile>();
  intent->Size = size;
  return intent;
}

// For comparisons where the order is left open. A set hides duplicates, so the tests that use it
// check the number of elements separately.
std::set<IntentPtr> AsSet(const std::vector<IntentPtr>& v) { return {v.begin(), v.end()}; }

// The place where Put is expected to leave an intent; Dropped means that it is stored nowhere.
enum class Filed { Regular, Oplog, Users, Roles, Version, Index, Dropped };

// The tests of kind and the filing place are separate columns because they can differ:
// "admin.system.users" without data still counts as a users intent but is dropped, and the oplog
// is filed apart although it is not a special collection.
struct KindCase {
  std::string db, c;
  bool with_data;
  bool oplog, users, roles, version, indexes, special;
  Filed filed;
};

// GoogleTest finds this overload by argument type and uses it to show the case in failure
// messages.
void PrintTo(const KindCase& k, std::ostream* os) {
  *os << k.db << "." << k.c << (k.with_data ? " with data" : " without data");
}

class IntentKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(IntentKindTest, TestsOfKindAndWherePutFilesIt) {
  const KindCase& k = GetParam();
  IntentPtr intent = MakeIntent(k.db, k.c, k.with_data);
  EXPECT_EQ(intent->IsOplog(), k.oplog);
  EXPECT_EQ(intent->IsUsers(), k.users);
  EXPECT_EQ(intent->IsRoles(), k.roles);
  EXPECT_EQ(intent->IsAuthVersion(), k.version);
  EXPECT_EQ(intent->IsSystemIndexes(), k.indexes);
  EXPECT_EQ(intent->IsSpecialCollection(), k.special);

  Manager m;
  m.Put(intent);
  // Comparing two booleans checks both directions in one line: the intent must be in its own slot
  // and must be absent from the others.
  EXPECT_EQ(m.Oplog() == intent, k.filed == Filed::Oplog);
  EXPECT_EQ(m.Users() == intent, k.filed == Filed::Users);
  EXPECT_EQ(m.Roles() == intent, k.filed == Filed::Roles);
  EXPECT_EQ(m.AuthVersion() == intent, k.filed == Filed::Version);
  EXPECT_EQ(m.SystemIndexes(k.db) == intent, k.filed == Filed::Index);
  EXPECT_EQ(m.SystemIndexDBs(), k.filed == Filed::Index ? std::vector<std::string>{k.db} : std::vector<std::string>{});
  // Only regular intents are in the discovery list.
  EXPECT_EQ(m.Peek() != nullptr, k.filed == Filed::Regular);
  // A dropped intent must leave no trace in the namespace lookup or in the full list.
  if (k.filed == Filed::Dropped) {
    EXPECT_EQ(m.IntentForNamespace(intent->Namespace()), nullptr);
    EXPECT_TRUE(m.Intents().empty());
  } else {
    EXPECT_EQ(m.IntentForNamespace(intent->Namespace()), intent);
    EXPECT_EQ(m.Intents(), std::vector<IntentPtr>{intent});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IntentKindTest,
    ::testing::Values(
        //       db        c                        data   oplog  users  roles  vers   index  special
        KindCase{"", "oplog", true, true, false, false, false, false, false, Filed::Oplog},
        KindCase{"", "oplog", false, true, false, false, false, false, false, Filed::Oplog},
        KindCase{"local", "oplog", true, false, false, false, false, false, false, Filed::Regular},
        KindCase{"admin", "system.users", true, false, true, false, false, false, true, Filed::Users},
        KindCase{"admin", "system.users", false, false, true, false, false, false, true, Filed::Dropped},
        KindCase{"other", "$admin.system.users", true, false, true, false, false, false, true, Filed::Users},
        KindCase{"admin", "system.roles", true, false, false, true, false, false, true, Filed::Roles},
        KindCase{"other", "$admin.system.roles", true, false, false, true, false, false, true, Filed::Roles},
        KindCase{"other", "$admin.system.roles", false, false, false, true, false, false, true, Filed::Dropped},
        KindCase{"admin", "system.version", true, false, false, false, true, false, true, Filed::Version},
        KindCase{"x", "$admin.system.version", true, false, false, false, true, false, true, Filed::Version},
        KindCase{"admin", "system.version", false, false, false, false, true, false, true, Filed::Dropped},
        KindCase{"other", "system.users", true, false, false, false, false, false, false, Filed::Regular},
        KindCase{"ADMIN", "system.users", true, false, false, false, false, false, false, Filed::Regular},
        KindCase{"admin", "System.users", true, false, false, false, false, false, false, Filed::Regular},
        KindCase{"db", "system.indexes", true, false, false, false, false, true, true, Filed::Index},
        KindCase{"db", "system.indexes", false, false, false, false, false, false, false, Filed::Regular},
        KindCase{"db", "coll", true, false, false, false, false, false, false, Filed::Regular}));

TEST(IntentTest, Namespace) {
  EXPECT_EQ(MakeIntent("db", "c.d")->Namespace(), "db.c.d");
  EXPECT_EQ(MakeIntent("", "oplog")->Namespace(), ".oplog");
}

// Special intents are not merged: the second one takes over both the slot and the namespace entry,
// so the two lookups must agree.
TEST(ManagerTest, ALaterSpecialIntentReplacesTheEarlier) {
  Manager m;
  IntentPtr first = MakeIntent("admin", "system.users");
  IntentPtr second = MakeIntent("admin", "system.users");
  IntentPtr oplog1 = MakeIntent("", "oplog");
  IntentPtr oplog2 = MakeIntent("", "oplog");
  for (auto& i : {first, second, oplog1, oplog2}) m.Put(i);
  EXPECT_EQ(m.Users(), second);
  EXPECT_EQ(m.Oplog(), oplog2);
  EXPECT_EQ(m.IntentForNamespace("admin.system.users"), second);
  EXPECT_EQ(m.IntentForNamespace(".oplog"), oplog2);
  // The oplog is listed before users although it was put later, because Intents uses a fixed order
  // for the special ones.
  EXPECT_EQ(m.Intents(), (std::vector<IntentPtr>{oplog2, second}));
}

// The restore scan announces a collection's data and metadata files as two
// intents, in either order.
class MergeTest : public ::testing::TestWithParam<bool> {};

TEST_P(MergeTest, DataAndMetadataIntentsBecomeOne) {
  bool data_first = GetParam();
  auto data = MakeIntent("db", "c", true, 100);
  data->Location = "dump/db/c.bson";
  // The two intents get different values, 7 and 9, so that the check further down can tell whose
  // BSONSize survived.
  data->BSONSize = 7;
  auto meta = MakeIntent("db", "c", false, 0);
  meta->MetadataFile = std::make_shared<NullFile>();
  meta->MetadataLocation = "dump/db/c.metadata.json";
  meta->BSONSize = 9;
  meta->Options = bson::D{{"capped", true}};
  // Taken before the puts, so that the expected values do not depend on objects that a merge may
  // change.
  auto data_file = data->BSONFile;
  auto meta_file = meta->MetadataFile;

  Manager m;
  // The neighbours put before and between the two halves show that a merge leaves the intent at
  // its first position and does not move it to the end.
  m.Put(MakeIntent("db", "before"));
  m.Put(data_first ? data : meta);
  m.Put(MakeIntent("db", "between"));
  m.Put(data_first ? meta : data);

  IntentPtr kept = data_first ? data : meta;
  IntentPtr got = m.IntentForNamespace("db.c");
  ASSERT_EQ(got, kept);  // the first one put is kept, the later one dropped
  EXPECT_EQ(got->BSONFile, data_file);
  EXPECT_EQ(got->MetadataFile, meta_file);
  EXPECT_EQ(got->Location, "dump/db/c.bson");
  EXPECT_EQ(got->MetadataLocation, "dump/db/c.metadata.json");
  EXPECT_EQ(got->Size, 100);
  // Fields that never merge keep the first intent's values.
  EXPECT_EQ(got->BSONSize, data_first ? 7 : 9);
  // Only the metadata intent carries options, so they survive only when it was put first.
  EXPECT_EQ(got->Options.has_value(), !data_first);

  std::vector<std::string> order;
  for (auto& i : m.Intents()) order.push_back(i->C);
  EXPECT_EQ(order, (std::vector<std::string>{"before", "c", "between"}));
}

// The generator turns the boolean parameter into a readable test name in place of an index.
INSTANTIATE_TEST_SUITE_P(BothOrders, MergeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DataFirst" : "MetadataFirst"; });

// When both intents carry data, each field is decided on its own: file, size 10 and location stay
// with the first, while the empty metadata location is filled from the second.
TEST(ManagerTest, TwoDataIntentsKeepTheFirstOnesFields) {
  auto first = MakeIntent("db", "c", true, 10);
  first->Location = "first";
  auto second = MakeIntent("db", "c", true, 20);
  second->Location = "second";
  second->MetadataLocation = "second.meta";
  auto first_file = first->BSONFile;
  Manager m;
  m.Put(first);
  m.Put(second);
  IntentPtr got = m.IntentForNamespace("db.c");
  EXPECT_EQ(got->BSONFile, first_file);
  EXPECT_EQ(got->Size, 10);
  EXPECT_EQ(got->Location, "first");
  EXPECT_EQ(got->MetadataLocation, "second.meta");  // was empty, so it is taken
  EXPECT_EQ(m.Intents().size(), 1u);
}

// The same namespace is filed twice, with data as an index intent and without data as a regular
// one. Neither replaces the other, and SystemIndexes still finds the one that the namespace lookup
// passes over.
TEST(ManagerTest, IntentForNamespacePrefersTheRegularIntent) {
  Manager m;
  auto index = MakeIntent("db", "system.indexes", true);
  auto metadata_only = MakeIntent("db", "system.indexes", false);
  m.Put(index);
  m.Put(metadata_only);
  EXPECT_EQ(m.IntentForNamespace("db.system.indexes"), metadata_only);
  EXPECT_EQ(m.SystemIndexes("db"), index);
  EXPECT_EQ(m.IntentForNamespace("db.other"), nullptr);
}

TEST(ManagerTest, IntentsListsRegularThenIndexesThenTheSpecialOnes) {
  Manager m;
  auto users = MakeIntent("admin", "system.users");
  auto version = MakeIntent("admin", "system.version");
  auto a = MakeIntent("a", "x");
  auto idx1 = MakeIntent("a", "system.indexes");
  auto oplog = MakeIntent("", "oplog");
  auto b = MakeIntent("b", "y");
  auto roles = MakeIntent("admin", "system.roles");
  auto idx2 = MakeIntent("b", "system.indexes");
  // The kinds are put in mixed order, so the grouping checked below must come from Intents and not
  // from the order of the calls.
  for (auto& i : {users, version, a, idx1, oplog, b, roles, idx2}) m.Put(i);

  std::vector<IntentPtr> all = m.Intents();
  // Two regular, two index and four other special intents make eight; finalizing removes the two
  // regular ones and leaves six.
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(AsSet({all.begin(), all.begin() + 2}), AsSet({a, b}));
  EXPECT_EQ(AsSet({all.begin() + 2, all.begin() + 4}), AsSet({idx1, idx2}));
  EXPECT_EQ(std::vector<IntentPtr>(all.begin() + 4, all.end()), (std::vector<IntentPtr>{oplog, users, roles, version}));
  std::vector<std::string> dbs = m.SystemIndexDBs();
  std::sort(dbs.begin(), dbs.end());
  EXPECT_EQ(dbs, (std::vector<std::string>{"a", "b"}));

  m.Finalize(PrioritizeDiscoveryOrder);
  all = m.Intents();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(AsSet({all.begin(), all.begin() + 2}), AsSet({idx1, idx2}));
  EXPECT_EQ(std::vector<IntentPtr>(all.begin() + 2, all.end()), (std::vector<IntentPtr>{oplog, users, roles, version}));
  // Special intents stay reachable; only regular ones are handed out.
  EXPECT_EQ(m.IntentForNamespace("admin.system.users"), users);
  // The regular intent can no longer be looked up after Finalize, yet Pop still returns it, since
  // the prioritizer now holds it.
  EXPECT_EQ(m.IntentForNamespace("a.x"), nullptr);
  EXPECT_EQ(m.Pop(), a);
  EXPECT_EQ(m.Pop(), b);
  EXPECT_EQ(m.Pop(), nullptr);
}

TEST(ManagerTest, HasConfigDBIntent) {
  struct Case {
    std::string db, c;
    bool with_data;
    bool want;
  };
  // The name must match exactly, so "Config" and "configs" do not count. A metadata-only intent
  // counts, but "config.system.indexes" with data does not, because it is filed outside the
  // discovery list.
  for (const Case& k : {Case{"config", "chunks", true, true}, Case{"config", "chunks", false, true},
                        Case{"Config", "chunks", true, false}, Case{"config", "system.indexes", true, false},
                        Case{"configs", "chunks", true, false}}) {
    Manager m;
    m.Put(MakeIntent("other", "c"));
    m.Put(MakeIntent(k.db, k.c, k.with_data));
    EXPECT_EQ(m.HasConfigDBIntent(), k.want) << k.db << "." << k.c;
  }
  Manager m;
  m.Put(MakeIntent("config", "chunks"));
  // Finalize empties the discovery list that the query walks, so the answer turns to false and has
  // to be asked for beforehand.
  m.Finalize(PrioritizeLargestFirst);
  EXPECT_FALSE(m.HasConfigDBIntent());
}

TEST(ManagerTest, PeekReturnsAnIndependentCopyOfTheFirstIntent) {
  Manager m;
  EXPECT_EQ(m.Peek(), nullptr);
  auto first = MakeIntent("db", "first", true, 5);
  m.Put(first);
  m.Put(MakeIntent("db", "second", true, 6));
  IntentPtr copy = m.Peek();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, first);
  EXPECT_EQ(copy->Namespace(), "db.first");
  EXPECT_EQ(copy->BSONFile, first->BSONFile);  // the files are shared
  // Changing the copy must reach neither the stored intent nor a later Peek, which copies again
  // from the stored one.
  copy->Size = 99;
  copy->C = "changed";
  EXPECT_EQ(first->Size, 5);
  EXPECT_EQ(m.Peek()->C, "first");
}

// Before a prioritizer is installed, Pop returns null just as it does when the work is used up,
// and Finish does nothing. The intent stays filed in the meantime.
TEST(ManagerTest, PopAndFinishWithoutAPrioritizerDoNoHarm) {
  Manager m;
  auto a = MakeIntent("db", "a");
  m.Put(a);
  EXPECT_EQ(m.Pop(), nullptr);
  m.Finish(a);
  EXPECT_EQ(m.IntentForNamespace("db.a"), a);
}

// Reports a fixed level, so a test chooses which log lines get through.
class VerbosityAt : public log::VerbosityLevel {
 public:
  explicit VerbosityAt(int level) : level_(level) {}
  bool IsQuiet() const override { return false; }
  int Level() const override { return level_; }

 private:
  int level_;
};

// Routes the global logger into a string for the life of the object.
class CaptureLog {
 public:
  explicit CaptureLog(int level) : level_(level) {
    log::Global().SetWriter(&out_);
    // A constant in place of the time makes the whole line predictable, so it can be compared
    // exactly as "T", a tab and the message.
    log::Global().SetDateFormat([](const platform::LocalTime&) { return std::string("T"); });
    log::SetVerbosity(&level_);
  }
  // The body of a destructor runs before the members are destroyed, so the logger lets go of out_
  // and level_ while both still exist.
  ~CaptureLog() {
    log::SetVerbosity(nullptr);
    log::Global().SetDateFormat(&log::FormatLogTime);
    log::Global().SetWriter(&base::Stderr());
  }
  const std::string& str() const { return out_.str(); }

 private:
  VerbosityAt level_;
  base::StringWriter out_;
};

struct FinalizeCase {
  int kind;
  std::string line;
  std::vector<std::string> order;  // "db.c" as Pop returns them
};

void PrintTo(const FinalizeCase& k, std::ostream* os) { *os << "kind " << k.kind; }

class FinalizeTest : public ::testing::TestWithParam<FinalizeCase> {};

TEST_P(FinalizeTest, InstallsThePrioritizerOfItsKind) {
  const FinalizeCase& k = GetParam();
  Manager m;
  m.Put(MakeIntent("p", "b", true, 25));
  m.Put(MakeIntent("p", "a", true, 30));
  m.Put(MakeIntent("q", "c", true, 20));
  // The oplog has by far the largest size. If it reached a prioritizer it would come first in the
  // orders by size, so its absence shows that only regular intents are handed out.
  m.Put(MakeIntent("", "oplog", true, 1000));
  std::string logged;
  {
    // The inner scope restores the logger before the checks run; the text is copied out because
    // the capture's own string ends with it.
    CaptureLog capture(log::VerbosityTrace);
    m.Finalize(k.kind);
    logged = capture.str();
  }
  EXPECT_EQ(logged, "T\t" + k.line + "\n");
  std::vector<std::string> order;
  while (IntentPtr i = m.Pop()) order.push_back(i->Namespace());
  EXPECT_EQ(order, k.order);
}

// The sizes are 25 for p.b, 30 for p.a and 20 for q.c. Discovery order ignores them, and largest
// first gives 30, 25, 20.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FinalizeTest,
    ::testing::Values(FinalizeCase{PrioritizeDiscoveryOrder,
                                   "finalizing intent manager with legacy prioritizer",
                                   {"p.b", "p.a", "q.c"}},
                      FinalizeCase{PrioritizeLargestFirst,
                                   "finalizing intent manager with longest task first prioritizer",
                                   {"p.a", "p.b", "q.c"}},
                      // Without Finish, q (nothing active) comes before p's second intent.
                      FinalizeCase{PrioritizeLargestFirstPerDatabase,
                                   "finalizing intent manager with multi-database longest task first prioritizer",
                                   {"p.a", "q.c", "p.b"}}));

// The finalizing message is logged at trace level, so a logger set to detail must stay silent.
TEST(FinalizeTest, LogLineNeedsTraceVerbosity) {
  Manager m;
  CaptureLog capture(log::VerbosityDetail);
  m.Finalize(PrioritizeLargestFirst);
  EXPECT_EQ(capture.str(), "");
}

// Records the calls it gets and, like the archive's prioritizer, looks
// namespaces up in the manager while the manager's lock is held.
class ScriptedPrioritizer : public IntentPrioritizer {
 public:
  // Keeps a plain pointer to the manager, which must therefore stay alive for as long as Get may
  // be called.
  ScriptedPrioritizer(Manager* m, std::vector<std::string> namespaces) : m_(m), namespaces_(std::move(namespaces)) {}
  IntentPtr Get() override {
    if (next_ == namespaces_.size()) return nullptr;
    // Works under the manager's lock because IntentForNamespace does not take it; taking it again
    // on the same thread would break the rules of std::mutex.
    return m_->IntentForNamespace(namespaces_[next_++]);
  }
  void Finish(const IntentPtr& intent) override { finished.push_back(intent); }
  std::vector<IntentPtr> finished;

 private:
  Manager* m_;
  std::vector<std::string> namespaces_;
  size_t next_ = 0;
};

TEST(ManagerTest, UsePrioritizerKeepsTheRegularIntents) {
  Manager m;
  auto a = MakeIntent("db", "a");
  auto b = MakeIntent("db", "b");
  m.Put(a);
  m.Put(b);
  // The script asks for b before a, the reverse of the order in which they were put, so the pops
  // show that the prioritizer decides.
  auto p = std::make_shared<ScriptedPrioritizer>(&m, std::vector<std::string>{"db.b", "db.a"});
  m.UsePrioritizer(p);
  // Unlike Finalize, UsePrioritizer leaves the containers alone, and the script depends on that to
  // find its namespaces.
  EXPECT_EQ(m.Intents().size(), 2u);
  EXPECT_EQ(m.Peek()->C, "a");
  EXPECT_EQ(m.Pop(), b);
  m.Finish(b);
  EXPECT_EQ(m.Pop(), a);
  EXPECT_EQ(m.Pop(), nullptr);
  EXPECT_EQ(p->finished, std::vector<IntentPtr>{b});
}

TEST(ManagerTest, ConcurrentWorkersGetEveryIntentOnce) {
  Manager m;
  std::vector<IntentPtr> all;
  for (int db = 0; db < 5; db++) {
    for (int c = 0; c < 40; c++) {
      // The sizes run from 0 to 12, so the 40 collections of each database include equal sizes,
      // and ties are exercised too.
      all.push_back(MakeIntent("db" + std::to_string(db), "c" + std::to_string(c), true, c * 7 % 13));
      m.Put(all.back());
    }
  }
  m.Finalize(PrioritizeLargestFirstPerDatabase);
  std::mutex mu;
  std::vector<IntentPtr> done;
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; w++) {
    workers.emplace_back([&] {
      // Each worker stops at its first null, which the prioritizer must therefore return only when
      // nothing more will be handed out.
      while (IntentPtr i = m.Pop()) {
        m.Finish(i);
        // This mutex protects only the result list; Pop and Finish rely on the manager's own lock.
        std::lock_guard lock(mu);
        done.push_back(i);
      }
    });
  }
  for (auto& t : workers) t.join();
  // The count and the set are needed together: an intent handed out twice raises the count, and
  // one replaced by a duplicate is missing from the set.
  EXPECT_EQ(done.size(), all.size());
  EXPECT_EQ(AsSet(done), AsSet(all));
}

TEST(ManagerDeathTest, ContractViolationsAbort) {
  // In this style the child process runs the test binary afresh up to the statement under test,
  // instead of continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Manager m;
  EXPECT_EXIT(m.Put(nullptr), ::testing::ExitedWithCode(2), "^cannot insert nil \\*Intent into IntentManager\n$");
  // The defined kinds are 0 to 2, so these values lie just outside the range on either side.
  for (int kind : {3, -1}) {
    // At trace level, with the log on standard error: no line may come first.
    EXPECT_EXIT(
        {
          VerbosityAt trace(log::VerbosityTrace);
          log::SetVerbosity(&trace);
          m.Finalize(kind);
        },
        ::testing::ExitedWithCode(2), "^cannot initialize IntentPrioritizer with unknown type\n$");
  }
}

}  // namespace
}  // namespace common::intents
