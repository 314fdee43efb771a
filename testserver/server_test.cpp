// The stand-in server seen through raw wire messages.
#include <gtest/gtest.h>

#include <map>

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

// Checks the server end to end: each test starts an in-process server on a free port, sends it
// requests through a Client and compares the decoded replies field by field. Command sends a MSG
// with $db added, while LegacyCommand sends a query on "<db>.$cmd"; both wait for one reply. Tests
// that need odd flags, fixed request ids or broken bytes build the message themselves and use Send
// or SendRaw. Steps within a test build on the data, cursors and last error left by earlier steps,
// so their order matters. Docs encodes a list of documents for use as a document sequence.
std::vector<std::string> Docs(std::initializer_list<bson::D> docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(Encode(d));
  return out;
}

// Drivers tell the three kinds of deployment apart by which fields are present, so the absent ones
// matter as much as the values: setName and hosts mark a replica-set member, msg marks a router,
// and a standalone has none of them. Get returns null for a missing key.
TEST(Handshake, StandaloneReplicaSetMemberAndRouter) {
  InProcess standalone;
  Client c(standalone.port);
  bson::D r = c.LegacyCommand("admin", {{"isMaster", 1}, {"client", bson::D{{"application", bson::D{{"name", "t"}}}}}});
  ASSERT_TRUE(Ok(r));
  EXPECT_EQ(*Get(r, "ismaster"), bson::Value(true));
  EXPECT_EQ(Get(r, "setName"), nullptr);
  EXPECT_EQ(Get(r, "hosts"), nullptr);
  EXPECT_EQ(Get(r, "msg"), nullptr);
  EXPECT_EQ(*Get(r, "maxBsonObjectSize"), bson::Value(16777216));
  EXPECT_EQ(*Get(r, "maxMessageSizeBytes"), bson::Value(48000000));
  EXPECT_EQ(*Get(r, "maxWireVersion"), bson::Value(6));
  EXPECT_EQ(*Get(r, "minWireVersion"), bson::Value(0));
  EXPECT_TRUE(Get(r, "localTime")->Is<bson::DateTime>());
  EXPECT_TRUE(Get(r, "maxWriteBatchSize")->Is<int32_t>());
  // Later isMaster commands go over MSG; the other spellings answer alike.
  EXPECT_TRUE(Ok(c.Command("admin", {{"ismaster", 1}})));
  // The hello reply must carry both spellings, isWritablePrimary and ismaster, with the same
  // value.
  bson::D hello = c.Command("admin", {{"hello", 1}});
  EXPECT_EQ(*Get(hello, "isWritablePrimary"), bson::Value(true));
  EXPECT_EQ(*Get(hello, "ismaster"), bson::Value(true));

  InProcess member(Options{.repl_set = "rs0"});
  Client m(member.port);
  r = m.LegacyCommand("admin", {{"isMaster", 1}});
  // The member names itself by address and listening port. InProcess lets the system pick the
  // port, so the expected name can be built only once the server is up.
  std::string me = "127.0.0.1:" + std::to_string(member.port);
  EXPECT_EQ(*Get(r, "setName"), bson::Value("rs0"));
  EXPECT_EQ(*Get(r, "hosts"), bson::Value(bson::A{me}));
  EXPECT_EQ(*Get(r, "primary"), bson::Value(me));
  EXPECT_EQ(*Get(r, "secondary"), bson::Value(false));

  InProcess router(Options{.router = true});
  Client s(router.port);
  r = s.LegacyCommand("admin", {{"isMaster", 1}});
  EXPECT_EQ(*Get(r, "msg"), bson::Value("isdbgrid"));
  EXPECT_EQ(Get(r, "setName"), nullptr);
}

// A server that is not master must say so in both isMaster and hello, refuse writes and still
// answer reads. The two cases differ in the replica-set fields: a plain server omits secondary and
// hosts, while a set member reports secondary true and lists itself. Neither names a primary.
TEST(Handshake, NotMasterAnswersIsmasterFalseAndRefusesWrites) {
  struct Case {
    Options opts;
    bool secondary_field;  // a replica-set member says secondary: true
  };
  const Case cases[] = {{Options{.not_master = true}, false}, {Options{.repl_set = "rs0", .not_master = true}, true}};
  for (const auto& k : cases) {
    InProcess p(k.opts);
    Client c(p.port);
    bson::D r = c.LegacyCommand("admin", {{"isMaster", 1}});
    EXPECT_EQ(*Get(r, "ismaster"), bson::Value(false));
    EXPECT_EQ(Get(r, "primary"), nullptr);
    if (k.secondary_field) {
      EXPECT_EQ(*Get(r, "secondary"), bson::Value(true));
      EXPECT_EQ(*Get(r, "hosts"), bson::Value(bson::A{"127.0.0.1:" + std::to_string(p.port)}));
    } else {
      EXPECT_EQ(Get(r, "secondary"), nullptr);
      EXPECT_EQ(Get(r, "hosts"), nullptr);
    }
    EXPECT_EQ(*Get(c.Command("admin", {{"hello", 1}}), "isWritablePrimary"), bson::Value(false));
    // These commands carry a name and nothing else, no documents, indexes or operations. The "not
    // master" refusal must therefore win over complaints about missing arguments.
    for (const char* write : {"insert", "create", "drop", "createIndexes", "delete", "applyOps"}) {
      r = c.Command("d", {{write, "c"}});
      EXPECT_EQ(ErrMsg(r), "not master") << write;
      EXPECT_EQ(Code(r), 10107) << write;
    }
    EXPECT_TRUE(Ok(c.Command("d", {{"find", "c"}})));
    EXPECT_TRUE(Ok(c.Command("admin", {{"listDatabases", 1}})));
  }
}

