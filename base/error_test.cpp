/*
 * Checks the error chain from the outside: joined texts, identity lookup through wrappings, causes
 * picked by Errorf and typed details.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace base {
namespace {

// Derives from ErrorDetail so that As can find it by dynamic_cast.
struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.Cause());
}

TEST(ErrorTest, WrapJoinsTextsAndKeepsCause) {
  Error root = NewError("received termination signal");
  Error once = Wrap("reading collection", root);
  Error twice = Wrap("restore", once);
  EXPECT_EQ(twice.Text(), "restore: reading collection: received termination signal");
  EXPECT_TRUE(Is(twice, root));
  EXPECT_TRUE(Is(twice, once));
  // The search goes from wrapper to cause only, never upwards.
  EXPECT_FALSE(Is(root, twice));
}

TEST(ErrorTest, IsComparesIdentityNotText) {
  // Two calls with one text make two separate errors, which is what the checks rely on.
  Error a = NewError("EOF");
  Error b = NewError("EOF");
  EXPECT_FALSE(Is(a, b));
  EXPECT_TRUE(Is(a, a));
  EXPECT_TRUE(Is(Error{}, Error{}));
  EXPECT_FALSE(Is(a, Error{}));
}

TEST(ErrorTest, ErrorfKeepsFirstErrorArgumentAsCause) {
  Error root = NewError("boom");
  Error other = NewError("other");
  Error e = Errorf("insertion error: %v (then %v)", root, other);
  EXPECT_EQ(e.Text(), "insertion error: boom (then other)");
  EXPECT_TRUE(Is(e, root));
  // The second error adds its text but is not linked, so Is cannot reach it.
  EXPECT_FALSE(Is(e, other));
  EXPECT_FALSE(Errorf("no cause %d", 3).Cause());
}

TEST(ErrorTest, DetailFoundThroughChain) {
  Error server = Error::New("ns not found", {}, std::make_shared<CodeDetail>(26));
  // Wrap attaches no detail of its own, so As must go on to the cause to find the code.
  Error wrapped = Wrap("error dropping collection", server);
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(wrapped.As<CodeDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<CodeDetail>()->code, 26);
  EXPECT_EQ(NewError("x").As<CodeDetail>(), nullptr);
}

}  // namespace
}  // namespace base
