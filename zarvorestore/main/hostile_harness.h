// The fixture of the end-to-end tests that run the built zarvorestore under
// damaged input, faults and interrupts: a run that hangs is killed and
// reported instead of holding the test up.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/bson/codec.h"
#include "zarvorestore/main/e2e_harness.h"

namespace zarvorestore::testing {

// The raw documents of Docs(n, first).
inline std::vector<std::string> RawDocs(int n, int first = 0) {
  std::vector<std::string> out;
  for (const auto& d : Docs(n, first)) out.push_back(*bson::Marshal(d));
  return out;
}

// Six bytes that frame as a document but do not end with a zero byte.
inline const std::string kUnterminated("\x06\x00\x00\x00\x0a\x01", 6);

class Hostile : public EndToEnd {
 protected:
  // Runs the tool like RunTool, but a run that has not ended after a minute
  // is killed and reported as kHung.
  static constexpr int kHung = -100;
  int RunGuarded(std::vector<std::string> args, const std::string& input = "") {
    return RunGuardedCommand(WithServer(std::move(args)), input);
  }
  // RunGuarded against the server on `port` of this machine instead of the
  // stand-in (a scripted peer that answers what the stand-in never would).
  int RunGuardedOn(uint16_t port, std::vector<std::string> args) {
    args.insert(args.begin(), {"--host", "127.0.0.1", "--port", std::to_string(port)});
    return RunGuardedCommand(std::move(args), "");
  }
  // The integer _id values of a collection's documents.
  std::set<int> Ids(const std::string& db, const std::string& c) {
    std::set<int> ids;
    driver::Cursor cursor = session_->C(db, c).Find().Iter();
    bson::D doc;
    while (cursor.Next(doc)) {
      const bson::Value* id = bson::Lookup(doc, "_id");
      const int32_t* n = id ? id->Get<int32_t>() : nullptr;
      EXPECT_NE(n, nullptr) << db << "." << c;
      if (n) ids.insert(*n);
    }
    EXPECT_FALSE(cursor.Close()) << db << "." << c;
    return ids;
  }

 private:
  int RunGuardedCommand(std::vector<std::string> command, const std::string& input) {
    Tool tool(command, dir_.Path());
    tool.Write(input);
    tool.CloseInput();
    bool ended = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tool.Running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ended = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) tool.Signal(SIGKILL);
    int status = tool.Wait();
    log_ = tool.Log();
    return ended ? status : kHung;
  }
};

}  // namespace zarvorestore::testing