// Pins the wire version at which commands appear. find, for example, must be unknown at 3 and
// known at 4, and listCollections unknown at 2 and known at 3. The last two rows are names that
// even version 6 must refuse.
TEST(Commands, UnknownAndNewerThanTheEmulatedVersion) {
  struct Case {
    int wire;
    const char* command;
    bool known;
  };
  const Case cases[] = {
      {6, "find", true},
      {3, "find", false},
      {4, "find", true},
      {3, "getMore", false},
      {3, "killCursors", false},
      {2, "listCollections", false},
      {3, "listCollections", true},
      {2, "listIndexes", false},
      {2, "repairCursor", false},
      {1, "insert", false},
      {2, "insert", true},
      {1, "createIndexes", false},
      {0, "count", true},
      {0, "applyOps", true},
      {6, "frobnicate", false},
      {6, "setTestFault", false},
  };
  for (const auto& c : cases) {
    InProcess p(Options{.wire_version = c.wire});
    Client cl(p.port);
    // Sent as a legacy query because the lowest versions in the table do not speak MSG. The
    // argument "x" is a dummy, so a known command may still fail for reasons of its own.
    bson::D r = cl.LegacyCommand("d", {{c.command, "x"}});
    if (c.known) {
      // A known command passes with whatever result it gives, as long as the error is not the
      // unknown-command one.
      EXPECT_NE(ErrMsg(r), std::string("no such cmd: ") + c.command) << c.wire << " " << c.command;
    } else {
      EXPECT_FALSE(Ok(r));
      EXPECT_EQ(ErrMsg(r), std::string("no such cmd: ") + c.command) << c.wire;
      EXPECT_EQ(Code(r), 59);
    }
  }
}

// One data set serves the whole test: _id 0 to 249 with v = _id % 7, then a single document with
// _id 1000 and no v. The batch sizes and counts expected below rest on these 251 documents.
TEST(Commands, InsertFindAndCursorsOverMsg) {
  InProcess p;
  Client c(p.port);
  std::vector<std::string> docs;
  for (int i = 0; i < 250; ++i) docs.push_back(Encode({{"_id", i}, {"v", i % 7}}));
  // Documents as a kind-1 section.
  bson::D r = c.Command("d", {{"insert", "c"}, {"ordered", true}}, {{"documents", docs}});
  ASSERT_TRUE(Ok(r));
  EXPECT_EQ(*Get(r, "n"), bson::Value(250));
  // And inside the body.
  r = c.Command("d", {{"insert", "c"}, {"documents", bson::A{bson::D{{"_id", 1000}}}}});
  EXPECT_EQ(*Get(r, "n"), bson::Value(1));

  // Default first batch of 101, then the rest in one getMore.
  r = c.Command("d", {{"find", "c"}, {"filter", bson::D{}}});
  ASSERT_TRUE(Ok(r));
  EXPECT_EQ(Batch(r).size(), 101u);
  EXPECT_EQ(*Get(*Get(r, "cursor")->Get<bson::D>(), "ns"), bson::Value("d.c"));
  int64_t id = CursorId(r);
  ASSERT_GT(id, 0);
  // Of the 251 documents 101 are gone, so a batchSize of 100 leaves 50 and the cursor keeps its
  // id. The next getMore names no size and takes those 50, after which id 0 tells the client that
  // the cursor is finished.
  r = c.Command("d", {{"getMore", id}, {"collection", "c"}, {"batchSize", 100}});
  EXPECT_EQ(Batch(r).size(), 100u);
  EXPECT_EQ(CursorId(r), id);
  r = c.Command("d", {{"getMore", id}, {"collection", "c"}});
  EXPECT_EQ(Batch(r).size(), 50u);
  EXPECT_EQ(CursorId(r), 0);
  // An exhausted cursor is dropped by the server, so its old id now gives the same error as one
  // that never existed.
  r = c.Command("d", {{"getMore", id}, {"collection", "c"}});
  EXPECT_EQ(ErrMsg(r), "cursor id " + std::to_string(id) + " not found");
  EXPECT_EQ(Code(r), 43);

  // Filter, sort, skip, limit, singleBatch.
  r = c.Command("d", {{"find", "c"},
                      {"filter", bson::D{{"v", 3}, {"_id", bson::D{{"$lt", 30}}}}},
                      {"sort", bson::D{{"_id", -1}}},
                      {"skip", 1},
                      {"limit", 2}});
  // v is 3 for _id 3, 10, 17 and 24 below 30. In descending order that is 24, 17, 10, 3; skipping
  // one and taking two gives 17 and 10. Document 3 is left over, but the limit is reached, so no
  // cursor may stay open.
  auto b = Batch(r);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], (bson::D{{"_id", 17}, {"v", 3}}));
  EXPECT_EQ(b[1], (bson::D{{"_id", 10}, {"v", 3}}));
  EXPECT_EQ(CursorId(r), 0);
  r = c.Command("d", {{"find", "c"}, {"batchSize", 5}, {"singleBatch", true}});
  // 246 documents remain, yet singleBatch must close the cursor after the first five.
  EXPECT_EQ(Batch(r).size(), 5u);
  EXPECT_EQ(CursorId(r), 0);
  r = c.Command("d", {{"find", "c"}, {"sort", bson::D{{"$natural", -1}}}, {"limit", 1}});
  // Natural order is insertion order here, so walking it backwards starts with the document
  // inserted last.
  EXPECT_EQ(Batch(r)[0], (bson::D{{"_id", 1000}}));

  // killCursors.
  r = c.Command("d", {{"find", "c"}, {"batchSize", 1}});
  // With batchSize 1 the cursor is sure to be still open when it is killed.
  id = CursorId(r);
  r = c.Command("d", {{"killCursors", "c"}, {"cursors", bson::A{id, int64_t{12345}}}});
  // The reply sorts the ids given into those killed and those unknown; an unknown id does not make
  // the command fail.
  EXPECT_EQ(*Get(r, "cursorsKilled"), bson::Value(bson::A{id}));
  EXPECT_EQ(*Get(r, "cursorsNotFound"), bson::Value(bson::A{int64_t{12345}}));
  EXPECT_EQ(Code(c.Command("d", {{"getMore", id}, {"collection", "c"}})), 43);

  // count.
  EXPECT_EQ(*Get(c.Command("d", {{"count", "c"}, {"query", bson::D{{"v", 0}}}}), "n"), bson::Value(36));
  // Counting a collection that does not exist gives 0 rather than an error.
  EXPECT_EQ(*Get(c.Command("d", {{"count", "none"}}), "n"), bson::Value(0));
  // A bad filter is a command error.
  r = c.Command("d", {{"find", "c"}, {"filter", bson::D{{"v", bson::D{{"$regexx", 1}}}}}});
  EXPECT_FALSE(Ok(r));
  EXPECT_EQ(ErrMsg(r), "unknown operator: $regexx");
}

