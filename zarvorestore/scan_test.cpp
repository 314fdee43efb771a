/*
 * Checks the scan by writing small dump trees into a temporary directory, running one Scan method
 * over them and looking at the intents in the manager and at the captured log. ScanRun pairs a
 * scan with a manager of its own, so runs share no intents. The rules for file names and for names
 * inferred from a path are checked as tables of cases, with no files on disk.
 */
#include <gtest/gtest.h>

#include "zarvorestore/input_files.h"
#include "zarvorestore/path.h"
#include "zarvorestore/scan.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::LogCapture;
using testing::TempDir;

// A scan into a fresh intent manager, outside any archive.
struct ScanRun {
  explicit ScanRun(ScanOptions opts = {}) : scan(opts, *manager, nullptr) {}
  // Must stay declared above scan: members are built in declaration order, and the initializer of
  // scan dereferences this pointer. Being destroyed in reverse order, the manager also outlives
  // the reference the scan holds.
  std::shared_ptr<common::intents::Manager> manager = common::intents::CreateIntentManager();
  Scan scan;
};

TEST(Scan, FileNamesAreClassifiedByTheirLastElementAndTheMode) {
  const ScanOptions plain, gzip{.gzip = true}, gzipArchive{.gzip = true, .archive = true};
  // An unknown kind goes with an empty collection, while ".bson" is a data file whose collection
  // is empty, so both fields are compared. The gzipArchive rows show that an archive cancels the
  // ".gz" rule.
  struct Case {
    ScanOptions opts;
    std::string file;
    std::string collection;
    FileType kind;
  } cases[] = {
      {plain, "a.bson", "a", BSONFileType},
      {gzip, "a.bson", "", UnknownFileType},
      {gzip, "a.bson.gz", "a", BSONFileType},
      {plain, "a.bson.gz", "", UnknownFileType},
      {plain, "x.bin", "x", BSONFileType},
      {gzip, "x.bin", "x", BSONFileType},
      {plain, "a.metadata.json", "a", MetadataFileType},
      {gzip, "a.metadata.json.gz", "a", MetadataFileType},
      {gzipArchive, "a.bson", "a", BSONFileType},
      {gzipArchive, "a.metadata.json", "a", MetadataFileType},
      {plain, ".bson", "", BSONFileType},
      {plain, "dir/a.bson", "a", BSONFileType},
      {plain, "README", "", UnknownFileType},
  };
  for (const auto& c : cases) {
    auto [collection, kind] = getInfoFromFilename(c.file, c.opts);
    EXPECT_EQ(collection, c.collection) << c.file;
    EXPECT_EQ(kind, c.kind) << c.file;
  }
}

// Keeps the order in which Intents returns them. Comparing the whole list therefore pins that
// order and also catches an intent too many, which a lookup by name would miss.
std::vector<std::string> namespaces(common::intents::Manager& m) {
  std::vector<std::string> out;
  for (const auto& i : m.Intents()) out.push_back(i->Namespace());
  return out;
}

TEST(Scan, DumpRootMakesIntentsPerDatabaseAndTheOplog) {
  TempDir dir;
  dir.Write("dump/oplog.bson", "");
  dir.Write("dump/README", "");
  // The four bytes are what the Size check below expects; the other files are empty because only
  // their names matter.
  dir.Write("dump/test/a.bson", "1234");
  dir.Write("dump/test/b.bin", "");
  dir.Write("dump/test/sub/c.bson", "");
  dir.Write("dump/test/notes.txt", "");
  // Created before the scan runs, so that the messages about skipped entries are caught.
  LogCapture log;
  ScanRun run({.oplogReplay = true});
  auto root = newActualPath(dir.Path("dump"));
  ASSERT_TRUE(root);
  // An error tests true, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(run.scan.CreateAllIntents(*root, "", ""));
  auto& m = *run.manager;
  // Neither sub/c.bson nor notes.txt appears: subdirectories are not entered and unknown names are
  // passed over. The oplog intent has no database, hence the leading dot in ".oplog".
  EXPECT_EQ(namespaces(m), (std::vector<std::string>{"test.a", "test.b", ".oplog"}));
  ASSERT_TRUE(m.Oplog());
  EXPECT_EQ(m.Oplog()->Location, dir.Path("dump/oplog.bson"));
  EXPECT_EQ(m.IntentForNamespace("test.a")->Size, 4);
  EXPECT_TRUE(log.Has("don't know what to do with file \"" + dir.Path("dump/README") + "\", skipping..."));
  // Named with the system's separator, as every path the restore prints.
  EXPECT_TRUE(log.Has("don't know what to do with subdirectory \"" + path::Join("test", "sub") + "\", skipping..."));
  EXPECT_TRUE(log.Has("don't know what to do with file \"" + dir.Path("dump/test/notes.txt") + "\", skipping..."));
}

