#include "common/db/connection_error.h"

#include <gtest/gtest.h>

#include "base/io.h"

namespace common::db {
namespace {

TEST(IsConnectionError, Table) {
  struct Case {
    const char* text;
    bool lost;
  };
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

}  // namespace
}  // namespace common::db