// The batch limit counts bytes as well as documents. Each document encodes to 1048600 bytes, so
// sixteen would take 16777600, which is 384 more than 16 MiB. The first batch therefore stops at
// 15, well short of the default 101 documents, and the remaining 5 must come through getMore.
TEST(Commands, BatchesStayWithin16MiB) {
  InProcess p;
  Client c(p.port);
  std::string big(1 << 20, 'x');
  for (int i = 0; i < 20; ++i) {
    // One document per command keeps the insert messages small; all 20 in one would still fit in a
    // message, but the test is about replies.
    ASSERT_TRUE(Ok(c.Command("d", {{"insert", "big"}}, {{"documents", {Encode({{"_id", i}, {"pad", big}})}}})));
  }
  bson::D r = c.Command("d", {{"find", "big"}});
  size_t total = Batch(r).size();
  EXPECT_EQ(total, 15u);  // 16 MiB holds 15 documents of just over 1 MiB
  int64_t id = CursorId(r);
  while (id != 0) {
    r = c.Command("d", {{"getMore", id}, {"collection", "big"}});
    ASSERT_TRUE(Ok(r));
    size_t n = Batch(r).size();
    EXPECT_LE(n, 15u);
    // An empty batch with a live cursor would make no progress and could keep this loop running.
    EXPECT_GT(n, 0u);
    total += n;
    id = CursorId(r);
  }
  EXPECT_EQ(total, 20u);
}

// Inserted documents are kept where the connection read them: later
// messages on the connection must never overwrite them, whether they follow
// in the same buffer, straddle its end or outgrow it.
TEST(Commands, InsertedDocumentsSurviveLaterMessages) {
  InProcess p;
  Client c(p.port);
  // Keyed by _id so that iterating the map gives the same order as the sorted find at the end.
  std::map<int, bson::D> expected;
  // The fill letter follows from the id, so bytes of a neighbouring document that land in this one
  // show up in the comparison.
  auto doc = [](int id, size_t pad) {
    return bson::D{{"_id", id}, {"pad", std::string(pad, static_cast<char>('a' + id % 26))}};
  };
  int next = 0;
  // Inserts count fresh documents, records them in expected and checks n. The optional duplicate
  // reuses the last id with a different pad and goes at the end of the batch. It must be refused
  // without touching the stored document, so it is not recorded and n stays at count.
  auto insert = [&](int count, size_t pad, bool with_duplicate) {
    std::vector<std::string> docs;
    for (int i = 0; i < count; ++i) {
      int id = next++;
      expected[id] = doc(id, pad);
      docs.push_back(Encode(expected[id]));
    }
    if (with_duplicate) docs.push_back(Encode(doc(next - 1, 10)));  // refused
    bson::D r = c.Command("d", {{"insert", "c"}, {"ordered", false}}, {{"documents", docs}});
    EXPECT_EQ(*Get(r, "n"), bson::Value(count));
    // A small message after each insert, into what follows it in the buffer.
    EXPECT_TRUE(Ok(c.Command("d", {{"count", "c"}})));
  };
  insert(1, 100, false);  // in the first, small buffer
  insert(3, 1000, true);
  // Twelve messages of seven documents, with pads growing from 100000 to 507000 bytes, so that
  // message ends fall at varied places in the read buffer. Rounds 0, 3, 6 and 9 also carry a
  // refused duplicate.
  for (int round = 0; round < 12; ++round) insert(7, 100 * 1000 + round * 37 * 1000, round % 3 == 0);
  insert(6, 1 << 20, false);  // more than one block
  insert(2, 10, false);
  // Documents without _id are copied (they get one), beside kept ones.
  bson::D r =
      c.Command("d", {{"insert", "noid"}}, {{"documents", {Encode({{"x", 1}}), Encode({{"_id", 5}, {"x", 2}})}}});
  EXPECT_EQ(*Get(r, "n"), bson::Value(2));

  std::vector<bson::D> found;
  r = c.Command("d", {{"find", "c"}, {"sort", bson::D{{"_id", 1}}}});
  for (auto& d : Batch(r)) found.push_back(d);
  // There are 96 documents, fewer than the default first batch of 101, but their pads come to
  // almost 32 million bytes. The 16 MiB limit splits the result, so the cursor has to be followed
  // to the end.
  for (int64_t id = CursorId(r); id != 0; id = CursorId(r)) {
    r = c.Command("d", {{"getMore", id}, {"collection", "c"}});
    ASSERT_TRUE(Ok(r));
    for (auto& d : Batch(r)) found.push_back(d);
  }
  // Stops here on a size mismatch, since the loop below indexes found by position.
  ASSERT_EQ(found.size(), expected.size());
  size_t i = 0;
  for (const auto& [id, d] : expected) EXPECT_TRUE(found[i++] == d) << "document " << id;
  r = c.Command("d", {{"find", "noid"}});
  auto noid = Batch(r);
  ASSERT_EQ(noid.size(), 2u);
  // The document sent without _id now has x as its second element, the added one standing before
  // it. The other comes back exactly as sent.
  EXPECT_EQ(noid[0][1], (bson::Elem{"x", 1}));
  EXPECT_EQ(noid[1], (bson::D{{"_id", 5}, {"x", 2}}));
}

