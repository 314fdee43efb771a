// Replies a hostile or broken server may send: numbers that are no 64-bit
// integers where the driver needs one, and write errors naming documents
// outside the batch they answer. Each must fail the call with an error that
// names the field, never become a made-up count or index.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/bson/codec.h"
#include "platform/driver/driver.h"
#include "platform/driver/fake_peer.h"

namespace driver {
namespace {

using testing::Answer;
using testing::FakePeer;
using testing::Hello;
using testing::Request;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Answers the handshake itself and passes everything else to the handler. The fields in
// hello_extra override the defaults of Hello, which lets a test shrink a limit such as the batch
// size. The lambda captures by value because it outlives this call.
std::unique_ptr<FakePeer> Peer(int max_wire, std::function<Answer(const Request&)> handler, bson::D hello_extra = {}) {
  return std::make_unique<FakePeer>([=](const Request& r) {
    if (r.name == "isMaster" && r.op() == wire::OpCode::kQuery) return Answer::Doc(Hello(max_wire, hello_extra));
    return handler(r);
  });
}

// Returns a value, so it can't use the ASSERT macros, which need a void function. A failed dial is
// recorded as a test failure and yields an empty Session.
Session MustDial(const FakePeer& p) {
  DialInfo info;
  info.addrs = {p.addr()};
  info.timeout = std::chrono::milliseconds(2000);
  auto s = Dial(info);
  if (!s) ADD_FAILURE() << s.error().Text();
  return s ? std::move(*s) : Session();
}

// Ends before the offending value; callers append ": " and its text, as in ": NaN".
std::string NotAnInteger(const char* field) {
  return std::string("malformed server reply: field \"") + field + "\" is not an integer";
}

// Numbers no 64-bit integer holds, with how the error shows them.
struct BadNumber {
  double value;
  const char* shown;
};
// Covers the ways a double can miss int64: not finite, out of range, or with a fraction. 2^63 is
// the sharpest case. The largest int64, 2^63 - 1, rounds up to it as a double, so a check for "not
// above the maximum" made in doubles would let it through.
const BadNumber kBadNumbers[] = {
    {kNaN, "NaN"},
    {kInf, "+Inf"},
    {-kInf, "-Inf"},
    {1e300, "1e+300"},
    {2.5, "2.5"},
    {-0.5, "-0.5"},
    {9223372036854775808.0, "9.223372036854776e+18"},  // 2^63
    {-1e19, "-1e+19"},
};

TEST(HostileReply, CountThatIsNoIntegerFailsNamingTheField) {
  for (const auto& bad : kBadNumbers) {
    auto p = Peer(6, [&](const Request& r) {
      // Both commands report their count in "n", so one peer serves the two calls below.
      if (r.name == "count" || r.name == "delete") return Answer::Ok({{"n", bad.value}});
      return Answer::Ok();
    });
    Session s = MustDial(*p);
    const std::string want = NotAnInteger("n") + ": " + bad.shown;
    auto n = s.C("d", "c").Count(bson::D{});
    ASSERT_FALSE(n) << bad.shown << " became " << *n;
    EXPECT_EQ(n.error().Text(), want);
    auto removed = s.C("d", "c").RemoveAll(bson::D{});
    ASSERT_FALSE(removed) << bad.shown << " became " << *removed;
    EXPECT_EQ(removed.error().Text(), want);
  }
  // Integral doubles are integers: a count may come as one.
  auto p = Peer(6, [](const Request&) { return Answer::Ok({{"n", 12.0}}); });
  Session s = MustDial(*p);
  auto n = s.C("d", "c").Count(bson::D{});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 12);
}

// Inserts of four documents in batches of two; the reply to the second batch
// carries `error` as its only write error.
base::Error InsertWithSecondReplyError(bool ordered, bson::D error, int max_wire = 6) {
  auto p = Peer(max_wire,
                [&, inserts = 0](const Request& r) mutable {
                  if (r.name != "insert") return Answer::Ok();
                  // Counts insert commands only, as other commands have returned above. With a
                  // batch limit of 2, the four documents arrive as 0 and 1, then 2 and 3, so the
                  // error lands on the second batch.
                  if (++inserts < 2) return Answer::Ok({{"n", 2}});
                  return Answer::Ok({{"n", 1}, {"writeErrors", bson::A{error}}});
                },
                {{"maxWriteBatchSize", 2}});
  Session s = MustDial(*p);
  Bulk b = s.C("d", "c").NewBulk();
  if (!ordered) b.Unordered();
  // Each _id equals the document's position in the bulk.
  for (int i = 0; i < 4; ++i) b.Insert(*bson::Marshal(bson::D{{"_id", i}}));
  return b.Run();
}

TEST(HostileReply, WriteErrorIndexOutsideItsBatchIsRefused) {
  struct Case {
    const char* name;
    // A bson::Value, so that one table can hold int, int64 and double indexes.
    bson::Value index;
    std::string error;  // empty: accepted
  };
  const std::string outside = "malformed server reply: write error index ";
  // The second batch starts at offset 2 in the bulk, so an unchecked index would do harm when
  // added to it: -2 would become 0 and blame the first document, and the largest int64 would
  // overflow. 1 and 2 sit on either side of the upper bound.
  const Case cases[] = {
      {"last of the batch", 1, ""},
      {"the batch's size", 2, outside + "2 outside a batch of 2 documents"},
      {"the largest int64", std::numeric_limits<int64_t>::max(),
       outside + "9223372036854775807 outside a batch of 2 documents"},
      {"below -1", -2, outside + "-2 outside a batch of 2 documents"},
      {"NaN", kNaN, NotAnInteger("index") + ": NaN"},
      {"1e300", 1e300, NotAnInteger("index") + ": 1e+300"},
      {"a fraction", 0.5, NotAnInteger("index") + ": 0.5"},
  };
  // The first batch succeeds, so an ordered bulk also goes on to send the second one, and both
  // modes meet the same bad reply.
  for (bool ordered : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ordered ? " (ordered)" : " (unordered)"));
      base::Error err = InsertWithSecondReplyError(ordered, {{"index", c.index}, {"code", 11000}, {"errmsg", "dup"}});
      // An error is due in every case, as even an accepted index reports a failed write. What
      // differs is its kind and text.
      ASSERT_TRUE(err);
      if (c.error.empty()) {
        const BulkError* be = err.As<BulkError>();
        ASSERT_NE(be, nullptr) << err.Text();
        ASSERT_EQ(be->cases.size(), 1u);
        // Offset 2 plus index 1 gives 3.
        EXPECT_EQ(be->cases[0].index, 3) << "the batch's second document is the bulk's fourth";
      } else {
        EXPECT_EQ(err.Text(), c.error);
        // A refused reply must not come back as a BulkError, whose cases would offer callers an
        // index to trust.
        EXPECT_EQ(err.As<BulkError>(), nullptr);
      }
    }
  }
}