TEST(Scan, RootFailures) {
  {
    TempDir dir;
    // The dot makes the directory an invalid database name. Only the start of the message is
    // compared, as the rest comes from the validator.
    dir.Mkdir("dump/a.b");
    ScanRun run;
    base::Error err = run.scan.CreateAllIntents(*newActualPath(dir.Path("dump")), "", "");
    EXPECT_TRUE(err.Text().starts_with("invalid database name 'a.b': ")) << err.Text();
  }
  {
    TempDir dir;
    // The root holds a valid database, so the scan gets through its loop and fails only at the
    // check for the oplog afterwards.
    dir.Mkdir("dump/test");
    ScanRun run({.oplogReplay = true});
    base::Error err = run.scan.CreateAllIntents(*newActualPath(dir.Path("dump")), "", "");
    EXPECT_EQ(err.Text(),
              "no " + dir.Path("dump") + "/oplog.bson file to replay; make sure you run zarvodump with --oplog");
  }
  {
    // Without --oplogReplay the oplog file is passed over.
    TempDir dir;
    dir.Write("dump/oplog.bson", "");
    ScanRun run;
    ASSERT_FALSE(run.scan.CreateAllIntents(*newActualPath(dir.Path("dump")), "", ""));
    EXPECT_FALSE(run.manager->Oplog());
  }
}

TEST(Scan, DatabaseDirectorySkipsProfileAndLegacyIndexesBesideMetadata) {
  // Both rounds must give the same result, with ".gz" added to each file name in the second.
  for (bool gzip : {false, true}) {
    std::string gz = gzip ? ".gz" : "";
    TempDir dir;
    dir.Write("test/a.bson" + gz, "");
    // This file alone makes the database count as one with metadata files, and that is why
    // system.indexes is left out.
    dir.Write("test/a.metadata.json" + gz, "");
    dir.Write("test/system.indexes.bson" + gz, "");
    dir.Write("test/system.profile.bson" + gz, "");
    dir.Write("test/system.profile.metadata.json" + gz, "");
    if (gzip) dir.Write("test/plain.bson", "");  // not a dump file under --gzip
    ScanRun run({.gzip = gzip});
    ASSERT_FALSE(run.scan.CreateIntentsForDB("test", "", *newActualPath(dir.Path("test")), false));
    auto& m = *run.manager;
    // One entry, although the data and the metadata of a are put as two intents: the manager joins
    // them by namespace, and the next checks find both files on it.
    EXPECT_EQ(namespaces(m), (std::vector<std::string>{"test.a"})) << "gzip " << gzip;
    auto a = m.IntentForNamespace("test.a");
    EXPECT_TRUE(a->BSONFile && a->MetadataFile);
    EXPECT_EQ(a->MetadataLocation, dir.Path("test/a.metadata.json" + gz));
    EXPECT_TRUE(m.SystemIndexDBs().empty());
  }
}

TEST(Scan, LegacyIndexesWithoutMetadataAndSpecialCollections) {
  TempDir dir;
  dir.Write("test/a.bson", "");
  dir.Write("test/system.indexes.bson", "");
  // The leading "$" marks a special collection. Both runs below read the same files and differ
  // only in dbGiven.
  dir.Write("test/$admin.system.users.bson", "");
  {
    LogCapture log;
    ScanRun run;
    ASSERT_FALSE(run.scan.CreateIntentsForDB("test", "", *newActualPath(dir.Path("test")), false));
    // With no metadata file in the directory, system.indexes is put as data and the manager lists
    // its database here.
    EXPECT_EQ(run.manager->SystemIndexDBs(), std::vector<std::string>{"test"});
    EXPECT_FALSE(run.manager->Users());
    EXPECT_TRUE(log.Has("not restoring special collection test.$admin.system.users"));
  }
  {
    // With dbGiven the "$" rule is off, so the users collection reaches the manager.
    ScanRun run({.dbGiven = true});
    ASSERT_FALSE(run.scan.CreateIntentsForDB("test", "", *newActualPath(dir.Path("test")), false));
    ASSERT_TRUE(run.manager->Users());
  }
}

TEST(Scan, CollectionFilterAndMutedDatabases) {
  TempDir dir;
  dir.Write("dump/x/a.bson", "");
  dir.Write("dump/x/b.bson", "");
  dir.Write("dump/x/b.metadata.json", "");
  dir.Write("dump/y/a.bson", "");
  ScanRun run;
  // Each filter removes something: x.a fails on the collection name and y.a on the database, even
  // though it has a valid file name. The data and metadata of b end up under one namespace.
  ASSERT_FALSE(run.scan.CreateAllIntents(*newActualPath(dir.Path("dump")), "x", "b"));
  EXPECT_EQ(namespaces(*run.manager), (std::vector<std::string>{"x.b"}));
}