// The same batch, _id 1, 1 and 2, is sent in both modes. Ordered stops at the duplicate at index
// 1, so n is 1 and _id 2 is not tried. Unordered goes on past it, so n is 2 with the same single
// error.
TEST(Commands, WriteErrorsOrderedAndUnordered) {
  InProcess p;
  Client c(p.port);
  auto docs = Docs({{{"_id", 1}}, {{"_id", 1}}, {{"_id", 2}}});
  bson::D r = c.Command("d", {{"insert", "o"}, {"ordered", true}}, {{"documents", docs}});
  ASSERT_TRUE(Ok(r));  // write errors still answer ok 1
  EXPECT_EQ(*Get(r, "n"), bson::Value(1));
  // errs refers to memory inside r, so it must not be used after the next reply is assigned to r.
  // e is a separate document and does not have this limit.
  const auto& errs = *Get(r, "writeErrors")->Get<bson::A>();
  ASSERT_EQ(errs.size(), 1u);
  bson::D e = ToD(errs[0]);
  EXPECT_EQ(*Get(e, "index"), bson::Value(1));
  EXPECT_EQ(*Get(e, "code"), bson::Value(11000));
  EXPECT_EQ(*Get(e, "errmsg"),
            bson::Value("E11000 duplicate key error collection: d.o index: _id_ dup key: { _id: 1 }"));

  r = c.Command("d", {{"insert", "u"}, {"ordered", false}}, {{"documents", docs}});
  EXPECT_EQ(*Get(r, "n"), bson::Value(2));
  EXPECT_EQ(Get(r, "writeErrors")->Get<bson::A>()->size(), 1u);

  // Validation, and its bypass.
  ASSERT_TRUE(Ok(c.Command("d", {{"create", "v"}, {"validator", bson::D{{"a", bson::D{{"$exists", true}}}}}})));
  r = c.Command("d", {{"insert", "v"}}, {{"documents", Docs({{{"b", 1}}})}});
  // The validator demands a field a, and the document has only b. Like a duplicate key, this is
  // reported per document in writeErrors, not as a failed command.
  e = ToD((*Get(r, "writeErrors")->Get<bson::A>())[0]);
  EXPECT_EQ(*Get(e, "code"), bson::Value(121));
  EXPECT_EQ(*Get(e, "errmsg"), bson::Value("Document failed validation"));
  r = c.Command("d", {{"insert", "v"}, {"bypassDocumentValidation", true}}, {{"documents", Docs({{{"b", 1}}})}});
  EXPECT_EQ(*Get(r, "n"), bson::Value(1));
  // With no errors the field is left out rather than sent as an empty array.
  EXPECT_EQ(Get(r, "writeErrors"), nullptr);
}

// A document that frames (its length prefix is right) but is not
// well-formed: its only element has no known type.
std::string Malformed() {
  // Bytes 0 to 3 hold the document's length and byte 4 the type of its first element. Only the
  // type byte is replaced, so the document can still be cut out of a sequence correctly and the
  // error shows up when its content is checked.
  std::string d = Encode({{"zz", 1}});
  d[4] = 0x7a;
  return d;
}

