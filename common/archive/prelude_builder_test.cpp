/*
 * Checks that intents put into a manager come out as the expected prelude, both as bytes and as
 * fields, and that a metadata file of the wrong kind is refused. Expected bytes are put together
 * from the test builders and not with Encode, so a mistake in the encoder cannot hide in both
 * sides. The last test covers MetadataFile alone, since the prelude depends on its Text giving
 * what was written and is still unread.
 */
#include "common/archive/prelude_builder.h"

#include <gtest/gtest.h>

#include "common/archive/metadata_file.h"
#include "common/archive/test_layout.h"
#include "common/intents/testing_file.h"
#include "common/options/options.h"

namespace common::archive {
namespace {

using namespace testing;  // the byte builders

// A null metadata_text leaves the intent without a metadata file, while "" gives it a file holding
// no text; NewPrelude takes a different path for each, yet both end in an empty metadata field.
intents::IntentPtr Put(intents::Manager& mgr, const std::string& db, const std::string& coll,
                       const char* metadata_text) {
  auto intent = std::make_shared<intents::Intent>();
  intent->DB = db;
  intent->C = coll;
  intent->BSONFile = std::make_shared<intents::NullFile>();
  if (metadata_text) {
    auto meta = std::make_shared<MetadataFile>(intent);
    meta->Write(metadata_text);
    intent->MetadataFile = meta;
  }
  mgr.Put(intent);
  return intent;
}

std::string EntryBytes(const std::string& db, const std::string& coll, const std::string& metadata) {
  return DocOf(StrElem("db", db) + StrElem("collection", coll) + StrElem("metadata", metadata) + Int32Elem("size", 0));
}

// The prelude of a dump with a regular collection with metadata, one whose
// metadata is empty, the oplog and the users collection, byte for byte:
// header fields in order, entries in the manager's order, the terminator.
TEST(NewPreludeTest, PreludeFromIntentsByteForByte) {
  intents::Manager mgr;
  // Put in another order than the one expected below: the manager returns d.a, d.b, the oplog and
  // then the users collection.
  Put(mgr, "admin", "system.users", "{\"indexes\":[]}");
  Put(mgr, "", "oplog", nullptr);
  Put(mgr, "d", "a", "{\"options\":{\"capped\":true},\"indexes\":[]}");
  Put(mgr, "d", "b", "");

  auto prelude = NewPrelude(mgr, 6, "7.0.1");
  ASSERT_TRUE(prelude.has_value()) << prelude.error().Text();
  base::StringWriter w;
  ASSERT_TRUE((*prelude)->Write(w).ok());

  const std::string header = DocOf(Int32Elem("concurrent_collections", 6) + StrElem("version", "0.1") +
                                   StrElem("server_version", "7.0.1") + StrElem("tool_version", options::VersionStr));
  const std::string oplog_entry = EntryBytes("", "oplog", "");
  // 4 bytes of length, 9 for db, 22 for collection, 15 for metadata, 10 for size and 1 closing
  // zero make 61.
  EXPECT_EQ(oplog_entry.size(), 61u);
  EXPECT_EQ(w.str(), kMagicBytes + header + EntryBytes("d", "a", "{\"options\":{\"capped\":true},\"indexes\":[]}") +
                         EntryBytes("d", "b", "") + oplog_entry +
                         EntryBytes("admin", "system.users", "{\"indexes\":[]}") + kTerminator);
  EXPECT_EQ((*prelude)->DBS, (std::vector<std::string>{"d", "", "admin"}));
}

TEST(NewPreludeTest, UnknownServerVersionAndNoIntents) {
  intents::Manager mgr;
  auto prelude = NewPrelude(mgr, 1, "unknown");
  ASSERT_TRUE(prelude.has_value());
  EXPECT_EQ((*prelude)->Header, (Header{1, "0.1", "unknown", options::VersionStr}));
  EXPECT_TRUE((*prelude)->NamespaceMetadatas.empty());
}

TEST(NewPreludeTest, MetadataFileOfAnotherKindIsRefused) {
  intents::Manager mgr;
  Put(mgr, "d", "a", "{}");
  auto other = Put(mgr, "d", "b", nullptr);
  // Replaces the missing file with one that is not a MetadataFile; the valid d.a beside it does
  // not rescue the call.
  other->MetadataFile = std::make_shared<intents::NullFile>();
  auto prelude = NewPrelude(mgr, 4, "7.0.1");
  ASSERT_FALSE(prelude.has_value());
  EXPECT_EQ(prelude.error().Text(), "MetadataFile is not an archive.Metadata");
}

// The prelude takes what the metadata writer wrote and nobody has read.
TEST(MetadataFileTest, HoldsWhatIsWrittenAndCountsWhatIsRead) {
  MetadataFile f(nullptr);
  ASSERT_TRUE(f.Open().ok());
  EXPECT_EQ(f.Write("{\"indexes\":").n, 11u);
  f.Write("[]}");
  EXPECT_EQ(f.Text(), "{\"indexes\":[]}");
  char buf[4];
  base::IoResult r = f.Read(buf);
  EXPECT_EQ(std::string(buf, r.n), "{\"in");
  EXPECT_EQ(f.Pos(), 4);
  // Text gives only what is unread: 10 of the 14 bytes are left after the read of 4, so NewPrelude
  // must run before anything reads the file.
  EXPECT_EQ(f.Text(), "dexes\":[]}");
  auto rest = base::ReadAll(f);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "dexes\":[]}");
  // Pos counts bytes read and not bytes written: 4 from the first read and 10 from ReadAll.
  EXPECT_EQ(f.Pos(), 14);
  EXPECT_TRUE(f.Read(buf).err.SameAs(base::ErrEOF()));
  EXPECT_TRUE(f.Close().ok());
}

}  // namespace
}  // namespace common::archive