TEST(Scan, SingleFileTakesItsMetadataFromBesideIt) {
  TempDir dir;
  dir.Write("dump/d/x.bson", "12");
  dir.Write("dump/d/x.metadata.json", "");
  // A decoy named after the target collection. The scan must go by the data file's name and choose
  // x.metadata.json.
  dir.Write("dump/d/coll.metadata.json", "");
  ScanRun run;
  ASSERT_FALSE(run.scan.CreateIntentForCollection("d", "coll", *newActualPath(dir.Path("dump/d/x.bson"))));
  auto intent = run.manager->IntentForNamespace("d.coll");
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->Size, 2);
  EXPECT_EQ(intent->MetadataLocation, dir.Path("dump/d/x.metadata.json"));

  ScanRun noMeta;
  // This directory holds only the data file, so the scan finds no metadata beside it and must
  // still succeed.
  dir.Write("lone/y.bson", "");
  ASSERT_FALSE(noMeta.scan.CreateIntentForCollection("d", "y", *newActualPath(dir.Path("lone/y.bson"))));
  EXPECT_FALSE(noMeta.manager->IntentForNamespace("d.y")->MetadataFile);
}

TEST(Scan, SingleFileFailures) {
  TempDir dir;
  dir.Mkdir("dump/d");
  dir.Write("dump/x.txt", "");
  ScanRun run;
  // The directory check comes before the check of the extension, so "dump/d" is reported as a
  // directory and not for its missing ".bson". Both failures happen before an intent is put, so
  // one run serves for the two.
  EXPECT_EQ(run.scan.CreateIntentForCollection("d", "c", *newActualPath(dir.Path("dump/d"))).Text(),
            "file " + dir.Path("dump/d") + " is a directory, not a bson file");
  EXPECT_EQ(run.scan.CreateIntentForCollection("d", "c", *newActualPath(dir.Path("dump/x.txt"))).Text(),
            "file " + dir.Path("dump/x.txt") + " does not have .bson extension");
}

TEST(Scan, FileTargetInfersAndValidatesNames) {
  // An empty error marks a case that must succeed. Otherwise error is the start of the expected
  // message, since the validators supply the rest, and the db and collection columns are not
  // compared.
  struct Case {
    std::string file;
    std::string givenDB, givenCollection;
    std::string db, collection, error;
  } cases[] = {
      {"dump/test/foo.bson", "", "", "test", "foo", ""},
      {"foo.bson", "", "", "test", "foo", ""},
      {"dump/test/foo.bson", "other", "", "other", "foo", ""},
      {"dump/test/foo.bson", "d", "c", "d", "c", ""},
      {"dump/test/foo.txt", "", "", "", "", "file dump/test/foo.txt does not have .bson extension"},
      {"x y/a.bson", "", "", "", "", "invalid db name: "},
      {"dump/d/a$b.bson", "", "", "", "", "invalid collection name: "},
      {"dump/d/.bson", "", "", "", "", "invalid collection name: "},
  };
  for (const auto& c : cases) {
    // Copies, because the function fills in the empty names in place and the cases are const.
    std::string db = c.givenDB, collection = c.givenCollection;
    base::Error err = handleBSONInsteadOfDirectory(c.file, ScanOptions{}, db, collection);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.file << ": " << err.Text();
      EXPECT_EQ(db, c.db) << c.file;
      EXPECT_EQ(collection, c.collection) << c.file;
    } else {
      EXPECT_TRUE(err.Text().starts_with(c.error)) << c.file << ": " << err.Text();
    }
  }
}

TEST(Scan, StandardInputIntent) {
  // Declared before run, so the reader outlives the intent's file, which is built from a pointer
  // to it.
  base::StringReader in("");
  ScanRun run({.stdinReader = &in});
  ASSERT_FALSE(run.scan.CreateStdinIntentForCollection("d", "c"));
  auto intent = run.manager->IntentForNamespace("d.c");
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->Location, "-");
  EXPECT_EQ(intent->Size, 0);
  EXPECT_FALSE(intent->MetadataFile);
  // The cast gives null for any other file type, so this shows that the intent reads from standard
  // input and not from a file named "-".
  EXPECT_TRUE(dynamic_cast<stdinFile*>(intent->BSONFile.get()));
}

}  // namespace
}  // namespace zarvorestore