TEST(Commands, MalformedDocumentsGetTheirWriteErrorAtTheirIndex) {
  // A --sink server checks documents as a storing one does, but keeps
  // nothing: it does not see the duplicate _id.
  const std::vector<std::string> docs = {Encode({{"_id", 1}}), Malformed(), Encode({{"_id", 1}}), Encode({{"_id", 2}}),
                                         Malformed()};
  struct Case {
    bool sink;
    bool ordered;
    int n;
    std::vector<std::pair<int, int>> errors;  // index, code
  };
  // Indexes 1 and 4 are malformed and index 2 repeats _id 1. Ordered mode stops at index 1 with n
  // 1 either way. Unordered, a storing server keeps 0 and 3 and reports three errors, while a sink
  // also accepts index 2, giving n 3 and two errors.
  const Case cases[] = {
      {false, true, 1, {{1, 2}}},
      {false, false, 2, {{1, 2}, {2, 11000}, {4, 2}}},
      {true, true, 1, {{1, 2}}},
      {true, false, 3, {{1, 2}, {4, 2}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.sink ? "sink" : "stored") + (tc.ordered ? " ordered" : " unordered"));
    InProcess p(Options{.sink = tc.sink});
    Client c(p.port);
    bson::D r = c.Command("d", {{"insert", "c"}, {"ordered", tc.ordered}}, {{"documents", docs}});
    ASSERT_TRUE(Ok(r));
    EXPECT_EQ(*Get(r, "n"), bson::Value(tc.n));
    const bson::Value* errs = Get(r, "writeErrors");
    // Asserted before use because errs is dereferenced below, and the size check after it keeps
    // the loop within the array.
    ASSERT_TRUE(errs && errs->Is<bson::A>());
    ASSERT_EQ(errs->Get<bson::A>()->size(), tc.errors.size());
    for (size_t i = 0; i < tc.errors.size(); ++i) {
      bson::D e = ToD((*errs->Get<bson::A>())[i]);
      EXPECT_EQ(*Get(e, "index"), bson::Value(tc.errors[i].first));
      EXPECT_EQ(*Get(e, "code"), bson::Value(tc.errors[i].second));
      if (tc.errors[i].second == 2) {
        EXPECT_EQ(*Get(e, "codeName"), bson::Value("BadValue"));
        EXPECT_EQ(*Get(e, "errmsg"), bson::Value("invalid BSON document"));
      }
    }
    if (tc.sink) {
      // sunk counts the documents a sink accepted, so it must match n, while count shows that none
      // of them were stored.
      EXPECT_EQ(p.server->sunk(), tc.n);
      EXPECT_EQ(*Get(c.Command("d", {{"count", "c"}}), "n"), bson::Value(0));
    } else {
      EXPECT_EQ(*Get(c.Command("d", {{"count", "c"}}), "n"), bson::Value(tc.n));
    }
  }

  // The legacy insert message: getLastError reports the malformed document,
  // and with continue-on-error the documents after it still count.
  for (bool sink : {false, true}) {
    SCOPED_TRACE(sink ? "legacy sink" : "legacy stored");
    InProcess p(Options{.sink = sink});
    Client c(p.port);
    std::vector<std::string> legacy = {Encode({{"_id", 1}}), Malformed(), Encode({{"_id", 2}})};
    wire::Insert ins;
    ins.ns = "d.c";
    ins.flags = wire::kInsertContinueOnError;
    for (const auto& d : legacy) ins.documents.push_back(d);
    // A legacy insert gets no reply. Its outcome can be read only by a getLastError that follows
    // on the same connection.
    ASSERT_TRUE(c.Send(ins));
    bson::D gle = c.LegacyCommand("d", {{"getLastError", 1}});
    EXPECT_EQ(*Get(gle, "err"), bson::Value("invalid BSON document"));
    EXPECT_EQ(*Get(gle, "code"), bson::Value(2));
    EXPECT_EQ(p.server->sunk(), sink ? 2 : 0);
    EXPECT_EQ(*Get(c.Command("d", {{"count", "c"}}), "n"), bson::Value(sink ? 0 : 2));
  }
}

TEST(Commands, CatalogueCommands) {
  InProcess p;
  Client c(p.port);
  bson::D r =
      c.Command("d", {{"create", "capped"}, {"capped", true}, {"size", 4096}, {"writeConcern", bson::D{{"w", 1}}}});
  // The writeConcern sent with create applies to the command itself; listCollections below must
  // show just capped and size as options.
  ASSERT_TRUE(Ok(r));
  r = c.Command("d", {{"create", "capped"}});
  EXPECT_EQ(ErrMsg(r), "collection already exists");
  EXPECT_EQ(Code(r), 48);
  r = c.Command("d", {{"createIndexes", "plain"},
                      {"indexes", bson::A{bson::D{{"key", bson::D{{"a", 1}, {"b", -1}}}, {"name", "a_1_b_-1"}}}}});
  ASSERT_TRUE(Ok(r));
  // The collection plain does not exist yet, so createIndexes has to create it. The count before
  // is already 1 because a new collection starts with its _id_ index.
  EXPECT_EQ(*Get(r, "numIndexesBefore"), bson::Value(1));
  EXPECT_EQ(*Get(r, "numIndexesAfter"), bson::Value(2));

  r = c.Command("d", {{"listCollections", 1}, {"cursor", bson::D{}}});
  ASSERT_TRUE(Ok(r));
  EXPECT_EQ(*Get(*Get(r, "cursor")->Get<bson::D>(), "ns"), bson::Value("d.$cmd.listCollections"));
  auto list = Batch(r);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*Get(list[0], "name"), bson::Value("capped"));
  EXPECT_EQ(*Get(list[0], "type"), bson::Value("collection"));
  EXPECT_EQ(*Get(list[0], "options"), bson::Value(bson::D{{"capped", true}, {"size", 4096}}));
  r = c.Command("d", {{"listCollections", 1}, {"filter", bson::D{{"name", "plain"}}}, {"cursor", bson::D{}}});
  ASSERT_EQ(Batch(r).size(), 1u);
  // A collection made without options lists an empty options document, not a missing field.
  EXPECT_EQ(*Get(Batch(r)[0], "options"), bson::Value(bson::D{}));

  r = c.Command("d", {{"listIndexes", "plain"}, {"cursor", bson::D{}}});
  auto idx = Batch(r);
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0], (bson::D{{"v", 2}, {"key", bson::D{{"_id", 1}}}, {"name", "_id_"}, {"ns", "d.plain"}}));
  EXPECT_EQ(*Get(idx[1], "key"), bson::Value(bson::D{{"a", 1}, {"b", -1}}));
  r = c.Command("d", {{"listIndexes", "nope"}, {"cursor", bson::D{}}});
  EXPECT_EQ(ErrMsg(r), "no collection");

  r = c.Command("admin", {{"listDatabases", 1}});
  auto dbs = *Get(r, "databases")->Get<bson::A>();
  // Reading and writing in d is the only activity so far, so the admin database used for commands
  // must not appear in the list.
  ASSERT_EQ(dbs.size(), 1u);
  EXPECT_EQ(*Get(ToD(dbs[0]), "name"), bson::Value("d"));
  EXPECT_EQ(*Get(ToD(dbs[0]), "empty"), bson::Value(false));

  // An index name that makes the index namespace longer than 127 bytes.
  std::string name(127 - std::string("d.plain.$").size() + 1, 'n');
  r = c.Command(
      "d", {{"createIndexes", "plain"}, {"indexes", bson::A{bson::D{{"key", bson::D{{"z", 1}}}, {"name", name}}}}});
  // "d.plain.$" has 9 characters, so the name gets 127 - 9 + 1 = 119 and the full index namespace
  // comes to 128, one byte over the limit.
  EXPECT_FALSE(Ok(r));
  EXPECT_EQ(Code(r), 67);

  // delete and drop.
  c.Command("d", {{"insert", "plain"}}, {{"documents", Docs({{{"a", 1}}, {{"a", 1}}, {{"a", 2}}})}});
  // A limit of 0 means no limit: both documents with a = 1 go and the one with a = 2 stays.
  r = c.Command("d", {{"delete", "plain"}, {"deletes", bson::A{bson::D{{"q", bson::D{{"a", 1}}}, {"limit", 0}}}}});
  EXPECT_EQ(*Get(r, "n"), bson::Value(2));
  EXPECT_TRUE(Ok(c.Command("d", {{"drop", "plain"}})));
  r = c.Command("d", {{"drop", "plain"}});
  EXPECT_EQ(ErrMsg(r), "ns not found");
  EXPECT_EQ(Code(r), 26);
}

