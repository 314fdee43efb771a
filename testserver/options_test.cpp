// The server's settings: replica-set oplog and applyOps, authentication,
// users-and-roles merge, fault injection, the sample data set and the sink.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <chrono>
#include <map>
#include <set>

#include "testserver/harness.h"
#include "testserver/scram.h"
#include "testserver/test_client.h"

namespace testserver {
namespace {

using testing::Batch;
using testing::Client;
using testing::Code;
using testing::CursorId;
using testing::ErrMsg;
using testing::Get;
using testing::InProcess;
using testing::Ok;

// Reads a whole result in one batch. The cursor id must be 0, so a result too large for the batch
// fails here and is not silently cut short. The checks are EXPECT because ASSERT cannot be used in
// a function that returns a value.
std::vector<bson::D> FindAll(Client& c, const std::string& db, const std::string& coll, bson::D filter = {}) {
  bson::D r = c.Command(db, {{"find", coll}, {"filter", std::move(filter)}, {"batchSize", 100000}});
  EXPECT_TRUE(Ok(r)) << ErrMsg(r);
  EXPECT_EQ(CursorId(r), 0);
  return Batch(r);
}

TEST(ReplicaSet, OplogHasAnEntryForEveryWriteCreateAndDrop) {
  InProcess p(Options{.repl_set = "rs0"});
  Client c(p.port);
  auto oplog = FindAll(c, "local", "oplog.rs");
  ASSERT_EQ(oplog.size(), 1u);  // the set's first no-op
  EXPECT_EQ(*Get(oplog[0], "op"), bson::Value("n"));

  // The order of these commands fixes the oplog positions used below: the create is entry 1, the
  // two inserted documents are 2 and 3, the delete is 4 and the drop is 5.
  ASSERT_TRUE(Ok(c.Command("d", {{"create", "c"}, {"capped", true}, {"size", 1000}})));
  ASSERT_TRUE(Ok(c.Command("d", {{"insert", "c"}, {"documents", bson::A{bson::D{{"_id", 1}}, bson::D{{"_id", 2}}}}})));
  ASSERT_TRUE(
      Ok(c.Command("d", {{"delete", "c"}, {"deletes", bson::A{bson::D{{"q", bson::D{{"_id", 1}}}, {"limit", 1}}}}})));
  ASSERT_TRUE(Ok(c.Command("d", {{"drop", "c"}})));
  oplog = FindAll(c, "local", "oplog.rs");
  std::vector<std::pair<std::string, std::string>> got;
  // Create and drop are logged as kind "c" on d.$cmd, with the collection named inside "o";
  // inserts and deletes carry the collection's own namespace. One insert command with two
  // documents gives two entries.
  for (const auto& e : oplog) got.emplace_back(*Get(e, "op")->Get<std::string>(), *Get(e, "ns")->Get<std::string>());
  std::vector<std::pair<std::string, std::string>> want = {{"n", ""},    {"c", "d.$cmd"}, {"i", "d.c"},
                                                           {"i", "d.c"}, {"d", "d.c"},    {"c", "d.$cmd"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(*Get(oplog[1], "o"), bson::Value(bson::D{{"create", "c"}, {"capped", true}, {"size", 1000}}));
  EXPECT_EQ(*Get(oplog[4], "o"), bson::Value(bson::D{{"_id", 1}}));
  EXPECT_EQ(*Get(oplog[5], "o"), bson::Value(bson::D{{"drop", "c"}}));
  // The newest entry first, and the entries after a timestamp.
  bson::D newest = c.Command("local", {{"find", "oplog.rs"}, {"sort", bson::D{{"$natural", -1}}}, {"limit", 1}});
  EXPECT_EQ(Batch(newest)[0], oplog.back());
  // Entry 2 is the first insert, so entries 3, 4 and 5 remain. The count is 3 only if each entry
  // has its own increasing timestamp, even the two that came from one insert command.
  bson::Value ts = *Get(oplog[2], "ts");
  EXPECT_EQ(FindAll(c, "local", "oplog.rs", {{"ts", bson::D{{"$gt", ts}}}}).size(), 3u);
}

TEST(ReplicaSet, ApplyOpsAppliesEveryKindOfEntry) {
  InProcess p(Options{.repl_set = "rs0"});
  Client c(p.port);
  // Sends one entry per command, which is why each reply below is expected to have applied 1 and a
  // results array of one flag.
  auto apply = [&](bson::D entry) { return c.Command("admin", {{"applyOps", bson::A{std::move(entry)}}}); };
  // Builds an oplog entry with the same ts and h each time. For updates, o is the change or the
  // replacement and o2 selects the document; the other kinds leave o2 empty.
  auto entry = [](const char* op, const char* ns, bson::D o, bson::D o2 = {}) {
    return bson::D{{"ts", bson::Timestamp{1, 1}}, {"h", int64_t{0}},    {"v", 2}, {"op", op}, {"ns", ns},
                   {"o", std::move(o)},           {"o2", std::move(o2)}};
  };
  struct Step {
    const char* name;
    bson::D entry;
  };
  // The b flag makes this update an upsert. No document has _id 9 yet, so it is created here, and
  // the delete at the end of the list removes it again.
  bson::D upsert = entry("u", "d.c", {{"$set", bson::D{{"x", 5}}}}, {{"_id", 9}});
  upsert.push_back({"b", true});
  // The steps share one collection and build on each other, so their order matters. Document 1
  // goes from a: 1 to a: 2, gains b: "x" and then loses a; document 2 is replaced by { _id: 2, r:
  // true }. With 9 created and deleted, two documents are left for the checks after the loop.
  std::vector<Step> steps = {
      {"create", entry("c", "d.$cmd", {{"create", "c"}, {"capped", true}, {"size", 4096}})},
      {"insert", entry("i", "d.c", {{"_id", 1}, {"a", 1}})},
      {"insert again replaces", entry("i", "d.c", {{"_id", 1}, {"a", 2}})},
      {"insert other", entry("i", "d.c", {{"_id", 2}, {"a", 1}})},
      {"update $set", entry("u", "d.c", {{"$set", bson::D{{"b", "x"}}}}, {{"_id", 1}})},
      {"update $unset", entry("u", "d.c", {{"$unset", bson::D{{"a", 1}}}}, {{"_id", 1}})},
      {"update replacement", entry("u", "d.c", {{"_id", 2}, {"r", true}}, {{"_id", 2}})},
      {"upsert", upsert},
      {"no-op", entry("n", "", {{"msg", "hello"}})},
      {"index build of older servers",
       entry("i", "d.system.indexes", {{"key", bson::D{{"a", 1}}}, {"name", "a_1"}, {"ns", "d.c"}})},
      {"delete", entry("d", "d.c", {{"_id", 9}})},
  };
  for (auto& s : steps) {
    bson::D r = apply(s.entry);
    ASSERT_TRUE(Ok(r)) << s.name << ": " << ErrMsg(r);
    EXPECT_EQ(*Get(r, "applied"), bson::Value(1)) << s.name;
    EXPECT_EQ(*Get(r, "results"), bson::Value(bson::A{true})) << s.name;
  }
  auto docs = FindAll(c, "d", "c");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0], (bson::D{{"_id", 1}, {"b", "x"}}));
  EXPECT_EQ(docs[1], (bson::D{{"_id", 2}, {"r", true}}));
  bson::D indexes = c.Command("d", {{"listIndexes", "c"}, {"cursor", bson::D{}}});
  // The index on _id comes first, and the one made by the insert into d.system.indexes is second.
  ASSERT_EQ(Batch(indexes).size(), 2u);
  EXPECT_EQ(*Get(Batch(indexes)[1], "name"), bson::Value("a_1"));
  bson::D list = c.Command("d", {{"listCollections", 1}, {"cursor", bson::D{}}});
  EXPECT_EQ(*Get(Batch(list)[0], "options"), bson::Value(bson::D{{"capped", true}, {"size", 4096}}));

  // An update that matches nothing without "b" fails; so does an unknown kind.
  bson::D r = apply(entry("u", "d.c", {{"$set", bson::D{{"x", 1}}}}, {{"_id", 77}}));
  EXPECT_FALSE(Ok(r));
  // A failed applyOps still reports its results, with false for the entry that did not apply.
  EXPECT_EQ(*Get(r, "results"), bson::Value(bson::A{false}));
  EXPECT_FALSE(Ok(apply(entry("z", "d.c", {}))));
  // drop.
  ASSERT_TRUE(Ok(apply(entry("c", "d.$cmd", {{"drop", "c"}}))));
  EXPECT_TRUE(FindAll(c, "d", "c").empty());
  // Applied entries are logged like any write.
  auto oplog = FindAll(c, "local", "oplog.rs", {{"ns", "d.c"}, {"op", "u"}});
  // The four are the $set, the $unset, the replacement and the upsert, which is logged as "u"
  // although it created a document. The update that failed on _id 77 left no entry; otherwise
  // there would be five.
  EXPECT_EQ(oplog.size(), 4u);
}

// The client side of SCRAM-SHA-256, written from RFC 5802 for the test.
struct ScramClient {
  // The tests set only user and password, by aggregate initialisation. The nonce is fixed, and the
  // server's nonce has to begin with it.
  std::string user, password, nonce = "fyko+d2lbbFgONRv9qkxdawL";
  // State passed between the calls, which must run in the order First, Final, ExpectedServerFinal.
  // Final needs first_bare from First, and ExpectedServerFinal needs auth_message and salted from
  // Final.
  std::string first_bare{}, auth_message{}, salted{};

