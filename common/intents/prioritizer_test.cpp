/*
 * Checks the hand-out order of the prioritizers at three levels: whole drains without Finish,
 * scripts that mix Get and Finish, and a random run compared with a simple model. The expectations
 * are written as labels of database and size, which Label builds from the intents handed out. Make
 * turns short plans into intents for most of the tests, and the table-driven cases pick their
 * prioritizer through a Factory. The last tests exercise the heap comparison and the counter
 * directly, without a prioritizer around them.
 */
#include "common/intents/prioritizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace common::intents {
namespace {

// One intent to make: its database and size.
struct Planned {
  std::string db;
  int64_t size;
};

// Numbers C by position, so intents of equal database and size still differ, although their labels
// do not.
std::vector<IntentPtr> Make(const std::vector<Planned>& planned) {
  std::vector<IntentPtr> out;
  int n = 0;
  for (const Planned& s : planned) {
    auto i = std::make_shared<Intent>();
    i->DB = s.db;
    i->C = "c" + std::to_string(n++);
    i->Size = s.size;
    out.push_back(i);
  }
  return out;
}

// A null intent becomes "none", which lets a script expect an exhausted prioritizer like any other
// label.
std::string Label(const IntentPtr& i) { return i ? i->DB + "/" + std::to_string(i->Size) : "none"; }

// Calls Get until it returns null and never calls Finish, so for the per-database prioritizer the
// active counts only rise during a drain.
std::vector<std::string> Drain(IntentPrioritizer& p) {
  std::vector<std::string> out;
  while (IntentPtr i = p.Get()) out.push_back(Label(i));
  EXPECT_EQ(p.Get(), nullptr);  // stays drained
  return out;
}

using Factory = std::function<std::unique_ptr<IntentPrioritizer>(std::vector<IntentPtr>)>;

const Factory kDiscovery = [](std::vector<IntentPtr> v) { return std::make_unique<legacyPrioritizer>(std::move(v)); };
const Factory kLargest = [](std::vector<IntentPtr> v) { return NewLongestTaskFirstPrioritizer(std::move(v)); };
const Factory kPerDatabase = [](std::vector<IntentPtr> v) { return NewMultiDatabaseLTFPrioritizer(std::move(v)); };

struct OrderCase {
  std::string name;
  Factory make;
  std::vector<Planned> input;  // in discovery order
  // Equal labels stand for ties, which may come out in either order.
  std::vector<std::string> want;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the parameter.
void PrintTo(const OrderCase& k, std::ostream* os) { *os << k.name; }

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderTest, GetWithoutFinish) {
  const OrderCase& k = GetParam();
  auto p = k.make(Make(k.input));
  EXPECT_EQ(Drain(*p), k.want);
}

// These sizes do not fit in a signed 32-bit integer. Cut to 32 bits, 2^32 would become 0 and 2^31
// would turn negative, falling behind -1, so LargestSigned64 fails if the comparison narrows its
// operands.
constexpr int64_t k2p31 = int64_t{1} << 31;
constexpr int64_t k2p32 = int64_t{1} << 32;

// In PerDatabaseThreeDatabases, P/100, Q/80 and R/60 go out while their databases have nothing
// active. R is then drained and P and Q stand at one each, so the larger P/90 precedes Q/70.
INSTANTIATE_TEST_SUITE_P(
    Prioritizers, OrderTest,
    ::testing::Values(
        OrderCase{"DiscoveryEmpty", kDiscovery, {}, {}}, OrderCase{"LargestEmpty", kLargest, {}, {}},
        OrderCase{"PerDatabaseEmpty", kPerDatabase, {}, {}},
        OrderCase{"DiscoveryKeepsOrder", kDiscovery, {{"a", 5}, {"b", 9}, {"a", 7}}, {"a/5", "b/9", "a/7"}},
        OrderCase{"LargestFirst", kLargest, {{"a", 5}, {"a", 9}, {"a", 7}}, {"a/9", "a/7", "a/5"}},
        OrderCase{"LargestTies", kLargest, {{"a", 3}, {"a", 1}, {"a", 3}}, {"a/3", "a/3", "a/1"}},
        OrderCase{"LargestSigned64",
                  kLargest,
                  {{"a", k2p31}, {"a", -1}, {"a", k2p32}},
                  {"a/4294967296", "a/2147483648", "a/-1"}},
        OrderCase{"PerDatabaseOneDatabaseIsLargestFirst",
                  kPerDatabase,
                  {{"a", 5}, {"a", 9}, {"a", 7}, {"a", 1}},
                  {"a/9", "a/7", "a/5", "a/1"}},
        OrderCase{"PerDatabaseFewerActiveFirst", kPerDatabase, {{"P", 1}, {"Q", 5}, {"P", 10}}, {"P/10", "Q/5", "P/1"}},
        OrderCase{"PerDatabaseThreeDatabases",
                  kPerDatabase,
                  {{"R", 60}, {"Q", 70}, {"P", 90}, {"Q", 80}, {"P", 100}},
                  {"P/100", "Q/80", "R/60", "P/90", "Q/70"}},
        OrderCase{"PerDatabaseSigned64", kPerDatabase, {{"a", k2p31}, {"b", k2p32}}, {"b/4294967296", "a/2147483648"}}),
    [](const auto& info) { return info.param.name; });

// A script of Get ("get" expects the label) and Finish ("fin" of a label
// handed out earlier) calls against the per-database prioritizer.
struct Step {
  std::string op, label;
};

// Labels are the keys for handed-out intents, so a script that finishes an intent needs its label
// to be unique within the input.
void RunScript(const std::vector<Planned>& input, const std::vector<Step>& script) {
  auto p = NewMultiDatabaseLTFPrioritizer(Make(input));
  std::map<std::string, IntentPtr> handed;
  for (size_t n = 0; n < script.size(); n++) {
    const Step& s = script[n];
    // Adds the step to failure messages, since the assertions below are shared by all steps.
    SCOPED_TRACE("step " + std::to_string(n) + ": " + s.op + " " + s.label);
    if (s.op == "get") {
      IntentPtr i = p->Get();
      ASSERT_EQ(Label(i), s.label);
      // The pointer is kept so that a later "fin" passes the very intent that Get returned.
      if (i) handed[s.label] = i;
    } else {
      ASSERT_TRUE(handed.count(s.label));
      p->Finish(handed[s.label]);
    }
  }
}

const std::vector<Planned> kThreeDatabases = {{"P", 100}, {"P", 90}, {"Q", 80}, {"Q", 70}, {"R", 60}};

// After three Gets, P and Q have one active each and R is drained. Finishing P/100 takes P to 0,
// so P/90 leads on both count and size.
TEST(PerDatabaseTest, FinishOfTheLargestDatabaseKeepsItFirst) {
  RunScript(kThreeDatabases, {{"get", "P/100"},
                              {"get", "Q/80"},
                              {"get", "R/60"},
                              {"fin", "P/100"},
                              {"get", "P/90"},
                              {"get", "Q/70"},
                              {"get", "none"}});
}

// Finishing Q/80 leaves Q at 0 and P at 1, so Q/70 overtakes the larger P/90. This fails if Finish
// lowers the count without restoring the heap order.
TEST(PerDatabaseTest, FinishMovesADatabaseWithFewerActiveAhead) {
  RunScript(kThreeDatabases, {{"get", "P/100"},
                              {"get", "Q/80"},
                              {"get", "R/60"},
                              {"fin", "Q/80"},
                              {"get", "Q/70"},
                              {"get", "P/90"},
                              {"get", "none"}});
}

TEST(PerDatabaseTest, FinishOfADrainedDatabaseChangesNoOrder) {
  // R is drained after its only intent; finishing it must not bring R back
  // nor disturb P and Q.
  RunScript({{"P", 50}, {"P", 40}, {"Q", 45}, {"Q", 30}, {"R", 60}}, {{"get", "R/60"},
                                                                      {"get", "P/50"},
                                                                      {"get", "Q/45"},
                                                                      {"fin", "R/60"},
                                                                      {"get", "P/40"},
                                                                      {"get", "Q/30"},
                                                                      {"get", "none"}});
}

TEST(PerDatabaseTest, FinishOfAnUnknownDatabaseIsIgnored) {
  auto p = NewMultiDatabaseLTFPrioritizer(Make({{"a", 2}, {"a", 1}}));
  auto stranger = Make({{"zzz", 1}})[0];
  // Neither call may touch the counters: the first names a database that is not in the map, the
  // second passes no intent.
  p->Finish(stranger);
  p->Finish(nullptr);
  EXPECT_EQ(Drain(*p), (std::vector<std::string>{"a/2", "a/1"}));
}

// Many databases under a random mix of Get and Finish, checked against a
// plain linear scan for the database that should come out next.
TEST(PerDatabaseTest, MatchesALinearScanUnderRandomFinishes) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20; round++) {
    std::vector<Planned> input;
    int64_t next_size = 1;
    std::uniform_int_distribution<int> dbs(1, 9), per_db(1, 6);
    int ndb = dbs(rng);
    for (int d = 0; d < ndb; d++) {
      int n = per_db(rng);
      // Distinct sizes, so the expected order has no ties.
      for (int c = 0; c < n; c++) input.push_back({"d" + std::to_string(d), next_size++ * 1000});
    }
    std::shuffle(input.begin(), input.end(), rng);

    // The model: per database, active count and remaining sizes.
    std::map<std::string, std::pair<int, std::vector<int64_t>>> model;
    for (const Planned& s : input) model[s.db].second.push_back(s.size);
    // Sorting ascending through reverse iterators leaves the sizes largest first, so front() is
    // the next one due.
    for (auto& [db, st] : model) std::sort(st.second.rbegin(), st.second.rend());

    auto p = NewMultiDatabaseLTFPrioritizer(Make(input));
    std::vector<IntentPtr> in_progress;
    for (;;) {
      // While something is in progress, about one turn in three finishes a random intent instead
      // of asking for the next.
      if (!in_progress.empty() && rng() % 3 == 0) {
        size_t k = rng() % in_progress.size();
        p->Finish(in_progress[k]);
        // The model is updated before the erase, which would shift or remove the element at k.
        model[in_progress[k]->DB].first--;
        in_progress.erase(in_progress.begin() + k);
        continue;
      }
      const std::string* want = nullptr;
      for (auto& [db, st] : model) {
        if (st.second.empty()) continue;
        // For the first candidate best is the entry itself, and !want accepts it before any
        // comparison. Keeping a pointer to the key is sound because the map gains and loses no
        // entries during the scan.
        const auto& best = model[*(want ? want : &db)];
        if (!want || st.first < best.first || (st.first == best.first && st.second.front() > best.second.front())) {
          want = &db;
        }
      }
      IntentPtr got = p->Get();
      // No database has sizes left, so Get must return null even if some intents are still
      // unfinished.
      if (!want) {
        ASSERT_EQ(got, nullptr);
        break;
      }
      auto& st = model[*want];
      ASSERT_EQ(Label(got), *want + "/" + std::to_string(st.second.front())) << "round " << round;
      st.first++;
      st.second.erase(st.second.begin());
      in_progress.push_back(got);
    }
  }
}