// Compares the default server with one whose options switch off single features, and then with an
// older wire version. repairCursor thus fails in two distinct ways: the option leaves the command
// known but unsupported, while wire version 2 does not know it at all.
TEST(Commands, BuildInfoParametersAndRepairCursor) {
  InProcess p;
  Client c(p.port);
  bson::D r = c.Command("admin", {{"buildInfo", 1}});
  EXPECT_EQ(*Get(r, "version"), bson::Value("3.6.23"));
  EXPECT_EQ(*Get(r, "versionArray"), bson::Value(bson::A{3, 6, 23, 0}));
  r = c.Command("admin", {{"getParameter", 1}, {"authSchemaVersion", 1}});
  EXPECT_EQ(*Get(r, "authSchemaVersion"), bson::Value(5));
  c.Command("d", {{"insert", "c"}}, {{"documents", Docs({{{"_id", 1}}, {{"_id", 2}}})}});
  r = c.Command("d", {{"repairCursor", "c"}});
  EXPECT_EQ(Batch(r).size(), 2u);

  InProcess old(Options{.no_auth_schema_version = true, .no_repair_iterator = true});
  Client o(old.port);
  r = o.Command("admin", {{"getParameter", 1}, {"authSchemaVersion", 1}});
  EXPECT_FALSE(Ok(r));
  EXPECT_EQ(ErrMsg(r), "no option found to get");
  r = o.Command("d", {{"repairCursor", "c"}});
  EXPECT_FALSE(Ok(r));
  EXPECT_EQ(ErrMsg(r), "repair iterator not supported");

  InProcess v2(Options{.wire_version = 2});
  Client o2(v2.port);
  r = o2.LegacyCommand("d", {{"repairCursor", "c"}});
  EXPECT_EQ(ErrMsg(r), "no such cmd: repairCursor");
}

// An insert with write concern w: 0 and the more-to-come flag must be carried out silently. It is
// built by hand because Client::Command waits for a reply.
TEST(Messages, UnacknowledgedWritesGetNoReply) {
  InProcess p;
  Client c(p.port);
  std::string body = Encode({{"insert", "c"}, {"writeConcern", bson::D{{"w", 0}}}, {"$db", "d"}});
  std::string doc = Encode({{"_id", 1}});
  wire::Msg msg;
  msg.flags = wire::kMsgMoreToCome;
  msg.body = body;
  msg.sequences.push_back({"documents", {doc}});
  ASSERT_TRUE(c.Send(msg, 77));
  // The next reply answers the next request, not the fire-and-forget one.
  std::string cbody = Encode({{"count", "c"}, {"$db", "d"}});
  wire::Msg count;
  count.body = cbody;
  ASSERT_TRUE(c.Send(count, 78));
  std::string buf;
  auto reply = c.Receive(buf);
  ASSERT_TRUE(reply);
  // The ids 77 and 78 are set explicitly so the first reply read can be matched to its request. An
  // answer to the insert would arrive first and carry 77. The count of 1 below shows that the
  // insert was still applied before the next message.
  EXPECT_EQ(reply->header.response_to, 78);
  bson::D r = *Decode(std::get<wire::Msg>(reply->body).body);
  EXPECT_EQ(*Get(r, "n"), bson::Value(1));
}

