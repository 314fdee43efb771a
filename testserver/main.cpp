// testserver: the stand-in database server for the tools' tests, benchmarks
// and demo. Prints the port it listens on as its first line of standard
// output and serves until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>

#include "platform/stdstreams/stdstreams.h"
#include "testserver/listener.h"
#include "testserver/server.h"

namespace {

const char kUsage[] =
    "usage: testserver [options]\n"
    "  --host HOST               address to listen on (default 127.0.0.1)\n"
    "  --port N                  port to listen on; 0 picks a free one (default 27017)\n"
    "  --replSet NAME            act as a member of the replica set NAME, with an oplog\n"
    "  --router                  act as a sharding router\n"
    "  --not-master              answer ismaster false (a secondary with --replSet) and refuse writes\n"
    "  --wire-version N          emulate a server whose newest wire version is N (default 6)\n"
    "  --oplog-time SECONDS      oplog timestamps start at SECONDS (1 to 4294967295) and run on with the clock\n"
    "  --no-auth-schema-version  getParameter knows no authSchemaVersion\n"
    "  --no-repair-iterator      the storage engine has no repair iterator\n"
    "  --auth                    require authentication\n"
    "  --user [DB/]NAME:PASSWORD create a user (database admin unless given); repeatable\n"
    "  --enable-test-commands    allow the fault-injection and command-log commands\n"
    "  --load-sample N           load the sample data set with N documents per collection\n"
    "  --sink                    count inserted documents without keeping them\n";

// Callers rely on this not returning: none of them handles the bad value afterwards. Bad options
// exit with 2, while a failure to listen makes main return 1.
[[noreturn]] void Usage(const std::string& error) {
  if (!error.empty()) std::fprintf(stderr, "testserver: %s\n", error.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// The whole text must be a number: an empty string is refused, and "12x" leaves end at the x. A
// value too large for long long is clamped by strtoll, so the range checks on port, wire version
// and oplog time still refuse it.
long long ParseInt(const std::string& flag, const char* text) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (!*text || *end) Usage("bad number for " + flag + ": " + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the listening socket can take the number of a closed standard
  // output and receive the port line.
  platform::stdstreams::HoldClosedStreams();
  testserver::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i onto the value, so the loop does not read it again as an option. The next argument
    // is taken as it is, even if it begins with dashes.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--host") {
      opts.host = value();
    } else if (a == "--port") {
      long long p = ParseInt(a, value());
      // Checked before the cast to 16 bits, where 65536 would wrap to 0 and quietly ask for a free
      // port.
      if (p < 0 || p > 65535) Usage("port out of range");
      opts.port = static_cast<uint16_t>(p);
    } else if (a == "--replSet") {
      opts.repl_set = value();
    } else if (a == "--router") {
      opts.router = true;
    } else if (a == "--not-master") {
      opts.not_master = true;
    } else if (a == "--wire-version") {
      long long w = ParseInt(a, value());
      if (w < 0 || w > 8) Usage("wire version must be 0 to 8");
      opts.wire_version = static_cast<int>(w);
    } else if (a == "--oplog-time") {
      long long t = ParseInt(a, value());
      // The upper bound is the largest unsigned 32-bit number, the width of the seconds in a BSON
      // timestamp.
      if (t < 1 || t > 4294967295LL) Usage("--oplog-time must be 1 to 4294967295");
      opts.oplog_time = t;
    } else if (a == "--no-auth-schema-version") {
      opts.no_auth_schema_version = true;
    } else if (a == "--no-repair-iterator") {
      opts.no_repair_iterator = true;
    } else if (a == "--auth") {
      opts.auth = true;
    } else if (a == "--user") {
      std::string spec = value();
      testserver::User u;
      size_t slash = spec.find('/');
      size_t colon = spec.find(':', slash == std::string::npos ? 0 : slash);
      if (colon == std::string::npos) Usage("--user needs NAME:PASSWORD");
      if (slash != std::string::npos && slash < colon) {
        u.db = spec.substr(0, slash);
        u.name = spec.substr(slash + 1, colon - slash - 1);
      } else {
        u.name = spec.substr(0, colon);
      }
      // The password is all that follows the chosen colon and may hold colons itself: app/bob:x:y
      // gives database app, name bob and password x:y.
      u.password = spec.substr(colon + 1);
      // An empty password passes, but /bob:pw is refused because its database is empty.
      if (u.name.empty() || u.db.empty()) Usage("--user needs NAME:PASSWORD");
      opts.users.push_back(u);
    } else if (a == "--enable-test-commands") {
      opts.test_commands = true;
    } else if (a == "--load-sample") {
      opts.sample_size = ParseInt(a, value());
      if (opts.sample_size < 0) Usage("--load-sample needs a positive count");
    } else if (a == "--sink") {
      opts.sink = true;
    } else if (a == "--help" || a == "-h") {
      // Acts as soon as it is reached, so a bad option before it still ends in an error.
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      Usage("unknown option " + a);
    }
  }
  // Waits until the loop is done because the two options may come in either order.
  if (opts.router && !opts.repl_set.empty()) Usage("--router and --replSet exclude each other");

  // Declared before the listener, which keeps a reference to it, and so destroyed after it.
  testserver::Server server(opts);
  auto listener = testserver::Listener::Start(server, opts.host, opts.port);
  if (!listener) {
    std::fprintf(stderr, "testserver: %s\n", listener.error().Text().c_str());
    return 1;
  }
  // Asks the listener for the port rather than opts, because with port 0 the number is known only
  // once the socket is open.
  std::printf("%u\n", static_cast<unsigned>((*listener)->Port()));
  // Output to a pipe is buffered and main never gets to a normal exit, so without the flush a
  // parent process would wait for the port in vain.
  std::fflush(stdout);
  // Serve until killed: the accept and connection threads do the work.
  std::promise<void> never;
  // Nothing sets the promise. Returning from main instead would end the process along with its
  // serving threads.
  never.get_future().wait();
}
