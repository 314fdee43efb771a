/*
 * Moves a prelude between memory and the archive's byte stream, and serves one namespace's
 * metadata text out of it. Reading checks the four magic bytes here and leaves the rest to Parser,
 * which hands each document to a consumer for decoding. Decoded entries are added through
 * AddMetadata, as a caller building a prelude adds them, so the list, the map by database and the
 * database order stay in step. A MetadataPreludeFile works on a private copy of the text, taken by
 * Open and dropped by Close.
 */
#include "common/archive/prelude.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "common/archive/parser.h"
#include "common/log/log.h"

namespace common::archive {
namespace {

// Fills a prelude from its one block: the header, then the entries.
class preludeParserConsumer : public ParserConsumer {
 public:
  explicit preludeParserConsumer(Prelude& prelude) : prelude_(prelude) {}

  base::Error HeaderBSON(std::string_view doc) override {
    auto h = DecodeHeader(doc);
    if (!h) return h.error();
    prelude_.Header = std::move(*h);
    return {};
  }
  base::Error BodyBSON(std::string_view doc) override {
    auto m = DecodeCollectionMetadata(doc);
    if (!m) return m.error();
    prelude_.AddMetadata(std::move(*m));
    return {};
  }
  base::Error End() override { return {}; }

 private:
  Prelude& prelude_;
};

base::Error WriteAll(base::Writer& out, std::string_view bytes) { return out.Write(bytes).err; }

}  // namespace

void Prelude::AddMetadata(CollectionMetadata entry) {
  // The list and the map share this one const object, so neither view can drift from the other.
  auto e = std::make_shared<const CollectionMetadata>(std::move(entry));
  NamespaceMetadatas.push_back(e);
  auto it = NamespaceMetadatasByDB.find(e->Database);
  // A database missing from the map is new, which keeps DBS free of duplicates: entries of d, e, d
  // give DBS d, e and two entries under d.
  if (it == NamespaceMetadatasByDB.end()) {
    DBS.push_back(e->Database);
    it = NamespaceMetadatasByDB.emplace(e->Database, std::vector<std::shared_ptr<const CollectionMetadata>>{}).first;
  }
  it->second.push_back(e);
  log::Logf(log::VerbosityInfo, "archive prelude %v.%v", e->Database, e->Collection);
}

base::Error Prelude::Write(base::Writer& out) const {
  // Least significant byte first, by shifts, so 0x8199E26D becomes 6D E2 99 81 whatever the host's
  // byte order.
  const char magic[4] = {
      static_cast<char>(archiveMagicNumber & 0xFF), static_cast<char>((archiveMagicNumber >> 8) & 0xFF),
      static_cast<char>((archiveMagicNumber >> 16) & 0xFF), static_cast<char>((archiveMagicNumber >> 24) & 0xFF)};
  if (base::Error err = WriteAll(out, std::string_view(magic, 4))) return err;
  auto header = Encode(Header);
  if (!header) return header.error();
  if (base::Error err = WriteAll(out, *header)) return err;
  for (const auto& entry : NamespaceMetadatas) {
    auto doc = Encode(*entry);
    if (!doc) return doc.error();
    if (base::Error err = WriteAll(out, *doc)) return err;
  }
  return WriteAll(out, terminatorBytes);
}

base::Error Prelude::Read(base::Reader& in) {
  char magic[4];
  base::IoResult r = base::ReadFull(in, std::span<char>(magic, 4));
  if (r.err) return base::Errorf("I/O failure reading beginning of archive: %v", r.err);
  // Going through unsigned char matters: where char is signed, 0x81 would widen to 0xFFFFFF81 and
  // spoil the higher bytes.
  uint32_t value = static_cast<uint32_t>(static_cast<unsigned char>(magic[0])) |
                   static_cast<uint32_t>(static_cast<unsigned char>(magic[1])) << 8 |
                   static_cast<uint32_t>(static_cast<unsigned char>(magic[2])) << 16 |
                   static_cast<uint32_t>(static_cast<unsigned char>(magic[3])) << 24;
  if (value != archiveMagicNumber) return base::NewError("stream or file does not appear to be a zarvodump archive");
  Parser parser(in);
  preludeParserConsumer consumer(*this);
  // Returned unwrapped, so a caller can still recognise ErrEOF when nothing follows the magic
  // number.
  return parser.ReadBlock(consumer);
}

base::Error MetadataPreludeFile::Open() {
  static const base::Error kNoSuchFile = base::NewError("so such file");
  // Holds the intent alive for this call; one that is already gone counts as a missing file.
  intents::IntentPtr intent = Intent.lock();
  if (!intent || intent->C.empty() || !Prelude) return kNoSuchFile;
  auto it = Prelude->NamespaceMetadatasByDB.find(intent->DB);
  if (it == Prelude->NamespaceMetadatasByDB.end()) return kNoSuchFile;
  for (const auto& entry : it->second) {
    if (entry->Collection == intent->C) {
      // An empty text still fills the optional, so Read then reports the end of the file and not a
      // closed one.
      buf_ = entry->Metadata;
      read_ = 0;
      return {};
    }
  }
  return kNoSuchFile;
}

base::IoResult MetadataPreludeFile::Read(std::span<char> buf) {
  if (!buf_) return {0, base::ErrClosed()};
  if (read_ >= buf_->size()) return {0, base::ErrEOF()};
  size_t n = std::min(buf.size(), buf_->size() - read_);
  std::memcpy(buf.data(), buf_->data() + read_, n);
  read_ += n;
  // Neither Open nor Close resets this count, so it adds up over repeated openings.
  pos_.fetch_add(static_cast<int64_t>(n));
  return {n, {}};
}

base::Error MetadataPreludeFile::Close() {
  buf_.reset();
  read_ = 0;
  return {};
}

base::IoResult MetadataPreludeFile::Write(std::string_view data) {
  if (!buf_) buf_ = std::string();
  buf_->append(data);
  return {data.size(), {}};
}

}  // namespace common::archive
