/*
 * Covers the prelude in three roles: as a stream that is written and read back, as a directory
 * tree seen through PreludeExplorer, and as the source of an intent's metadata file. The stream
 * tests first round-trip a sample, then break the input at successive points and compare the exact
 * error texts. The explorer and file tests fill a prelude through AddMetadata and skip the stream.
 */
#include "common/archive/prelude.h"

#include <gtest/gtest.h>

#include "common/archive/explorer.h"
#include "common/archive/parser.h"
#include "common/archive/test_archive_writer.h"
#include "common/archive/test_readers.h"
#include "common/util/util.h"

namespace common::archive {
namespace {

// Spelled out as bytes instead of being derived from archiveMagicNumber, so a changed constant or
// byte order makes these tests fail.
const std::string kMagic("\x6D\xE2\x99\x81", 4);
const std::string kTerm(terminatorBytes);

// The entries of d are split by one of e, so grouping by database and overall order can be told
// apart.
Prelude Sample() {
  Prelude p;
  p.Header = Header{3, "0.1", "7.0.1", "tool 1"};
  p.AddMetadata({"", "oplog", "", 0});
  p.AddMetadata({"d", "a", "{\"indexes\":[]}", 0});
  p.AddMetadata({"e", "z", "", 0});
  p.AddMetadata({"d", "b", "", 0});
  return p;
}

// Copies the entries out of their shared pointers, because comparing the pointers would compare
// addresses and fail for two equal preludes.
std::vector<CollectionMetadata> Entries(const Prelude& p) {
  std::vector<CollectionMetadata> out;
  for (const auto& e : p.NamespaceMetadatas) out.push_back(*e);
  return out;
}

TEST(PreludeTest, AddMetadataKeepsDatabasesInFirstSeenOrder) {
  Prelude p = Sample();
  EXPECT_EQ(p.DBS, (std::vector<std::string>{"", "d", "e"}));
  // Both entries of d are found together, in the order they were added, although e.z came between
  // them.
  ASSERT_EQ(p.NamespaceMetadatasByDB.at("d").size(), 2u);
  EXPECT_EQ(p.NamespaceMetadatasByDB.at("d")[0]->Collection, "a");
  EXPECT_EQ(p.NamespaceMetadatasByDB.at("d")[1]->Collection, "b");
}

TEST(PreludeTest, WriteThenReadGivesTheSamePreludeAndStopsAtItsEnd) {
  // Zero is its own case because the header leaves the field out then; reading must restore it
  // from the default.
  for (int32_t concurrency : {0, 3}) {
    SCOPED_TRACE(concurrency);
    Prelude written = Sample();
    written.Header.ConcurrentCollections = concurrency;
    base::StringWriter w;
    ASSERT_TRUE(written.Write(w).ok());
    EXPECT_EQ(w.str().substr(0, 4), kMagic);
    EXPECT_EQ(w.str().find("concurrent_collections") != std::string::npos, concurrency != 0);

    const std::string rest = "whatever follows";
    testing::OneByteReader in(w.str() + rest);
    Prelude read;
    ASSERT_TRUE(read.Read(in).ok());
    EXPECT_EQ(read.Header, written.Header);
    EXPECT_EQ(Entries(read), Entries(written));
    EXPECT_EQ(read.DBS, written.DBS);
    // The trailing text must stay in the reader for whoever reads next, so even one byte read
    // ahead would fail here.
    EXPECT_EQ(in.Consumed(), w.str().size());
  }
}

TEST(PreludeTest, ReadFailures) {
  const std::string header = *Encode(Header{0, "0.1", "s", "t"});
  struct Case {
    std::string name;
    std::string stream;
    std::string error;
  };
  // The cases go further into the stream one by one. No bytes at all give EOF, but three of the
  // four magic bytes give unexpected EOF. The wrong magic differs in its last byte only, which
  // shows that the whole number is compared. Once a header has been read, a missing terminator is
  // corruption and no longer a plain end. The bad length 02 00 00 00 is 2 in little-endian order,
  // below the 5 bytes of the smallest BSON document.
  const Case cases[] = {
      {"empty stream", "", "I/O failure reading beginning of archive: EOF"},
      {"short stream", kMagic.substr(0, 3), "I/O failure reading beginning of archive: unexpected EOF"},
      {"wrong magic", std::string("\x6D\xE2\x99\x80", 4) + header + kTerm,
       "stream or file does not appear to be a zarvodump archive"},
      {"terminator instead of header", kMagic + kTerm,
       "corruption found in archive; consecutive terminators / headerless blocks are not allowed"},
      {"prelude without terminator", kMagic + header, "corruption found in archive; ParserConsumer.BodyBSON() ( EOF )"},
      {"bad item length", kMagic + header + std::string("\x02\x00\x00\x00", 4),
       "corruption found in archive; ParserConsumer.BodyBSON() ( corruption found in archive; 2 is neither a valid "
       "bson length nor a archive terminator )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::StringReader in(c.stream);
    Prelude p;
    EXPECT_EQ(p.Read(in).Text(), c.error);
  }
}

TEST(PreludeTest, MagicAloneIsTheCleanEnd) {
  base::StringReader in(kMagic);
  Prelude p;
  // SameAs checks for the bare ErrEOF, with no wrapping, unlike the failures above that are
  // compared by text.
  EXPECT_TRUE(p.Read(in).SameAs(base::ErrEOF()));
}

TEST(PreludeTest, HeaderFollowedByTerminatorHasNoEntries) {
  base::StringReader in(kMagic + *Encode(Header{0, "0.1", "s", "t"}) + kTerm);
  Prelude p;
  ASSERT_TRUE(p.Read(in).ok());
  EXPECT_EQ(p.Header, (Header{0, "0.1", "s", "t"}));
  EXPECT_TRUE(p.NamespaceMetadatas.empty());
}

TEST(PreludeTest, UndecodableRecordsAreWrappedByPlace) {
  const std::string bad = *bson::Marshal(bson::D{{"version", 1}});      // a number where text belongs
  const std::string bad_entry = *bson::Marshal(bson::D{{"db", true}});  // likewise
  const std::string header = *Encode(Header{0, "0.1", "s", "t"});
  struct Case {
    std::string stream;
    std::string msg;
  };
  // The second case needs a good header in front, or its bad entry would be taken for the header
  // and fail in HeaderBSON.
  for (const Case& c : {Case{kMagic + bad + kTerm, "ParserConsumer.HeaderBSON()"},
                        Case{kMagic + header + bad_entry + kTerm, "ParserConsumer.BodyBSON()"}}) {
    SCOPED_TRACE(c.msg);
    base::StringReader in(c.stream);
    Prelude p;
    base::Error err = p.Read(in);
    ASSERT_NE(err.As<ParserError>(), nullptr) << err.Text();
    EXPECT_EQ(err.As<ParserError>()->Msg, c.msg);
    ASSERT_TRUE(err.Cause());
    // Built from the cause's own text, so the decoder's wording can change without breaking this
    // test.
    EXPECT_EQ(err.Text(), "corruption found in archive; " + c.msg + " ( " + err.Cause().Text() + " )");
  }
}

TEST(PreludeTest, WriteStopsAtTheFirstFailure) {
  class FailAfter : public base::Writer {
   public:
    base::IoResult Write(std::string_view data) override {
      // Calls 1 and 2 succeed and the third fails.
      if (++calls > 2) return {0, base::NewError("disk full")};
      return {data.size(), {}};
    }
    int calls = 0;
  };
  FailAfter w;
  EXPECT_EQ(Sample().Write(w).Text(), "disk full");
  // The sample has four entries, so a Write that carried on after the error would reach 6 calls or
  // more.
  EXPECT_EQ(w.calls, 3);  // magic, header, then the failing first entry
}

// Marks directories with a slash, so one comparison checks names, kinds and order; a directory
// with an empty name shows as "/".
std::vector<std::string> Names(const std::vector<DirLikePtr>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->Name() + (e->IsDir() ? "/" : ""));
  return out;
}

TEST(PreludeExplorerTest, ListsThePreludeAsADumpDirectory) {
  auto prelude = std::make_shared<Prelude>();
  prelude->AddMetadata({"", "oplog", "", 0});
  prelude->AddMetadata({"d", "a", "{}", 0});
  prelude->AddMetadata({"d", "b", "", 0});
  auto root = NewPreludeExplorer(prelude).value();
  EXPECT_TRUE(root->IsDir());
  EXPECT_EQ(root->Name(), "");

  auto top = root->ReadDir().value();
  // The oplog's empty database name shows up twice: its entry is listed as a file at the root, and
  // the name itself, being in DBS, as a directory. Files come before directories.
  EXPECT_EQ(Names(top), (std::vector<std::string>{"oplog.bson", "/", "d/"}));
  EXPECT_EQ(top[0]->Path(), "oplog.bson");
  // The directory with the empty name lists like the root.
  EXPECT_EQ(Names(top[1]->ReadDir().value()), Names(top));

  auto d = top[2]->ReadDir().value();
  // Only a has metadata text, so only a gets a metadata.json beside its bson file.
  EXPECT_EQ(Names(d), (std::vector<std::string>{"a.bson", "a.metadata.json", "b.bson"}));
  EXPECT_EQ(d[0]->Path(), std::string("d") + util::kPathSeparator + "a.bson");
  EXPECT_EQ(d[1]->Path(), std::string("d") + util::kPathSeparator + "a.metadata.json");
  for (const auto& e : d) EXPECT_EQ(e->Size(), 0);

  EXPECT_EQ(d[0]->Parent()->Path(), "d");
  EXPECT_EQ(top[2]->Parent()->Path(), "");
  EXPECT_EQ(d[1]->Stat().value()->Name(), "a.metadata.json");
  EXPECT_EQ(d[0]->ReadDir().error().Text(), "not a directory");
  // An explorer for an unknown database can be built; the error comes from ReadDir.
  EXPECT_EQ(PreludeExplorer(prelude, "nope").ReadDir().error().Text(), "no such directory");
}

TEST(PreludeExplorerTest, SizeIsTheFirstMatchingEntrysSize) {
  auto prelude = std::make_shared<Prelude>();
  prelude->AddMetadata({"d", "a", "{}", 7});
  // AddMetadata does not merge entries of the same namespace, so both stay in the list and the
  // lookup settles on the first, 7. Asking for the metadata file changes nothing, and an unknown
  // collection gives 0.
  prelude->AddMetadata({"d", "a", "", 9});
  EXPECT_EQ(PreludeExplorer(prelude, "d", "a", false).Size(), 7);
  EXPECT_EQ(PreludeExplorer(prelude, "d", "a", true).Size(), 7);
  EXPECT_EQ(PreludeExplorer(prelude, "d", "zz", false).Size(), 0);
}

TEST(JoinPathTest, JoinsAndCleans) {
  const std::string s(1, util::kPathSeparator);
  EXPECT_EQ(JoinPath("d", "a.bson"), "d" + s + "a.bson");
  EXPECT_EQ(JoinPath("d/", "./a.bson"), "d" + s + "a.bson");
  // The ".." removes the e before it. In the last case nothing stands before the "..", so it is
  // kept.
  EXPECT_EQ(JoinPath("d/e", "../a"), "d" + s + "a");
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(JoinPath("..", "a"), ".." + s + "a");
}

TEST(MetadataPreludeFileTest, OpensTheNamespacesMetadataText) {
  auto prelude = std::make_shared<Prelude>();
  prelude->AddMetadata({"d", "a", "{\"options\":{}}", 0});
  prelude->AddMetadata({"d", "b", "", 0});
  struct Case {
    std::string db, coll;
    std::string error;  // empty: opens
    std::string text;
  };
  // An empty metadata text still opens, as an empty file. The refusals cover an empty collection
  // name, an unknown database, and an unknown collection in a known database.
  const Case cases[] = {
      {"d", "a", "", "{\"options\":{}}"}, {"d", "b", "", ""},
      {"d", "", "so such file", ""},      {"x", "a", "so such file", ""},
      {"d", "c", "so such file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db + "." + c.coll);
    // Must outlive f, which holds the intent weakly; with a temporary, Open would find it gone and
    // refuse every case.
    auto intent = std::make_shared<intents::Intent>();
    intent->DB = c.db;
    intent->C = c.coll;
    MetadataPreludeFile f(intent, prelude);
    base::Error err = f.Open();
    EXPECT_EQ(err.Text(), c.error);
    if (err) continue;
    EXPECT_EQ(base::ReadAll(f).value(), c.text);
    // Checked after the first pass only, because the count runs on over reopenings: the 14 bytes
    // of the first case would be 28 after the second.
    EXPECT_EQ(f.Pos(), static_cast<int64_t>(c.text.size()));
    EXPECT_TRUE(f.Close().ok());
    // Closed, then opened and read again from the start.
    char byte;
    EXPECT_TRUE(f.Read(std::span<char>(&byte, 1)).err);
    ASSERT_TRUE(f.Open().ok());
    EXPECT_EQ(base::ReadAll(f).value(), c.text);
  }
}

}  // namespace
}  // namespace common::archive
