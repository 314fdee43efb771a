// The oplog replay over any oplog file and any --oplogLimit text: the limit
// is read or refused, the entries are replayed (to an in-memory server that
// accepts every applyOps) or the file refused, and no entry at or above the
// limit is ever applied.
//
// Input: the limit text, a newline, then the oplog file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "common/intents/intent.h"
#include "common/log/log.h"
#include "zarvorestore/oplog_replay.h"
#include "zarvorestore/testing_commands.h"

namespace {

class MemoryFile : public common::intents::file {
 public:
  explicit MemoryFile(std::string data) : in_(std::move(data)) {}
  base::Error Open() override { return {}; }
  base::Error Close() override { return {}; }
  int64_t Pos() override { return 0; }
  base::IoResult Write(std::string_view) override { return {0, base::NewError("read only")}; }
  base::IoResult Read(std::span<char> buf) override { return in_.Read(buf); }

 private:
  base::StringReader in_;
};

class NullWriter : public base::Writer {
 public:
  base::IoResult Write(std::string_view data) override { return {data.size(), {}}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NullWriter quiet;
  common::log::Global().SetWriter(&quiet);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto limit = zarvorestore::ParseTimestampFlag(in.substr(0, nl));
  if (!limit) return 0;

  auto server = std::make_shared<zarvorestore::testing::CommandServer>();
  bool beyond = false;
  server->handler = [&](zarvorestore::testing::CommandServer&, const std::string&,
                        const bson::D& cmd) -> std::optional<std::expected<bson::D, base::Error>> {
    if (cmd.empty() || cmd[0].key != "applyOps") return std::nullopt;
    if (const auto* entries = cmd[0].value.Get<bson::A>()) {
      for (const auto& e : *entries) {
        const auto* entry = e.Get<bson::D>();
        const bson::Value* ts = entry ? bson::Lookup(*entry, "ts") : nullptr;
        const auto* t = ts ? ts->Get<bson::Timestamp>() : nullptr;
        if (!t || !zarvorestore::TimestampBeforeLimit(*t, *limit)) beyond = true;
      }
    }
    return bson::D{{"ok", 1.0}};
  };
  auto intent = std::make_shared<common::intents::Intent>();
  intent->C = "oplog";
  intent->BSONFile = std::make_shared<MemoryFile>(std::string(in.substr(nl + 1)));
  intent->Location = "oplog.bson";
  base::IgnoreError(zarvorestore::RestoreOplog(*server, intent, *limit),
                    "fuzzing looks for crashes; refusals are fine");
  if (beyond) std::abort();
  return 0;
}
