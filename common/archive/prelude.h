// The archive's prelude: the magic number, a header document, one entry per
// namespace of the dump (with its metadata text) and a terminator. The dump
// fills it and writes it before any namespace block; the restore reads it back
// and walks it like a dump directory.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "common/archive/records.h"
#include "common/intents/intent.h"

namespace common::archive {

struct Prelude {
  archive::Header Header;
  // Database names, each once, in the order their first entry was added (the
  // empty name stands for the oplog's entry).
  std::vector<std::string> DBS;
  std::vector<std::shared_ptr<const CollectionMetadata>> NamespaceMetadatas;
  std::map<std::string, std::vector<std::shared_ptr<const CollectionMetadata>>, std::less<>> NamespaceMetadatasByDB;

  void AddMetadata(CollectionMetadata entry);

  // Magic number, header, entries in order, terminator: one write each.
  base::Error Write(base::Writer& out) const;

  // Reads a prelude from a stream positioned at its start, into a fresh
  // Prelude. Reads nothing beyond the prelude's terminator. A stream that
  // holds only the magic number gives base::ErrEOF() itself.
  base::Error Read(base::Reader& in);
};

// The metadata text of one namespace of the prelude, as an intent's metadata
// file. Closed, opened, read and closed again per use.
class MetadataPreludeFile : public intents::file {
 public:
  MetadataPreludeFile(const intents::IntentPtr& intent, std::shared_ptr<const archive::Prelude> prelude)
      : Intent(intent), Prelude(std::move(prelude)) {}

  // "so such file" when the prelude has no entry for the intent's namespace.
  base::Error Open() override;
  base::IoResult Read(std::span<char> buf) override;
  int64_t Pos() override { return pos_.load(); }
  base::Error Close() override;
  base::IoResult Write(std::string_view data) override;

  // Not owned: the intent owns this file.
  std::weak_ptr<intents::Intent> Intent;
  std::shared_ptr<const archive::Prelude> Prelude;

 private:
  std::optional<std::string> buf_;  // absent until Open and after Close
  size_t read_ = 0;
  std::atomic<int64_t> pos_{0};
};

}  // namespace common::archive
