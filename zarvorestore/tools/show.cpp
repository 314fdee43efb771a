// zarvorestore_show: prints what a server holds: each database, its
// collections with their document counts, and one document of each.
//
//   zarvorestore_show --host HOST --port N
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "platform/driver/driver.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port = "27017";
  // Options come in pairs of name and value: a trailing name without its value ends the loop, and
  // an unknown name is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--host") host = argv[i + 1];
    else if (a == "--port") port = argv[i + 1];
  }
  driver::DialInfo info;
  info.addrs = {host + ":" + port};
  info.timeout = std::chrono::seconds(5);
  info.direct = true;
  auto session = driver::Dial(info);
  if (!session) {
    std::fprintf(stderr, "zarvorestore_show: %s\n", session.error().Text().c_str());
    return 1;
  }
  auto dbs = session->DatabaseNames();
  if (!dbs) {
    std::fprintf(stderr, "zarvorestore_show: %s\n", dbs.error().Text().c_str());
    return 1;
  }
  for (const auto& db : *dbs) {
    auto names = session->CollectionNames(db);
    // A database that cannot be listed is left out, and the rest are still shown.
    if (!names) continue;
    std::printf("%s\n", db.c_str());
    for (const auto& c : *names) {
      auto count = session->C(db, c).Count();
      // A count of -1 stands for one that failed.
      std::printf("  %-24s %lld documents\n", c.c_str(), count ? static_cast<long long>(*count) : -1LL);
      auto first = session->C(db, c).Find().One();
      if (first) {
        std::string text = base::Sprintf("%v", bson::Value(*first));
        // A longer text is cut to 157 bytes plus three dots, 160 in all.
        if (text.size() > 160) text = text.substr(0, 157) + "...";
        std::printf("    e.g. %s\n", text.c_str());
      }
    }
  }
  return 0;
}
