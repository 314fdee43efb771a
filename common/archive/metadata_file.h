// The in-memory metadata file of an archive dump: the metadata writer writes
// a collection's metadata text into it, and the prelude takes the text from
// it, since an archive keeps metadata in its prelude instead of in files.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/intents/intent.h"

namespace common::archive {

// Written and read by one thread at a time (the dump's main thread).
class MetadataFile : public intents::file {
 public:
  explicit MetadataFile(const intents::IntentPtr& intent) : Intent(intent) {}

  base::Error Open() override { return {}; }
  base::Error Close() override { return {}; }
  // Appends; never fails.
  base::IoResult Write(std::string_view data) override;
  // Reads what has not been read yet; the end of the stream once it is used up.
  base::IoResult Read(std::span<char> buf) override;
  int64_t Pos() override { return pos_.load(); }

  // The text the buffer holds (what has not been read).
  std::string_view Text() const { return std::string_view(buf_).substr(read_); }

  std::weak_ptr<intents::Intent> Intent;  // the intent owns this file

 private:
  std::string buf_;
  size_t read_ = 0;
  std::atomic<int64_t> pos_{0};
};

}  // namespace common::archive
