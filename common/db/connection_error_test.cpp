/*
 * Runs the error rules over tables of errors shaped like the driver's. The connection table needs
 * only texts, since that test reads nothing else; the other two tables also need errors with a
 * detail attached, which three small helpers build. Results are compared with SameAs against the
 * very error that was put in.
 */
#include "common/db/connection_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/io.h"
#include "platform/driver/driver.h"

namespace common::db {
namespace {

TEST(IsConnectionError, Table) {
  struct Case {
    const char* text;
    bool lost;
  };
  // The near misses show how each text is matched: whole for "no reachable servers", "EOF" and
  // "not master", at the start for the replication, primary and targeting texts, at the end for
  // "Connection refused". The read preference text matches with or without its closing brace
  // because the prefix stops at the quote after primary.
  const Case cases[] = {
      {"no reachable servers", true},
      {"no reachable servers left", false},
      {"EOF", true},
      {"unexpected EOF", false},
      {"waiting for replication timed out", true},
      {"waiting for replication timed out after 500ms", true},
      {"error: waiting for replication timed out", false},
      {"could not contact primary for replica set rs0", true},
      {"could not find host matching read preference { mode: \"primary\" }", true},
      {"could not find host matching read preference { mode: \"primary\"", true},
      {"could not find host matching read preference { mode: \"nearest\" }", false},
      {"could not find host matching read preference { mode: primary }", false},
      {"unable to target write op for collection db.c", true},
      {"not master", true},
      {"not master x", false},
      {"not master or secondary", false},
      {"dial tcp 127.0.0.1:27017: Connection refused", true},
      {"Connection refused by peer", false},
      {"E11000 duplicate key error", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsConnectionError(base::NewError(c.text)), c.lost) << c.text;
  }
  EXPECT_FALSE(IsConnectionError(base::Error()));
  EXPECT_TRUE(IsConnectionError(base::ErrEOF()));
}

// Errors as the driver gives them.
base::Error WriteErrors(const std::string& text) {
  auto detail = std::make_shared<driver::BulkError>();
  detail->cases.push_back({3, 11000, text});
  // The message and the detail are separate parts: IsConnectionError looks at the text,
  // IsWriteError at the detail. Setting both lets a case be a write error and a lost connection at
  // once.
  return base::Error::New(text, {}, detail);
}
base::Error WriteConcern(const std::string& text, int32_t code) {
  auto detail = std::make_shared<driver::WriteConcernError>();
  detail->code = code;
  detail->message = text;
  return base::Error::New(text, {}, detail);
}
base::Error CommandFailed(const std::string& text, int32_t code) {
  // QueryError is neither of the two types that IsWriteError looks for, so these errors count as a
  // batch that did not run, whatever code they carry.
  auto detail = std::make_shared<driver::QueryError>();
  detail->code = code;
  detail->message = text;
  return base::Error::New(text, {}, detail);
}

TEST(FilterError, OnlyWhatTheServerRefusedOfABatchItRanIsPassedOver) {
  // Used three ways below: as it is; wrapped by Errorf, where the detail must still be found; and
  // as bare text, which must not count as a write error.
  const base::Error duplicate = WriteErrors("E11000 duplicate key error collection: bulk.c01");
  struct Case {
    const char* name;
    base::Error err;
    // The two flags differ only where the text means a lost connection: FilterError then keeps an
    // error that IsWriteError accepts.
    bool ran;     // the batch ran (IsWriteError)
    bool passed;  // passed over without stopOnError
  };
  const Case cases[] = {
      {"a duplicate key", duplicate, true, true},
      {"a failed validation", WriteErrors("Document failed validation"), true, true},
      {"a write error further down", base::Errorf("sending: %v", duplicate), true, true},
      {"a write concern error", WriteConcern("write concern not satisfied", 100), true, true},
      // Errors that mean a lost connection stop whatever their kind.
      {"a write concern error that is a lost connection", WriteConcern("waiting for replication timed out", 64), true,
       false},
      {"a write error that is a lost connection", WriteErrors("not master"), true, false},
      // Batches that did not run.
      {"an insert refused as a whole",
       CommandFailed("not authorized on bulk to execute command { insert: \"c01\" }", 13), false, false},
      {"any command error", CommandFailed("boom", 8000), false, false},
      {"a failed login", CommandFailed("Authentication failed.", 18), false, false},
      {"a failed dial", base::NewError("dial tcp 127.0.0.1:27017: Too many open files"), false, false},
      {"a closed connection", base::ErrEOF(), false, false},
      {"an interrupted session", driver::ErrInterrupted(), false, false},
      // Told by kind, not by text.
      {"a duplicate key's text alone", base::NewError(duplicate.Text()), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsWriteError(c.err), c.ran);
    base::Error kept = FilterError(false, c.err);
    EXPECT_EQ(!kept, c.passed) << kept.Text();
    // An error that is kept must be the one passed in, with nothing wrapped around it; under
    // stopOnError that holds for every case.
    EXPECT_TRUE(!kept || kept.SameAs(c.err));
    EXPECT_TRUE(FilterError(true, c.err).SameAs(c.err));
  }
  EXPECT_FALSE(FilterError(false, base::Error()));
  EXPECT_FALSE(FilterError(true, base::Error()));
  EXPECT_FALSE(IsWriteError(base::Error()));
}

TEST(WorseInsertError, ABatchThatDidNotRunOutweighsWriteErrors) {
  const base::Error dup1 = WriteErrors("E11000 duplicate key error 1");
  const base::Error dup2 = WriteErrors("E11000 duplicate key error 2");
  const base::Error dial = base::NewError("dial tcp 127.0.0.1:27017: Too many open files");
  const base::Error refused = CommandFailed("boom", 8000);
  struct Case {
    const char* name;
    base::Error first, second, want;
  };
  // Pairs in both orders show the rule: dup1 with dial gives dial either way, while of two equal
  // in weight the first wins, so the result for dial and refused changes with their order.
  const Case cases[] = {
      {"none", {}, {}, {}},
      {"one", dup1, {}, dup1},
      {"the second alone", {}, dup1, dup1},
      {"two of one kind", dup1, dup2, dup1},
      {"write errors, then no connection", dup1, dial, dial},
      {"no connection, then write errors", dial, dup1, dial},
      {"two that did not run", dial, refused, dial},
      {"two that did not run, swapped", refused, dial, refused},
      {"write errors, then a refusal", dup1, refused, refused},
  };
  for (const Case& c : cases) {
    base::Error got = WorseInsertError(c.first, c.second);
    EXPECT_TRUE(got.SameAs(c.want)) << c.name << ": " << got.Text();
  }
}

}  // namespace
}  // namespace common::db
