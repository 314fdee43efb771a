#include "veskUpdater/unzip/zip_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "veskUpdater/unzip/testing/zip_writer.h"

namespace vesk::unzip {
namespace {

TEST(ZipReaderTest, ModeFromAttributes) {
  constexpr uint16_t kUnix = 3 << 8, kMac = 19 << 8, kDos = 0, kNtfs = 11 << 8;
  using paths::Rules;
  struct Case {
    uint16_t creator;
    uint32_t attrs;
    const char* name;
    Mode want;
    Rules rules = paths::kNative;
  };
  const Case cases[] = {
      {kUnix, 0100755u << 16, "run.sh", {false, false, 0755}},
      {kUnix, 0104755u << 16, "suid", {false, false, 0755}},  // only the permission bits
      {kUnix, 0040700u << 16, "d", {true, false, 0700}},
      {kUnix, 0120777u << 16, "l", {false, true, 0777}},
      {kUnix, 0120777u << 16, "l/", {true, false, 0777}},  // a trailing "/" is a folder
      {kMac, 0100600u << 16, "f", {false, false, 0600}},
      {kUnix, 0x10, "unset-high-bits", {true, false, 0777}},  // no Unix bits: the DOS ones
      {kDos, 0x00, "f", {false, false, 0666}},
      {kDos, 0x01, "f", {false, false, 0444}},
      {kNtfs, 0x10, "d", {true, false, 0777}},
      {kNtfs, 0x11, "d", {true, false, 0777}},  // read-only means nothing on a folder
      {kDos, 0x00, "d/", {true, false, 0777}},  // a folder by its name alone
      {kNtfs, 0x21, "d/", {true, false, 0777}},
      {kUnix, 0040555u << 16, "d", {true, false, 0755}},  // its owner writes the entries inside
      {kUnix, 0040000u << 16, "d", {true, false, 0700}},
      {kUnix, 0100444u << 16, "d/", {true, false, 0744}},
      // A trailing backslash is a separator, and so names a folder, under
      // the Windows rules alone.
      {kDos, 0x20, "d\\e\\", {true, false, 0777}, Rules::kWindows},
      {kDos, 0x20, "d\\e\\", {false, false, 0666}, Rules::kPosix},
      {kUnix, 0120777u << 16, "l\\", {true, false, 0777}, Rules::kWindows},
      {kUnix, 0120777u << 16, "l\\", {false, true, 0777}, Rules::kPosix},
      {kDos, 0x20, "d\\e", {false, false, 0666}, Rules::kWindows},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModeFromAttributes(c.creator, c.attrs, c.name, c.rules), c.want) << c.name << " " << std::oct << c.attrs;
  }
}

class ZipReaderFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ =
        (std::filesystem::temp_directory_path() / ("zip_reader_test_" + std::to_string(::getpid()) + ".zip")).string();
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
};

// The listing keeps the directory's order and the 64-bit values of ZIP64
// records; a trailing comment does not hide the end record.
TEST_F(ZipReaderFileTest, ListsEntriesInDirectoryOrder) {
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "plain");
    testing::WriteFile(path_, testing::BuildZip({testing::UnixFile("b", "2"), testing::UnixFile("a", "11", 0600, 0),
                                                 testing::UnixDir("c/")},
                                                {.zip64 = zip64, .comment = "PK\x05\x06 not an end record"}));
    auto zip = ZipReader::Open(path_);
    ASSERT_TRUE(zip) << zip.error().Text();
    const auto& entries = (*zip)->Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "b");
    EXPECT_EQ(entries[1].name, "a");
    EXPECT_EQ(entries[1].uncompressed_size, 2u);
    EXPECT_EQ(entries[1].mode, (Mode{false, false, 0600}));
    EXPECT_TRUE(entries[2].mode.dir);
    auto stream = (*zip)->OpenEntry(entries[1]);
    ASSERT_TRUE(stream);
    auto content = base::ReadAll(**stream);
    ASSERT_TRUE(content) << content.error().Text();
    EXPECT_EQ(*content, "11");
    EXPECT_FALSE((*stream)->Close());
    EXPECT_FALSE((*zip)->Close());
  }
}

// Reads in small pieces give the same bytes and the same end checks.
TEST_F(ZipReaderFileTest, SmallReadsOfDeflatedEntries) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + (i * 7919) % 26);
  testing::WriteFile(path_, testing::BuildZip({testing::UnixFile("f", content, 0644, 8)}));
  auto zip = ZipReader::Open(path_);
  ASSERT_TRUE(zip);
  auto stream = (*zip)->OpenEntry((*zip)->Entries()[0]);
  ASSERT_TRUE(stream);
  std::string got;
  char buf[7];
  for (;;) {
    base::IoResult r = (*stream)->Read(buf);
    got.append(buf, r.n);
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, base::ErrEOF())) << r.err.Text();
      break;
    }
    ASSERT_GT(r.n, 0u);
  }
  EXPECT_EQ(got, content);
}

}  // namespace
}  // namespace vesk::unzip
