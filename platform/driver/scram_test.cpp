/*
 * Checks the Base64 helpers and the client side of a SCRAM-SHA-256 login without a network: the
 * server's messages are literals and the client nonce is fixed, so the answers can be compared
 * exactly. A conversation runs through one ScramClient in order, ClientFinal before
 * VerifyServerFinal, because the signature to compare with exists only after the first.
 * VerifyServerFinal returns an error that tests false on success, so EXPECT_FALSE on it means the
 * server was accepted. Most tests derive the real key; the one on iteration bounds passes a stub.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/driver/crypto.h"
#include "platform/driver/scram.h"

namespace driver {
namespace {

TEST(Base64, RoundTripsAndRejectsBadText) {
  // The lengths 0 to 6 meet each padding case. The last string needs its explicit length, as it
  // starts with a NUL.
  for (std::string s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // In turn: a length that is no multiple of four, data after padding, a character outside the
  // alphabet, and padding at the start.
  for (std::string bad : {"Zm9", "Zm=v", "Z!==", "=Zm9"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

// The example exchange of RFC 7677, section 3.
TEST(Scram, MatchesTheStandardExampleAndChecksTheServer) {
  ScramClient c("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  EXPECT_EQ(c.ClientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  auto final_msg =
      c.ClientFinal("r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
  ASSERT_TRUE(final_msg) << final_msg.error().Text();
  EXPECT_EQ(
      *final_msg,
      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_FALSE(c.VerifyServerFinal("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
  // Differs from the right signature in its first character only.
  auto forged = c.VerifyServerFinal("v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged.Text().find("pencil"), std::string::npos);
  // A server-final message that reports an error must fail too, even on a client that has just
  // accepted a signature.
  EXPECT_TRUE(c.VerifyServerFinal("e=invalid-proof"));
}

TEST(Scram, RefusesBadServerFirstMessages) {
  struct Case {
    const char* name;
    const char* server_first;
  };
  Case cases[] = {
      {"nonce not extended", "r=abc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
      {"foreign nonce", "r=xyzdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
      {"no salt", "r=abcdef,i=4096"},
      {"bad salt", "r=abcdef,s=%%%,i=4096"},
      {"no iterations", "r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ=="},
      {"too few iterations", "r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1"},
      {"iterations not a number", "r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4x96"},
  };
  for (const auto& k : cases) {
    // The client nonce is "abc", so "abcdef" extends it properly and the rows using it fail for
    // their other defect alone.
    ScramClient c("u", "secret-pw", "abc");
    auto r = c.ClientFinal(k.server_first);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().Text().find("secret-pw"), std::string::npos) << k.name;
  }
  // A client that never got as far as the server-first message trusts no signature.
  ScramClient c("u", "p", "abc");
  EXPECT_TRUE(c.VerifyServerFinal("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
}

// The iteration counts at and beyond both bounds; the key derivation is a stub
// that records the count it was asked for.
TEST(Scram, IterationCountsAreBoundedOnBothSides) {
  struct Case {
    std::string count;
    int derived;  // the count derived with; 0: refused before deriving
    const char* error;
  };
  const std::string max = std::to_string(kScramMaxIterations);
  const Case cases[] = {
      {std::to_string(kScramMinIterations - 1), 0, "server asked for 4095 SCRAM iterations, below the minimum of 4096"},
      {std::to_string(kScramMinIterations), kScramMinIterations, ""},
      {max, kScramMaxIterations, ""},
      {std::to_string(kScramMaxIterations + 1), 0,
       "server asked for more than 1000000 SCRAM iterations, the most this client accepts"},
      {"999999999", 0, "server asked for more than 1000000 SCRAM iterations, the most this client accepts"},
      {"99999999999999999999999999", 0,
       "server asked for more than 1000000 SCRAM iterations, the most this client accepts"},
      {"", 0, "invalid SCRAM message from the server"},
  };
  // Static, so that the lambda can write to it without a capture; only a captureless lambda
  // converts to the plain function pointer SaltedPasswordFn.
  static int derived = 0;
  auto stub = [](void*, std::string_view, std::string_view, int iterations) -> std::expected<std::string, base::Error> {
    derived = iterations;
    return std::string(32, 'k');
  };
  for (const auto& k : cases) {
    // Reset for each row, or a count refused before deriving would show the one from the row
    // before.
    derived = 0;
    ScramClient c("u", "p", "abc");
    auto r = c.ClientFinal("r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=" + k.count, stub);
    EXPECT_EQ(derived, k.derived) << k.count;
    if (k.derived) {
      EXPECT_TRUE(r) << k.count << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << k.count;
      EXPECT_EQ(r.error().Text(), k.error);
    }
  }
}

TEST(Scram, EscapesUserNames) {
  ScramClient c("a=b,c", "p", "n");
  // "=" becomes "=3D" and "," becomes "=2C", since a bare comma would end the name field.
  EXPECT_EQ(c.ClientFirst(), "n,,n=a=3Db=2Cc,r=n");
}

}  // namespace
}  // namespace driver
