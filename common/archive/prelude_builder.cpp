/*
 * Turns the dump's intents into a prelude in memory, filling the header first and then passing one
 * entry per intent to AddMetadata, which also groups them by database. Metadata text is copied at
 * the time of the call, so later writes to a metadata file do not reach the prelude.
 */
#include "common/archive/prelude_builder.h"

#include "common/archive/metadata_file.h"
#include "common/options/options.h"

namespace common::archive {

std::expected<std::shared_ptr<Prelude>, base::Error> NewPrelude(const intents::Manager& manager,
                                                                int32_t concurrent_collections,
                                                                const std::string& server_version) {
  auto prelude = std::make_shared<Prelude>();
  prelude->Header.FormatVersion = std::string(archiveFormatVersion);
  prelude->Header.ServerVersion = server_version;
  prelude->Header.ToolVersion = options::VersionStr;
  prelude->Header.ConcurrentCollections = concurrent_collections;
  for (const intents::IntentPtr& intent : manager.Intents()) {
    CollectionMetadata entry{intent->DB, intent->C, "", 0};
    if (intent->MetadataFile) {
      // The pointer form of the cast gives null for another kind of file, which becomes an error;
      // the partly filled prelude is then dropped.
      auto* file = dynamic_cast<MetadataFile*>(intent->MetadataFile.get());
      if (!file) return std::unexpected(base::NewError("MetadataFile is not an archive.Metadata"));
      entry.Metadata = std::string(file->Text());
    }
    prelude->AddMetadata(std::move(entry));
  }
  return prelude;
}

}  // namespace common::archive
