// libFuzzer target: whole client byte streams through the connection handler
// (message framing, every message kind, commands), and query filters against
// documents through the matcher. Nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/io.h"
#include "testserver/bsonio.h"
#include "testserver/listener.h"
#include "testserver/matcher.h"
#include "testserver/server.h"

namespace {

void FuzzMatcher(std::string_view data) {
  // Two documents back to back: a filter and a document to match it against.
  if (data.size() < 4) return;
  auto len = static_cast<size_t>(static_cast<uint32_t>(testserver::ReadI32(data.data())));
  if (len > data.size()) return;
  auto filter = testserver::Decode(data.substr(0, len));
  auto doc = testserver::Decode(data.substr(len));
  if (!filter || !doc) return;
  auto m = testserver::Matcher::Parse(*filter);
  if (m) (void)m->Matches(*doc);
  auto sort = testserver::ParseSort(*filter);
  if (sort) (void)testserver::CompareForSort(*sort, *doc, *doc);
}

void FuzzConnection(std::string_view data) {
  testserver::Options opts;
  if (data.empty()) return;
  opts.wire_version = static_cast<uint8_t>(data[0]) % 9;
  testserver::Server server(opts);
  base::StringReader in{std::string(data.substr(1))};
  testserver::Listener::Serve(server, in, [](const std::vector<std::string_view>&) { return true; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  if (data.empty()) return 0;
  if (data[0] & 0x80) {
    FuzzMatcher(data.substr(1));
  } else {
    FuzzConnection(data.substr(1));
  }
  return 0;
}