TEST(HostileReply, CodesThatAreNoIntegersFailNamingTheField) {
  for (const auto& bad : kBadNumbers) {
    SCOPED_TRACE(bad.shown);
    const std::string want = NotAnInteger("code") + ": " + bad.shown;
    // Index 0 is valid here, so the code is the only field that can fail.
    EXPECT_EQ(InsertWithSecondReplyError(true, {{"index", 0}, {"code", bad.value}, {"errmsg", "dup"}}).Text(), want);
    auto p = Peer(6, [&](const Request& r) {
      if (r.name != "insert") return Answer::Ok();
      // The same bad code in a write concern error, which sits in a document of its own rather
      // than in the writeErrors array.
      return Answer::Ok({{"n", 1}, {"writeConcernError", bson::D{{"code", bad.value}, {"errmsg", "timed out"}}}});
    });
    Session s = MustDial(*p);
    EXPECT_EQ(s.C("d", "c").Insert(bson::D{{"_id", 1}}).Text(), want);
    // Servers before write commands report through getLastError.
    auto old = Peer(1, [&](const Request& r) {
      // The code arrives in a separate command's reply here, since FakePeer sends nothing back for
      // an INSERT message.
      if (r.name == "getLastError") return Answer::Ok({{"err", "dup"}, {"code", bad.value}});
      return Answer::Ok();
    });
    Session o = MustDial(*old);
    EXPECT_EQ(o.C("d", "c").Insert(bson::D{{"_id", 1}}).Text(), want);
  }
}