TEST(Messages, ChecksummedMsgAndMissingDb) {
  InProcess p;
  Client c(p.port);
  std::string body = Encode({{"ping", 1}, {"$db", "admin"}});
  wire::Msg msg;
  msg.body = body;
  // Encoded directly because Client::Send has no way to ask for a checksum.
  auto frame = wire::Encode(5, 0, msg, {.checksum = true});
  ASSERT_TRUE(frame);
  ASSERT_TRUE(c.SendRaw(frame->Flatten()));
  std::string buf;
  auto reply = c.Receive(buf);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(Ok(*Decode(std::get<wire::Msg>(reply->body).body)));

  std::string nodb = Encode({{"ping", 1}});
  msg.body = nodb;
  ASSERT_TRUE(c.Send(msg));
  reply = c.Receive(buf);
  ASSERT_TRUE(reply);
  // A missing $db is an error in a well-formed message, so it gets an error reply and the
  // connection stays open, unlike the malformed messages in the next test.
  EXPECT_EQ(Code(*Decode(std::get<wire::Msg>(reply->body).body)), 40571);
}

TEST(Messages, MalformedOrOversizedMessagesCloseOnlyThatConnection) {
  InProcess p;
  Client keep(p.port);
  ASSERT_TRUE(Ok(keep.Command("d", {{"insert", "c"}, {"documents", bson::A{bson::D{{"_id", 1}}}}})));

  // Builds the 16-byte message header: total length including the header itself, request id 1,
  // response-to 0 and the opcode.
  auto header = [](int32_t len, int32_t op) {
    std::string h;
    PutI32(h, len);
    PutI32(h, 1);
    PutI32(h, 0);
    PutI32(h, op);
    return h;
  };
  std::string good_body = Encode({{"ping", 1}, {"$db", "admin"}});
  // A MSG payload is four flag bytes, a section kind byte (0 for the body) and the document. The
  // entries below replace one of these parts at a time.
  std::string msg_payload = std::string(4, '\0') + std::string(1, '\0') + good_body;
  // Apart from the first two entries, the stated length matches the bytes sent, so the server has
  // the whole message and must reject it for the reason named. 48000001 is one more than the
  // maxMessageSizeBytes the handshake reports. Strings with embedded zero bytes are given an
  // explicit length, since a plain literal would end at the first zero.
  std::vector<std::pair<const char*, std::string>> bad = {
      {"length below the header", header(8, 2013)},
      {"length above the maximum", header(48000001, 2013)},
      {"unknown opcode", header(20, 9999) + std::string(4, '\0')},
      {"a reply sent to the server", header(36, 1) + std::string(20, '\0')},
      {"unknown flag bit", header(16 + static_cast<int32_t>(msg_payload.size()), 2013) + std::string("\x04\0\0\0", 4) +
                               msg_payload.substr(4)},
      {"unknown section kind", header(16 + static_cast<int32_t>(msg_payload.size()), 2013) + std::string(4, '\0') +
                                   std::string(1, '\x07') + good_body},
      {"broken body document",
       header(16 + 4 + 1 + 5, 2013) + std::string(4, '\0') + std::string(1, '\0') + std::string("\x05\0\0\0\x01", 5)},
      {"bad checksum", header(16 + static_cast<int32_t>(msg_payload.size()) + 4, 2013) + std::string("\x01\0\0\0", 4) +
                           msg_payload.substr(4) + std::string(4, '\x55')},
  };
  for (const auto& [name, bytes] : bad) {
    // A fresh connection for each entry, as the server is expected to close it.
    Client c(p.port);
    ASSERT_TRUE(c.SendRaw(bytes)) << name;
    EXPECT_TRUE(c.ServerClosed()) << name;
  }
  // The other connection and the data are unharmed.
  bson::D r = keep.Command("d", {{"count", "c"}});
  EXPECT_EQ(*Get(r, "n"), bson::Value(1));
}