TEST(DBHeapTest, LessComparesActiveThenFirstCollectionSize) {
  auto big = Make({{"a", 100}})[0];
  auto small = Make({{"b", 10}})[0];
  struct Case {
    int a_active;
    IntentPtr a_first;
    int b_active;
    IntentPtr b_first;
    bool want;
  };
  // The first two cases show that a lower active count outweighs size; the next two fall back to
  // size. The last compares equals and must be false, because the standard heap functions need a
  // strict ordering.
  for (const Case& k : {Case{0, small, 1, big, true}, Case{1, big, 0, small, false}, Case{2, big, 2, small, true},
                        Case{2, small, 2, big, false}, Case{1, big, 1, big, false}}) {
    dbCounter a{k.a_active, {k.a_first}};
    dbCounter b{k.b_active, {k.b_first}};
    EXPECT_EQ(DBHeap::Less(a, b), k.want)
        << k.a_active << "/" << k.a_first->Size << " vs " << k.b_active << "/" << k.b_first->Size;
  }
}

TEST(DbCounterTest, PopIntentTakesTheLargestFirst) {
  dbCounter c;
  for (auto& i : Make({{"a", 3}, {"a", 8}, {"a", 5}})) c.collections.push_back(i);
  c.SortCollectionsBySize();
  EXPECT_EQ(Label(c.PopIntent()), "a/8");
  EXPECT_EQ(Label(c.PopIntent()), "a/5");
  EXPECT_EQ(Label(c.PopIntent()), "a/3");
  EXPECT_EQ(c.PopIntent(), nullptr);
}

}  // namespace
}  // namespace common::intents