TEST(HostileReply, WriteErrorsWithoutAMessageSayWhatTheReplyCarries) {
  struct Case {
    const char* name;
    bson::D reply;  // besides "n" and "ok"
    std::string error;
    // 0 when the reply carries no code.
    int32_t code;  // of the first error
  };
  const auto write_error = [](bson::D fields) {
    // Puts a valid index first, so each case lists only the fields it is about.
    fields.insert(fields.begin(), {"index", 0});
    return bson::D{{"writeErrors", bson::A{std::move(fields)}}};
  };
  // A missing, null, empty or non-string errmsg leads to the same fallback text, built from the
  // code. Without a code the parenthesis goes too, and a usable message stands alone. With two
  // errors the texts are joined under a heading, while the code checked is the first one's.
  const Case cases[] = {
      {"no errmsg", write_error({{"code", 11000}}), "unknown write error (code 11000)", 11000},
      {"a number as errmsg", write_error({{"code", 11000}, {"errmsg", 7}}), "unknown write error (code 11000)", 11000},
      {"a null errmsg", write_error({{"code", 121}, {"errmsg", bson::Null{}}}), "unknown write error (code 121)", 121},
      {"an empty errmsg", write_error({{"code", 11000}, {"errmsg", ""}}), "unknown write error (code 11000)", 11000},
      {"neither errmsg nor code", write_error({}), "unknown write error", 0},
      {"a message without a code", write_error({{"errmsg", "dup"}}), "dup", 0},
      {"two errors without a message",
       {{"writeErrors", bson::A{bson::D{{"index", 0}, {"code", 11000}}, bson::D{{"index", 1}, {"code", 121}}}}},
       "multiple errors in bulk operation:\n  - unknown write error (code 11000)\n"
       "  - unknown write error (code 121)\n",
       11000},
      {"a write concern error without errmsg",
       {{"writeConcernError", bson::D{{"code", 64}}}},
       "unknown write concern error (code 64)",
       64},
      {"a write concern error with a document as errmsg",
       {{"writeConcernError", bson::D{{"code", 64}, {"errmsg", bson::D{{"a", 1}}}}}},
       "unknown write concern error (code 64)",
       64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Peer(6, [&](const Request& r) {
      if (r.name != "insert") return Answer::Ok();
      bson::D reply = c.reply;
      // The table's reply is copied first because c is const; Answer::Ok then adds "ok" at the
      // end.
      reply.insert(reply.begin(), {"n", 0});
      return Answer::Ok(std::move(reply));
    });
    Session s = MustDial(*p);
    Bulk b = s.C("d", "c").NewBulk();
    // One case reports errors for both documents in a single reply, which fits an unordered bulk,
    // as an ordered one stops at its first failure. The two inserts below make indexes 0 and 1
    // valid.
    b.Unordered();
    for (int i = 0; i < 2; ++i) b.Insert(*bson::Marshal(bson::D{{"_id", i}}));
    base::Error err = b.Run();
    EXPECT_EQ(err.Text(), c.error);
    // The details keep the reply's code, and a text for every error.
    if (const BulkError* be = err.As<BulkError>()) {
      ASSERT_FALSE(be->cases.empty());
      EXPECT_EQ(be->cases[0].code, c.code);
      for (const auto& bc : be->cases) EXPECT_NE(bc.errmsg, "");
    } else {
      // Any error without bulk details must be a QueryError that carries the same code and text.
      const QueryError* qe = err.As<QueryError>();
      ASSERT_NE(qe, nullptr) << err.Text();
      EXPECT_EQ(qe->code, c.code);
      EXPECT_EQ(qe->message, c.error);
    }
  }
  // Servers before write commands: an empty err of getLastError.
  auto old = Peer(1, [](const Request& r) {
    // Here err is present but empty, so the failure must be noticed without any text and described
    // by its code.
    if (r.name == "getLastError") return Answer::Ok({{"err", ""}, {"code", 11000}});
    return Answer::Ok();
  });
  Session o = MustDial(*old);
  EXPECT_EQ(o.C("d", "c").Insert(bson::D{{"_id", 1}}).Text(), "unknown write error (code 11000)");
}

}  // namespace
}  // namespace driver