TEST(Legacy, QueryGetMoreKillCursorsAndInsert) {
  InProcess p;
  Client c(p.port);
  std::vector<std::string> docs;
  for (int i = 0; i < 10; ++i) docs.push_back(Encode({{"_id", i}, {"v", 10 - i}}));
  wire::Insert ins;
  ins.ns = "d.c";
  for (const auto& d : docs) ins.documents.push_back(d);
  ASSERT_TRUE(c.Send(ins));
  // Doubles as a check that the insert was processed, since it gets no reply of its own; err is
  // null, not absent, on success.
  bson::D gle = c.LegacyCommand("d", {{"getLastError", 1}});
  EXPECT_TRUE(Ok(gle));
  EXPECT_EQ(*Get(gle, "err"), bson::Value(bson::Null{}));

  // A duplicate: getLastError reports it.
  wire::Insert dup;
  dup.ns = "d.c";
  dup.documents.push_back(docs[0]);
  ASSERT_TRUE(c.Send(dup));
  gle = c.LegacyCommand("d", {{"getLastError", 1}});
  EXPECT_EQ(*Get(gle, "code"), bson::Value(11000));

  // Wrapped query with $orderby; batches of 4 through OP_GET_MORE.
  auto r = c.Query("d.c", {{"$query", bson::D{{"v", bson::D{{"$gt", 2}}}}}, {"$orderby", bson::D{{"v", 1}}}}, 1, 4);
  // v is 10 - _id, so v > 2 matches _id 0 to 7. Sorted by v they run _id 7, 6, 5 and so on; skip 1
  // drops _id 7, and the first batch starts at _id 6 with v 4. Seven documents are left, giving
  // batches of 4 and 3.
  ASSERT_EQ(r.documents.size(), 4u);
  EXPECT_EQ(r.documents[0], (bson::D{{"_id", 6}, {"v", 4}}));
  ASSERT_NE(r.cursor_id, 0);
  auto more = c.GetMore("d.c", r.cursor_id, 4);
  ASSERT_EQ(more.documents.size(), 3u);
  // The position counts documents already returned through the cursor; the skipped one is not
  // included.
  EXPECT_EQ(more.starting_from, 4);
  EXPECT_EQ(more.cursor_id, 0);
  more = c.GetMore("d.c", r.cursor_id, 4);
  EXPECT_EQ(more.flags & 1, 1);  // cursor not found

  // Modifiers may come before $query.
  r = c.Query("d.c", {{"$snapshot", true}, {"$query", bson::D{{"_id", 3}}}});
  ASSERT_EQ(r.documents.size(), 1u);
  EXPECT_EQ(r.documents[0], (bson::D{{"_id", 3}, {"v", 7}}));

  // A negative count is one batch with no cursor left behind.
  r = c.Query("d.c", {}, 0, -3);
  EXPECT_EQ(r.documents.size(), 3u);
  EXPECT_EQ(r.cursor_id, 0);

  // A positive count of 2 leaves the cursor open over the ten documents, so there is something to
  // kill.
  r = c.Query("d.c", {}, 0, 2);
  wire::KillCursors kill;
  kill.cursor_ids = {r.cursor_id};
  ASSERT_TRUE(c.Send(kill));
  // Kill-cursors has no reply either, so a getMore on the same connection is what shows the cursor
  // is gone.
  EXPECT_EQ(c.GetMore("d.c", r.cursor_id, 2).flags & 1, 1);

  // A bad query is a query failure with $err.
  r = c.Query("d.c", {{"v", bson::D{{"$bad", 1}}}});
  // Bit 1 marks a failed query, as distinct from bit 0 for an unknown cursor. The error comes as a
  // single document in place of results.
  EXPECT_EQ(r.flags & 2, 2);
  ASSERT_EQ(r.documents.size(), 1u);
  EXPECT_EQ(*Get(r.documents[0], "$err"), bson::Value("unknown operator: $bad"));

  // A command wrapped with a read preference.
  bson::D wrapped = c.LegacyCommand(
      "d", {{"$query", bson::D{{"count", "c"}}}, {"$readPreference", bson::D{{"mode", "secondaryPreferred"}}}});
  // Ten, not eleven, because the duplicate was refused. The command must be taken out of $query
  // before it is looked up.
  EXPECT_EQ(*Get(wrapped, "n"), bson::Value(10));
}

// At wire version 1 there is no listCollections or listIndexes, so the catalogue is read by
// querying system.namespaces and system.indexes, and everything goes through legacy messages.
TEST(Legacy, OldServersSpeakOnlyOldMessagesAndKeepCatalogueCollections) {
  InProcess p(Options{.wire_version = 1});
  Client c(p.port);
  EXPECT_EQ(*Get(c.LegacyCommand("admin", {{"isMaster", 1}}), "maxWireVersion"), bson::Value(1));
  EXPECT_EQ(*Get(c.LegacyCommand("admin", {{"buildInfo", 1}}), "version"), bson::Value("2.4.14"));
  EXPECT_EQ(ErrMsg(c.LegacyCommand("admin", {{"getParameter", 1}, {"authSchemaVersion", 1}})),
            "no option found to get");
  ASSERT_TRUE(Ok(c.LegacyCommand("d", {{"create", "c"}, {"capped", true}, {"size", 100}})));
  // Index creation the old way: insert the definition into system.indexes.
  std::string spec = Encode({{"key", bson::D{{"a", 1}}}, {"name", "a_1"}, {"ns", "d.c"}});
  wire::Insert ins;
  ins.ns = "d.system.indexes";
  ins.documents.push_back(spec);
  ASSERT_TRUE(c.Send(ins));
  EXPECT_EQ(*Get(c.LegacyCommand("d", {{"getLastError", 1}}), "err"), bson::Value(bson::Null{}));

  auto ns = c.Query("d.system.namespaces", {});
  std::vector<bson::Value> names;
  for (const auto& d : ns.documents) names.push_back(*Get(d, "name"));
  // The collection comes first, followed by one entry per index, named as the collection's
  // namespace, ".$" and the index name. The _id_ index is present without having been asked for.
  EXPECT_EQ(names, (std::vector<bson::Value>{"d.c", "d.c.$_id_", "d.c.$a_1"}));
  EXPECT_EQ(*Get(ns.documents[0], "options"), bson::Value(bson::D{{"capped", true}, {"size", 100}}));
  auto one = c.Query("d.system.namespaces", {{"name", "d.c"}});
  EXPECT_EQ(one.documents.size(), 1u);
  auto idx = c.Query("d.system.indexes", {{"ns", "d.c"}});
  ASSERT_EQ(idx.documents.size(), 2u);
  EXPECT_EQ(*Get(idx.documents[1], "name"), bson::Value("a_1"));
  // The inserted definition had no v, so the server fills it in. This old version gives 1, where
  // the default server lists its _id_ index with 2.
  EXPECT_EQ(*Get(idx.documents[1], "v"), bson::Value(1));

  // MSG is not spoken here: the connection is closed.
  std::string body = Encode({{"ping", 1}, {"$db", "admin"}});
  wire::Msg msg;
  msg.body = body;
  ASSERT_TRUE(c.Send(msg));
  // Kept as the last step, because the connection cannot be used once the server has closed it.
  EXPECT_TRUE(c.ServerClosed());
}

}  // namespace
}  // namespace testserver