  // The leading "n,," says that there is no channel binding and no separate authorization name. It
  // is sent but kept out of first_bare, because the signed text starts at "n=".
  std::string First() {
    first_bare = "n=" + user + ",r=" + nonce;
    return "n,," + first_bare;
  }
  // Answers the server's first message, which carries the combined nonce, the salt and the
  // iteration count. The proof shows knowledge of the password without sending it.
  std::string Final(const std::string& server_first) {
    // Returns the text between "a=" and the next comma. For 'r' in "r=abc,s=..." p is 0 and e is
    // 5, so three characters are taken from position 2. The last attribute has no comma after it,
    // so the rest of the string is used.
    auto attr = [&](char a) {
      size_t p = server_first.find(std::string(1, a) + "=");
      size_t e = server_first.find(',', p);
      return server_first.substr(p + 2, e == std::string::npos ? std::string::npos : e - p - 2);
    };
    std::string salt = *Base64Decode(attr('s'));
    int iterations = std::stoi(attr('i'));
    unsigned char sp[32];
    // The salted password is 32 bytes, the size of a SHA-256 digest. Salt and iteration count come
    // from the server and must be the ones its stored keys were derived with, or no password would
    // match.
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                      EVP_sha256(), 32, sp);
    salted.assign(reinterpret_cast<char*>(sp), 32);
    std::string without_proof = "c=biws,r=" + attr('r');
    // Both sides sign this exact text, so the parts have to be byte for byte what was sent, in
    // this order. The proof cannot be part of what it signs, so it is appended only on return.
    auth_message = first_bare + "," + server_first + "," + without_proof;
    std::string client_key = Hmac(salted, "Client Key");
    unsigned char stored[32];
    // The server stores this hash and not the client key. It undoes the XOR below with its own
    // signature, hashes the result and compares it with the stored hash.
    SHA256(reinterpret_cast<const unsigned char*>(client_key.data()), client_key.size(), stored);
    std::string signature = Hmac(std::string(reinterpret_cast<char*>(stored), 32), auth_message);
    std::string proof = client_key;
    // Key and signature are both 32-byte HMAC results, so one index serves both.
    for (size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ signature[i]);
    return without_proof + ",p=" + Base64Encode(proof);
  }
  // The signature that only a holder of the server key can produce. It covers the same
  // auth_message, so it is meaningful only after Final has run.
  std::string ExpectedServerFinal() { return "v=" + Base64Encode(Hmac(Hmac(salted, "Server Key"), auth_message)); }

