// End-to-end tests of a restore's first failure: the built zarvorestore
// against the stand-in server, which holds one command of the run (a hook
// that blocks it) while another of its commands fails. The run must end with
// the failed collection's "Failed:" line and status 1 while the server still
// holds the command, whatever part of the run sent it, and whether or not
// --stopOnError is given when the failure is a batch that never ran.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/archive/test_archive_writer.h"
#include "zarvorestore/main/hostile_harness.h"

namespace zarvorestore {
namespace {

using common::archive::testing::ArchiveWriter;
using testing::BSONBytes;
using testing::Docs;
using testing::Hostile;
using testing::RawDocs;
using testing::Tool;
using testing::WaitUntil;

// The dump: bulk.c00 (a few documents and an index), bulk.c01 (a few more) and
// bulk.c02, large enough, in batches of ten documents, to be still under way
// long after the others have started.
constexpr int kSmall = 10;
constexpr int kLarge = 20000;
constexpr int kBlockDocs = 500;
constexpr int kBatch = 10;  // documents per insert
const char* const kIndexes = R"({"indexes":[{"v":2,"key":{"x":1},"name":"x_1"}]})";

// bulk.c01 is the larger of the small ones: restore routines take it first.
int DocsOf(const std::string& c) { return c == "c02" ? kLarge : c == "c01" ? 2 * kSmall : kSmall; }

// An archive of the three collections, their blocks in the given order.
std::string Archive(const std::vector<std::string>& order) {
  ArchiveWriter w;
  w.Entry("bulk", "c00", kIndexes).Entry("bulk", "c01").Entry("bulk", "c02").WritePrelude();
  for (const std::string& c : order) {
    for (int first = 0; first < DocsOf(c); first += kBlockDocs) {
      w.Data("bulk", c, RawDocs(std::min(kBlockDocs, DocsOf(c) - first), first));
    }
    w.End("bulk", c);
  }
  return w.out;
}

// A command of one namespace, as the stand-in's hooks name it.
struct Command {
  std::string name;
  std::string ns;
  bool operator==(const Command&) const = default;
};

TEST_F(Hostile, TheFirstFailureEndsTheRunWhileTheServerHoldsAnotherCommand) {
  struct Case {
    std::string name;
    std::vector<std::string> order;  // the archive's collections in stream order; empty: the dump folder
    std::vector<std::string> args;
    Command hold;
    // Fails a run of this command that comes once the server holds `hold`: an
    // insert of the large collection half way through it (set before the run,
    // so that a busy machine cannot let the collection end first), any other
    // command the next time. With no name, once the small collections are
    // done, the connection that sends the next operation is closed instead.
    Command fail;
    std::string failed;  // the collection the "Failed:" line names
    bool c01Exists = false;
    // The server asks for a login, and `fail` refuses the second one: the
    // tool's first connection goes to the run, the next is made for another
    // worker while `hold` keeps the first.
    bool login = false;
  };
  const Command insertC01{"insert", "bulk.c01"}, insertC02{"insert", "bulk.c02"};
  const Command closed{"", ""};
  const Command login{"saslStart", ""};
  const std::vector<std::string> stopOnError = {"--stopOnError", "-j", "4"};
  const std::vector<std::string> twoWorkers = {
      "--numInsertionWorkersPerCollection", "2", "-d", "bulk", "-c", "c02", "dump/bulk/c02.bson"};
  std::vector<std::string> oneCollection = {"--stopOnError"};
  oneCollection.insert(oneCollection.end(), twoWorkers.begin(), twoWorkers.end());
  const std::vector<Case> cases = {
      {"another collection's insert", {}, stopOnError, insertC01, insertC02, "bulk.c02"},
      {"another collection's insert, archive", {"c00", "c01", "c02"}, stopOnError, insertC01, insertC02, "bulk.c02"},
      // Metadata commands go out on sessions of their own.
      {"a create", {}, stopOnError, {"create", "bulk.c01"}, insertC02, "bulk.c02"},
      {"a drop", {}, {"--drop", "--stopOnError", "-j", "4"}, {"drop", "bulk.c01"}, insertC02, "bulk.c02", true},
      {"an index build", {}, stopOnError, {"createIndexes", "bulk.c00"}, insertC02, "bulk.c02"},
      {"an index build, archive",
       {"c00", "c02", "c01"},
       stopOnError,
       {"createIndexes", "bulk.c00"},
       insertC02,
       "bulk.c02"},
      // Without --stopOnError a failed create fails its collection too.
      {"a failed create", {}, {"-j", "2"}, insertC01, {"create", "bulk.c00"}, "bulk.c00"},
      {"a failed create, archive", {"c01", "c02", "c00"}, {"-j", "2"}, insertC01, {"create", "bulk.c00"}, "bulk.c00"},
      // One worker waits on the server while the other's insert fails.
      {"another worker's insert", {}, oneCollection, insertC02, insertC02, "bulk.c02"},
      {"another worker's insert, archive", {"c00", "c01", "c02"}, oneCollection, insertC02, insertC02, "bulk.c02"},
      // A lost connection stops a collection without --stopOnError.
      {"a closed connection", {}, {"-j", "4"}, insertC01, closed, "bulk.c02"},
      {"a closed connection, archive", {"c00", "c01", "c02"}, {"-j", "4"}, insertC01, closed, "bulk.c02"},
      // A batch that never ran stops a collection without --stopOnError: an
      // insert refused as a whole, a connection that could not be made.
      {"an insert refused as a whole", {}, {"-j", "4"}, insertC01, insertC02, "bulk.c02"},
      {"an insert refused as a whole, archive", {"c00", "c01", "c02"}, {"-j", "4"}, insertC01, insertC02, "bulk.c02"},
      {"a worker's failed login", {}, twoWorkers, insertC02, login, "bulk.c02", false, true},
      {"a worker's failed login, archive",
       {"c00", "c01", "c02"},
       twoWorkers,
       insertC02,
       login,
       "bulk.c02",
       false,
       true},
  };
  for (std::string c : {"c00", "c01", "c02"}) {
    dir_.Write("dump/bulk/" + c + ".bson", BSONBytes(Docs(DocsOf(c))));
  }
  dir_.Write("dump/bulk/c00.metadata.json", kIndexes);

  auto run = [&](const bson::D& cmd) {
    auto reply = session_->Run("admin", cmd);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? *reply : bson::D{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server: a command held for the last row may still land once
    // released.
    session_.reset();
    server_.reset();
    std::vector<std::string> args = {"--batchSize", std::to_string(kBatch)};
    if (c.login) {
      StartServer({"--enable-test-commands", "--auth", "--user", "admin/root:pw"});
      session_.reset();
      auto admin = driver::Dial({.addrs = {server_->Address()},
                                 .timeout = std::chrono::seconds(5),
                                 .direct = true,
                                 .username = "root",
                                 .password = "pw"});
      ASSERT_TRUE(admin) << admin.error().Text();
      session_.emplace(std::move(*admin));
      args.insert(args.end(), {"-u", "root", "-p", "pw", "--authenticationDatabase", "admin"});
    } else {
      StartServer({"--enable-test-commands"});
    }
    if (c.c01Exists) Insert("bulk", "c01", Docs(3, 100000));

    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.order.empty()) {
      dir_.Write("bulk.archive", Archive(c.order));
      args.push_back("--archive=bulk.archive");
    }

    if (c.login) {
      run({{"setTestFault", "hook"},
           {"command", c.fail.name},
           {"after", 1},
           {"errmsg", "Authentication failed."},
           {"code", 18}});
    } else if (!c.fail.name.empty()) {
      const int after = c.fail == insertC02 ? DocsOf("c02") / kBatch / 2 : 0;
      run({{"setTestFault", "hook"},
           {"command", c.fail.name},
           {"ns", c.fail.ns},
           {"after", after},
           {"errmsg", "boom"},
           {"code", 8000}});
    }
    run({{"setTestFault", "hook"}, {"command", c.hold.name}, {"ns", c.hold.ns}, {"block", true}});
    Tool tool(WithServer(args), dir_.Path());
    // Until the command is held (and, with a hook, the other has failed).
    run({{"getTestHooks", 1}, {"waitMS", 30000}});
    if (c.fail.name.empty()) {
      // The other collections have nothing left to send: the next operation
      // is the large collection's.
      ASSERT_TRUE(WaitUntil([&] { return tool.Logged("finished restoring bulk.c00"); })) << tool.Log();
      run({{"setTestFault", "closeConnection"}, {"after", 0}});
    }

    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !ended && std::chrono::steady_clock::now() < end;) {
      ended = !tool.Running();
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asked before the release: the server was still holding the command.
    bson::D hooks = run({{"getTestHooks", 1}});
    run({{"setTestFault", "clear"}});
    if (!ended) tool.Signal(SIGKILL);
    int status = tool.Wait();
    if (!ended) {
      ADD_FAILURE() << "the restore waited for the held command\n" << tool.Log();
      continue;
    }
    const bson::Value* blocked = bson::Lookup(hooks, "blocked");
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(*blocked, bson::Value(int64_t{1})) << "the held command was not held to the end";
    EXPECT_EQ(status, 1) << tool.Log();
    EXPECT_TRUE(tool.Logged("Failed: " + c.failed + ": ")) << tool.Log();
  }
}

}  // namespace
}  // namespace zarvorestore
