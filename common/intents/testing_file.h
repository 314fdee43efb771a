// A do-nothing intents file for tests that only need a file to be present.
#pragma once

#include "common/intents/intent.h"

namespace common::intents {

class NullFile : public file {
 public:
  base::Error Open() override { return {}; }
  base::Error Close() override { return {}; }
  int64_t Pos() override { return 0; }
  base::IoResult Read(std::span<char>) override { return {0, base::ErrEOF()}; }
  base::IoResult Write(std::string_view data) override { return {data.size(), {}}; }
};

}  // namespace common::intents