  // HMAC-SHA-256 as raw bytes. The string is built with a length because the digest may contain
  // zero bytes.
  static std::string Hmac(const std::string& key, const std::string& data) {
    unsigned char out[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }
};

// Gives an empty string when the payload is absent or not binary, so that the caller's comparison
// fails instead of a null pointer being read.
std::string PayloadOf(const bson::D& reply) {
  const bson::Value* p = Get(reply, "payload");
  return p && p->Is<bson::Binary>() ? p->Get<bson::Binary>()->data : "";
}

TEST(Auth, ScramSha256ConversationAndItsFailures) {
  InProcess p(Options{.auth = true, .users = {User{"admin", "root", "s3cret"}}});
  // Runs the whole conversation on the given connection and returns false when either step is
  // refused. A login counts for its own connection only, so the caller must send its later
  // commands through the same client; anon is still refused after others have logged in.
  auto login = [&](Client& c, const std::string& password, bool skip_empty) -> bool {
    ScramClient sc{"root", password};
    bson::D r = c.Command("admin", {{"saslStart", 1},
                                    {"mechanism", "SCRAM-SHA-256"},
                                    {"payload", bson::Binary{0, sc.First()}},
                                    {"autoAuthorize", 1},
                                    {"options", bson::D{{"skipEmptyExchange", skip_empty}}}});
    if (!Ok(r)) return false;
    EXPECT_EQ(*Get(r, "done"), bson::Value(false));
    std::string server_first = PayloadOf(r);
    // A prefix test: rfind from position 0 can only find the text at the very start. The server
    // must extend the client's nonce and not replace it.
    EXPECT_EQ(server_first.rfind("r=" + sc.nonce, 0), 0u) << server_first;
    r = c.Command("admin", {{"saslContinue", 1},
                            {"conversationId", *Get(r, "conversationId")},
                            {"payload", bson::Binary{0, sc.Final(server_first)}},
                            {"options", bson::D{{"skipEmptyExchange", skip_empty}}}});
    if (!Ok(r)) {
      EXPECT_EQ(ErrMsg(r), "Authentication failed.");
      EXPECT_EQ(Code(r), 18);
      return false;
    }
    // The server proves it knows the password too.
    EXPECT_EQ(PayloadOf(r), sc.ExpectedServerFinal());
    // Without skipEmptyExchange the server's signature arrives with done still false, and one more
    // exchange with an empty payload finishes the login. With it, the reply that carries the
    // signature is already done.
    if (!skip_empty) {
      EXPECT_EQ(*Get(r, "done"), bson::Value(false));
      r = c.Command("admin", {{"saslContinue", 1}, {"conversationId", 1}, {"payload", bson::Binary{0, ""}}});
    }
    EXPECT_EQ(*Get(r, "done"), bson::Value(true));
    return Ok(r);
  };

  Client anon(p.port);
  EXPECT_TRUE(Ok(anon.Command("admin", {{"isMaster", 1}})));
  EXPECT_TRUE(Ok(anon.Command("admin", {{"buildInfo", 1}})));
  bson::D r = anon.Command("d", {{"find", "c"}, {"filter", bson::D{{"a", 1}}}});
  // The refusal quotes the database and the command in shell notation with the fields in the order
  // sent, so this text depends on how the command above is written.
  EXPECT_EQ(ErrMsg(r), "not authorized on d to execute command { find: \"c\", filter: { a: 1 } }");
  EXPECT_EQ(Code(r), 13);

  Client wrong(p.port);
  EXPECT_FALSE(login(wrong, "nope", true));
  // A failed login leaves the connection as it was: commands are still refused with 13.
  EXPECT_EQ(Code(wrong.Command("d", {{"count", "c"}})), 13);

  Client right(p.port);
  ASSERT_TRUE(login(right, "s3cret", true));
  EXPECT_TRUE(Ok(right.Command("d", {{"count", "c"}})));

  Client classic(p.port);
  ASSERT_TRUE(login(classic, "s3cret", false));
  EXPECT_TRUE(Ok(classic.Command("d", {{"count", "c"}})));

  // Unknown users fail the same way.
  Client ghost(p.port);
  ScramClient sc{"ghost", "x"};
  r = ghost.Command("admin",
                    {{"saslStart", 1}, {"mechanism", "SCRAM-SHA-256"}, {"payload", bson::Binary{0, sc.First()}}});
  EXPECT_EQ(ErrMsg(r), "Authentication failed.");
  // Legacy queries are refused too.
  auto q = anon.Query("d.c", {});
  // Bit 2 in the flags of a legacy reply marks a failed query, whose error is then the first
  // document. Here at() throws on an empty reply and never reads past the end.
  EXPECT_EQ(q.flags & 2, 2);
  EXPECT_EQ(Code(q.documents.at(0)), 13);
}

TEST(Auth, PlainOnExternal) {
  // The user belongs to $external, so saslStart has to be sent to that database too.
  InProcess p(Options{.auth = true, .users = {User{"$external", "ext", "pw"}}});
  Client bad(p.port);
  // A PLAIN payload is an authorization name, a zero byte, the user, a zero byte and the password.
  // The zero bytes would end a C string, so the length is given: 1 + 3 + 1 + 5 = 10 here, and 7
  // with "pw". If the password changes, the number must change with it.
  bson::D r = bad.Command(
      "$external",
      {{"saslStart", 1}, {"mechanism", "PLAIN"}, {"payload", bson::Binary{0, std::string("\0ext\0wrong", 10)}}});
  EXPECT_EQ(ErrMsg(r), "Authentication failed.");
  Client good(p.port);
  r = good.Command(
      "$external",
      {{"saslStart", 1}, {"mechanism", "PLAIN"}, {"payload", bson::Binary{0, std::string("\0ext\0pw", 7)}}});
  ASSERT_TRUE(Ok(r)) << ErrMsg(r);
  // PLAIN is finished by saslStart alone; no saslContinue follows.
  EXPECT_EQ(*Get(r, "done"), bson::Value(true));
  EXPECT_TRUE(Ok(good.Command("d", {{"count", "c"}})));
  r = good.Command("admin", {{"saslStart", 1}, {"mechanism", "GSSAPI"}, {"payload", bson::Binary{0, ""}}});
  EXPECT_FALSE(Ok(r));
}

TEST(Auth, UsersRolesAndVersionLiveInAdmin) {
  // The user is stored although auth is off, so the collections can be read without a login.
  InProcess p(Options{.users = {User{"admin", "root", "pw"}}});
  Client c(p.port);
  auto users = FindAll(c, "admin", "system.users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(*Get(users[0], "_id"), bson::Value("admin.root"));
  // Value's Get returns a pointer, so the [0] dereferences it: scram is the whole credentials
  // document of this mechanism, not its first field.
  bson::D scram = testing::Get(*Get(users[0], "credentials")->Get<bson::D>(), "SCRAM-SHA-256")->Get<bson::D>()[0];
  EXPECT_EQ(*Get(scram, "iterationCount"), bson::Value(15000));
  auto version = FindAll(c, "admin", "system.version");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0], (bson::D{{"_id", "authSchema"}, {"currentVersion", 5}}));
}

TEST(Auth, MergeAuthzCollections) {
  InProcess p;
  Client c(p.port);
  // The tag tells the copies apart: 0 for users already in place, 1 for those in the temporary
  // collection. The _id is "db.name", so the same user has the same _id in both.
  auto user = [](const char* db, const char* name, int tag) {
    return bson::D{{"_id", std::string(db) + "." + name}, {"user", name}, {"db", db}, {"tag", tag}};
  };
  auto role = [](const char* db, const char* name) {
    return bson::D{{"_id", std::string(db) + "." + name}, {"role", name}, {"db", db}};
  };
  // Returns nothing because ASSERT needs a void function. A failure here leaves only the lambda,
  // and the test itself goes on.
  auto insert = [&](const char* coll, std::vector<bson::D> docs) {
    bson::A a;
    for (auto& d : docs) a.push_back(std::move(d));
    ASSERT_TRUE(Ok(c.Command("admin", {{"insert", coll}, {"documents", std::move(a)}})));
  };
  // Each name stands for one case: x.old exists only in place, x.keep in both, x.new only in the
  // temporary collection. y.other and y.stranger are the same for a database that the merge must
  // leave alone.
  insert("system.users", {user("x", "old", 0), user("x", "keep", 0), user("y", "other", 0)});
  insert("system.roles", {role("x", "oldrole"), role("y", "yrole")});
  insert("tempusers", {user("x", "keep", 1), user("x", "new", 1), user("y", "stranger", 1)});
  insert("temproles", {role("x", "newrole")});

  // Without drop: existing users are updated, new ones added, only of db x.
  bson::D r = c.Command("admin", {{"_mergeAuthzCollections", 1},
                                  {"tempUsersCollection", "admin.tempusers"},
                                  {"drop", false},
                                  {"writeConcern", bson::D{{"w", 1}}},
                                  {"db", "x"}});
  ASSERT_TRUE(Ok(r)) << ErrMsg(r);
  // Lists "db.name" sorted, so that the order in which a merge writes its documents does not
  // matter to the checks.
  auto names = [&](const char* coll, const char* key) {
    std::vector<std::string> out;
    for (const auto& d : FindAll(c, "admin", coll, {}))
      out.push_back(*Get(d, "db")->Get<std::string>() + "." + *Get(d, key)->Get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names("system.users", "user"), (std::vector<std::string>{"x.keep", "x.new", "x.old", "y.other"}));
  // The tag has gone from 0 to 1, so x.keep was overwritten with the temporary copy and not
  // skipped as already present.
  EXPECT_EQ(*Get(FindAll(c, "admin", "system.users", {{"_id", "x.keep"}})[0], "tag"), bson::Value(1));

  // With drop: db x's users and roles are replaced; db y's stay.
  r = c.Command("admin", {{"_mergeAuthzCollections", 1},
                          {"tempUsersCollection", "admin.tempusers"},
                          {"tempRolesCollection", "admin.temproles"},
                          {"drop", true},
                          {"writeConcern", bson::D{{"w", 0}}},
                          {"db", "x"}});
  ASSERT_TRUE(Ok(r)) << ErrMsg(r);
  // x.old is gone because the temporary collection does not have it. y.stranger is still not taken
  // over, since the command is limited to db x.
  EXPECT_EQ(names("system.users", "user"), (std::vector<std::string>{"x.keep", "x.new", "y.other"}));
  EXPECT_EQ(names("system.roles", "role"), (std::vector<std::string>{"x.newrole", "y.yrole"}));

  // db "" means every database: with drop, everything is replaced.
  r = c.Command("admin", {{"_mergeAuthzCollections", 1},
                          {"tempRolesCollection", "admin.temproles"},
                          {"drop", true},
                          {"writeConcern", bson::D{{"w", 1}}},
                          {"db", ""}});
  ASSERT_TRUE(Ok(r));
  // y.yrole goes as well now, because temproles holds nothing but x.newrole.
  EXPECT_EQ(names("system.roles", "role"), (std::vector<std::string>{"x.newrole"}));
  // The command named no temporary users collection, so even with drop and every database the
  // three users stay.
  EXPECT_EQ(names("system.users", "user").size(), 3u);

  r = c.Command("admin", {{"_mergeAuthzCollections", 1}, {"drop", false}, {"db", ""}});
  EXPECT_FALSE(Ok(r));
}

TEST(TestCommands, FailCommandCloseConnectionAndDelay) {
  InProcess p(Options{.test_commands = true});
  // Faults belong to the server and not to a connection: this client sets them and the other one
  // runs into them.
  Client ctl(p.port);
  bson::D r = ctl.Command("admin", {{"setTestFault", "failCommand"},
                                    {"command", "insert"},
                                    {"errmsg", "not master"},
                                    {"code", 10107},
                                    {"times", 1}});
  ASSERT_TRUE(Ok(r));
  Client c(p.port);
  r = c.Command("d", {{"insert", "c"}, {"documents", bson::A{bson::D{{"_id", 1}}}}});
  EXPECT_EQ(ErrMsg(r), "not master");
  EXPECT_EQ(Code(r), 10107);
  // Only once.
  EXPECT_TRUE(Ok(c.Command("d", {{"insert", "c"}, {"documents", bson::A{bson::D{{"_id", 1}}}}})));

  // The third operation from now is not answered: its connection closes.
  ASSERT_TRUE(Ok(ctl.Command("admin", {{"setTestFault", "closeConnection"}, {"after", 2}})));
  // With after set to 2, these two counts are answered and the next one is the third. The
  // setTestFault command itself is not counted.
  EXPECT_TRUE(Ok(c.Command("d", {{"count", "c"}})));
  EXPECT_TRUE(Ok(c.Command("d", {{"count", "c"}})));
  // An empty document is what the client returns when no reply came. This connection is finished,
  // so a new client is needed from here on.
  EXPECT_TRUE(c.Command("d", {{"count", "c"}}).empty());
  Client after(p.port);
  EXPECT_TRUE(Ok(after.Command("d", {{"count", "c"}})));

  ASSERT_TRUE(Ok(after.Command("admin", {{"setTestFault", "delay"}, {"ms", 100}})));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Ok(after.Command("d", {{"count", "c"}})));
  // Only a lower bound is checked, since a busy machine may take longer. The steady clock cannot
  // be moved by a change of the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_TRUE(Ok(after.Command("admin", {{"setTestFault", "clear"}})));

  // The command log keeps commands with their field order.
  r = after.Command("admin", {{"getCommandLog", 1}, {"clear", true}});
  // A reference into r, so r must not be assigned again until the loop below is done.
  const auto& log = *Get(r, "commands")->Get<bson::A>();
  ASSERT_FALSE(log.empty());
  bson::D first_insert;
  // The log covers all connections, so the first insert has to be searched for; it is the one that
  // failCommand refused, so refused commands are logged too.
  for (const auto& e : log) {
    bson::D cmd = ToD(*Get(ToD(e), "command"));
    if (cmd.front().key == "insert") {
      first_insert = cmd;
      break;
    }
  }
  EXPECT_EQ(first_insert.front(), (bson::Elem{"insert", "c"}));
  // The log keeps the number of documents in place of the documents: one was inserted, so the
  // field is the int64 1.
  EXPECT_EQ(first_insert[1], (bson::Elem{"documents", int64_t{1}}));
  // Documents sent as a sequence are counted the same way.
  after.Command("d", {{"insert", "c"}}, {{"documents", {Encode({{"_id", 5}}), Encode({{"_id", 6}})}}});
  r = after.Command("admin", {{"getCommandLog", 1}});
  bson::D seq_insert = ToD(*Get(ToD(Get(r, "commands")->Get<bson::A>()->front()), "command"));
  EXPECT_EQ(seq_insert.front(), (bson::Elem{"insert", "c"}));
  EXPECT_EQ(*Get(seq_insert, "documents"), bson::Value(int64_t{2}));
}

TEST(Sample, EveryKindOptionsValidatorIndexesUsersAndRoles) {
  InProcess p(Options{.sample_size = 40});
  Client c(p.port);
  bson::D dbs = c.Command("admin", {{"listDatabases", 1}});
  std::vector<std::string> names;
  for (const auto& d : *Get(dbs, "databases")->Get<bson::A>())
    names.push_back(*Get(ToD(d), "name")->Get<std::string>());
  // The exact list, so a database added to the sample has to be added here.
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "inventory", "sample"}));
  std::set<int> kinds;
  // Collects the kinds in a set, so two values of the same kind count once and 21 means 21
  // different kinds.
  for (const auto& d : FindAll(c, "sample", "kinds")) kinds.insert(static_cast<int>(Get(d, "k")->kind()));
  EXPECT_EQ(kinds.size(), 21u);  // every kind, MinKey and MaxKey included
  // The validator on people requires age >= 0, so -5 must come back as a write error. Were it
  // stored, the comparison with the second server below would find one document too many.
  bson::D r = c.Command("sample", {{"insert", "people"}, {"documents", bson::A{bson::D{{"age", -5}}}}});
  EXPECT_TRUE(Get(r, "writeErrors"));

  // Collection options as listed.
  std::map<std::string, bson::D> options;
  for (const char* db : {"sample", "inventory"}) {
    for (const auto& e : Batch(c.Command(db, {{"listCollections", 1}, {"cursor", bson::D{}}}))) {
      options[std::string(db) + "." + *Get(e, "name")->Get<std::string>()] = ToD(*Get(e, "options"));
    }
  }
  EXPECT_EQ(options["sample.log"], (bson::D{{"capped", true}, {"size", 1048576}, {"max", 1000}}));
  EXPECT_EQ(options["sample.people"], (bson::D{{"validator", bson::D{{"age", bson::D{{"$gte", 0}}}}},
                                               {"validationLevel", "strict"},
                                               {"validationAction", "error"}}));
  EXPECT_EQ(options["inventory.empty"], bson::D{});

  // Index kinds: unique, compound, text, partial, sparse, hashed, TTL, 2dsphere.
  std::set<std::string> index_traits;
  for (const auto& [db, coll] : std::vector<std::pair<std::string, std::string>>{
           {"sample", "people"}, {"sample", "kinds"}, {"inventory", "items"}}) {
    for (const auto& spec : Batch(c.Command(db, {{"listIndexes", coll}, {"cursor", bson::D{}}}))) {
      for (const auto& e : spec) {
        // These four fields describe any index; whatever else a spec has is an option, such as
        // unique or sparse.
        if (e.key != "v" && e.key != "key" && e.key != "name" && e.key != "ns") index_traits.insert(e.key);
      }
      for (const auto& k : ToD(*Get(spec, "key"))) {
        // Ordinary key fields hold a numeric direction. Text, hashed and 2dsphere indexes hold
        // their kind as a string there, so it is collected from the key and not from the options.
        if (k.value.Is<std::string>()) index_traits.insert(*k.value.Get<std::string>());
      }
    }
  }
  for (const char* trait :
       {"unique", "text", "partialFilterExpression", "sparse", "hashed", "expireAfterSeconds", "2dsphere"}) {
    EXPECT_TRUE(index_traits.count(trait)) << trait;
  }

  EXPECT_EQ(FindAll(c, "admin", "system.roles").size(), 2u);
  EXPECT_EQ(FindAll(c, "admin", "system.users").size(), 2u);
  EXPECT_EQ(FindAll(c, "admin", "system.version"),
            (std::vector<bson::D>{{{"_id", "authSchema"}, {"currentVersion", 5}}}));
  size_t largest = 0;
  for (const auto& d : FindAll(c, "sample", "sizes"))
    largest = std::max(largest, Get(d, "pad")->Get<std::string>()->size());
  // 1 << 20 is 1,048,576, so at least one document carries a pad of 1 MiB or more.
  EXPECT_GE(largest, size_t{1} << 20);

  // A second server loaded alike holds the same bytes, users included.
  InProcess again(Options{.sample_size = 40});
  Client c2(again.port);
  for (const auto& [db, coll] : std::vector<std::pair<std::string, std::string>>{{"sample", "people"},
                                                                                 {"sample", "kinds"},
                                                                                 {"sample", "sizes"},
                                                                                 {"sample", "log"},
                                                                                 {"inventory", "items"},
                                                                                 {"admin", "system.users"},
                                                                                 {"admin", "system.roles"}}) {
    auto one = FindAll(c, db, coll), two = FindAll(c2, db, coll);
    ASSERT_EQ(one.size(), two.size()) << db << "." << coll;
    // Without this, two empty collections would pass as equal.
    EXPECT_FALSE(one.empty()) << db << "." << coll;
    // Comparing the encoded bytes makes field order and number width count too, and needs the
    // documents in the same order on both servers.
    for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(Encode(one[i]), Encode(two[i])) << db << "." << coll << " " << i;
  }
}

TEST(Sink, CountsButKeepsNothing) {
  InProcess p(Options{.sink = true});
  Client c(p.port);
  bson::D r = c.Command("d", {{"insert", "c"}, {"documents", bson::A{bson::D{{"_id", 1}}, bson::D{{"_id", 1}}}}});
  // Both documents have _id 1 and both are counted: nothing is stored, so there is no duplicate to
  // find.
  EXPECT_EQ(*Get(r, "n"), bson::Value(2));
  // The counter is in documents, not commands: one insert of two adds 2.
  EXPECT_EQ(p.server->sunk(), 2);
  EXPECT_TRUE(FindAll(c, "d", "c").empty());
}

TEST(Harness, StartsTheBinaryOnAFreePortWithItsOptions) {
  auto server = Process::Start({"--replSet", "rs9", "--wire-version", "4", "--enable-test-commands"});
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_GT(server->Port(), 0);
  EXPECT_EQ(server->Address(), "127.0.0.1:" + std::to_string(server->Port()));
  Client c(server->Port());
  // Wire version 4 is older than OP_MSG, which came with version 6, so this client keeps to legacy
  // commands.
  bson::D r = c.LegacyCommand("admin", {{"isMaster", 1}});
  EXPECT_EQ(*Get(r, "setName"), bson::Value("rs9"));
  EXPECT_EQ(*Get(r, "maxWireVersion"), bson::Value(4));
  EXPECT_TRUE(Ok(c.LegacyCommand("admin", {{"setTestFault", "clear"}})));
  server->Stop();
  // The client connected before Stop must see its connection closed, which shows that the process
  // has really ended.
  EXPECT_TRUE(c.ServerClosed());

  // Every other option of the command line.
  auto other = Process::Start({"--router", "--auth", "--user", "sample/reader:pw", "--user", "root:pw2",
                               "--load-sample", "3", "--no-auth-schema-version", "--no-repair-iterator", "--sink"});
  ASSERT_TRUE(other) << other.error().Text();
  Client o(other->Port());
  EXPECT_EQ(*Get(o.LegacyCommand("admin", {{"isMaster", 1}}), "msg"), bson::Value("isdbgrid"));
  EXPECT_EQ(Code(o.Command("sample", {{"count", "people"}})), 13);
  // The user was given as "root:pw2" without a database, and it logs in on admin. The payload
  // length is 1 + 4 + 1 + 3 = 9.
  r = o.Command(
      "admin", {{"saslStart", 1}, {"mechanism", "PLAIN"}, {"payload", bson::Binary{0, std::string("\0root\0pw2", 9)}}});
  ASSERT_TRUE(Ok(r)) << ErrMsg(r);
  // The number after --load-sample is the count of people. They are there in spite of --sink,
  // which holds back only later writes.
  EXPECT_EQ(*Get(o.Command("sample", {{"count", "people"}}), "n"), bson::Value(3));
  // In "sample/reader:pw" the part before the slash is the user's database, hence the _id
  // "sample.reader".
  EXPECT_EQ(FindAll(o, "admin", "system.users", {{"_id", "sample.reader"}}).size(), 1u);
  EXPECT_EQ(ErrMsg(o.Command("admin", {{"getParameter", 1}, {"authSchemaVersion", 1}})), "no option found to get");
  EXPECT_EQ(ErrMsg(o.Command("sample", {{"repairCursor", "people"}})), "repair iterator not supported");
  // The sink keeps nothing new.
  EXPECT_EQ(*Get(o.Command("sample", {{"insert", "people"}, {"documents", bson::A{bson::D{{"age", 1}}}}}), "n"),
            bson::Value(1));
  EXPECT_EQ(*Get(o.Command("sample", {{"count", "people"}}), "n"), bson::Value(3));

  // A secondary whose oplog clock runs past 2^31 seconds.
  constexpr int64_t kLate = (int64_t{1} << 31) + 100;
  auto late = Process::Start({"--replSet", "rs1", "--not-master", "--oplog-time", std::to_string(kLate)});
  ASSERT_TRUE(late) << late.error().Text();
  Client l(late->Port());
  r = l.LegacyCommand("admin", {{"isMaster", 1}});
  EXPECT_EQ(*Get(r, "ismaster"), bson::Value(false));
  EXPECT_EQ(*Get(r, "secondary"), bson::Value(true));
  auto first = FindAll(l, "local", "oplog.rs");
  ASSERT_EQ(first.size(), 1u);
  uint32_t seconds = Get(first[0], "ts")->Get<bson::Timestamp>()->t;
  EXPECT_GE(seconds, static_cast<uint32_t>(kLate));
  // The clock starts at the given time and runs on, so up to a minute is allowed for the start and
  // the query.
  EXPECT_LT(seconds, static_cast<uint32_t>(kLate + 60));

  // 4294967296 is 2^32, one more than the unsigned 32-bit seconds can hold; 0 is refused as well.
  // In each case the process does not come up and Start returns an error.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--no-such-option"}, {"--oplog-time", "0"}, {"--oplog-time", "4294967296"}}) {
    EXPECT_FALSE(Process::Start(args)) << args[0];
  }
  auto bad = Process::Start({"--no-such-option"});
  ASSERT_FALSE(bad);
  // Start waits for the child to report its port. A child that exits over a bad option never does,
  // so the error is about the port and not the option.
  EXPECT_NE(bad.error().Text().find("did not report its port"), std::string::npos);
}

}  // namespace
}  // namespace testserver
