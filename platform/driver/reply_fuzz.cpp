// The driver's reply handling against a scripted peer whose replies come from
// the fuzzer: counts, cursors (find, getMore, legacy queries), bulk inserts
// in batches, deletes, listings, buildInfo and plain commands. Nothing may
// crash, hang or read out of bounds whatever the server answers.
//
// Input: one byte of settings (bits 0-2: the wire version, from kWireVersions;
// bit 3: an unordered bulk), then replies, each a little-endian 16-bit
// length and that many bytes: the reply's body, sent with a header that
// answers the request (REPLY to a QUERY or GET_MORE, MSG to a MSG). A length
// with its top bit set carries a whole message, header included, sent as it
// is. Requests that get no reply (INSERT, KILL_CURSORS, a MSG saying more is
// to come) take none. The handshake of each connection gets a well-formed
// reply, so every input must get past the dial; when the replies run out the
// peer hangs up.
//
// The replay of the seed corpus then checks that the seeds reached every
// request the driver makes here with a reply the driver parses: a peer the
// driver cannot talk to would otherwise test the handshake only, and seeds
// whose replies no longer parse the driver's framing only, whatever the
// inputs say.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/bson/codec.h"
#include "platform/bson/raw.h"
#include "platform/driver/driver.h"
#include "platform/net/net.h"
#include "platform/wire/wire.h"

namespace {

constexpr std::array<int, 8> kWireVersions = {0, 1, 2, 3, 4, 5, 6, 6};

uint32_t LoadU32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

struct Script {
  int max_wire = 6;
  struct Reply {
    bool whole;  // the bytes are a whole message, else a body
    std::string bytes;
  };
  std::deque<Reply> replies;
};

// The peer: one listener for the whole run, a thread per connection.
class Peer {
 public:
  Peer() {
    listener_ = std::move(*platform::net::Listener::Listen("127.0.0.1", 0));
    std::thread([this] { AcceptLoop(); }).detach();
  }
  uint16_t Port() const { return listener_->Port(); }

  void Start(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // Waits until every connection of the input has ended.
  void Finish() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return active_ == 0; });
  }
  // What the driver has asked since the process started and had answered,
  // by RequestName: a request counts once the driver has been sent a reply
  // to it that it parses (ParsedAsReplyTo); one that takes no reply (an
  // INSERT, KILL_CURSORS, a MSG saying more is to come) once a later request
  // of its connection has. A request sent into a script that has no reply
  // for it, or only bytes the driver refuses, counts for nothing.
  std::set<std::string> Reached() {
    std::lock_guard lock(mu_);
    return reached_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) continue;
      {
        std::lock_guard lock(mu_);
        ++active_;
      }
      std::thread([this, c = std::shared_ptr<platform::net::Conn>(std::move(*conn))] {
        Serve(*c);
        base::IgnoreError(c->Close(), "the peer's side of a connection that is over");
        std::lock_guard lock(mu_);
        if (--active_ == 0) idle_.notify_all();
      }).detach();
    }
  }

  // The next request, header included; nothing once the driver hung up.
  static std::optional<std::string> ReadRequest(platform::net::Conn& c) {
    std::string bytes(16, '\0');
    if (base::ReadFull(c, std::span<char>(bytes.data(), 16)).err) return std::nullopt;
    uint32_t len = LoadU32(bytes.data());
    if (len < 16 || len > 64u << 20) return std::nullopt;
    bytes.resize(len);
    if (base::ReadFull(c, std::span<char>(bytes.data() + 16, len - 16)).err) return std::nullopt;
    return bytes;
  }

  static std::string Frame(int32_t response_to, int32_t op, std::string_view body) {
    std::string out;
    PutU32(out, static_cast<uint32_t>(16 + body.size()));
    PutU32(out, 7);
    PutU32(out, static_cast<uint32_t>(response_to));
    PutU32(out, static_cast<uint32_t>(op));
    out += body;
    return out;
  }

  void Serve(platform::net::Conn& c) {
    auto request = ReadRequest(c);
    if (!request) return;
    int max_wire;
    {
      std::lock_guard lock(mu_);
      max_wire = script_.max_wire;
    }
    bson::D hello{{"ismaster", true},
                  {"maxBsonObjectSize", 16777216},
                  {"maxMessageSizeBytes", 48000000},
                  {"maxWriteBatchSize", 2},
                  {"maxWireVersion", max_wire},
                  {"minWireVersion", 0},
                  {"ok", 1.0}};
    // REPLY: responseFlags, cursorID (8 bytes) and startingFrom, then
    // numberReturned and the one document.
    std::string body(16, '\0');
    PutU32(body, 1);
    body += *bson::Marshal(hello);
    if (c.Write(Frame(RequestId(*request), 1, body)).err) return;
    // The requests of this connection that take no reply and wait for one
    // that gets its reply through (see Reached).
    std::vector<std::string> unanswered;
    while ((request = ReadRequest(c))) {
      const int32_t id = RequestId(*request);
      const auto message = wire::Parse(*request);
      std::string name = message ? RequestName(*message) : "a request the wire parser refuses";
      if (message && !Answered(*message)) {
        unanswered.push_back(std::move(name));
        continue;
      }
      const int32_t op = static_cast<int32_t>(LoadU32(request->data() + 12));
      // A MSG reply whose flags say more is coming is followed by the next
      // one at once, as a server streaming replies would.
      for (bool more = true; more;) {
        Script::Reply reply;
        {
          std::lock_guard lock(mu_);
          if (script_.replies.empty()) return;
          reply = std::move(script_.replies.front());
          script_.replies.pop_front();
        }
        std::string bytes = std::move(reply.bytes);
        more = !reply.whole && op == 2013 && bytes.size() >= 4 && (LoadU32(bytes.data()) & 2) != 0;
        if (!reply.whole) bytes = Frame(id, op == 2013 ? 2013 : 1, bytes);
        if (c.Write(bytes).err) return;
        if (!ParsedAsReplyTo(bytes, id)) continue;
        std::lock_guard lock(mu_);
        reached_.insert(name);
        reached_.insert(unanswered.begin(), unanswered.end());
        unanswered.clear();
      }
    }
  }

  // Whether the driver reads `bytes` as a reply to the request `id`: a
  // message its wire parser takes, answering that request (the driver passes
  // over any other). Only then does the reply reach the driver's handling of
  // replies, which is what the inputs are there to try.
  static bool ParsedAsReplyTo(std::string_view bytes, int32_t id) {
    if (bytes.size() < 4 || LoadU32(bytes.data()) != bytes.size()) return false;
    const auto reply = wire::Parse(bytes);
    return reply && reply->header.response_to == id;
  }

  static int32_t RequestId(const std::string& request) { return static_cast<int32_t>(LoadU32(request.data() + 4)); }

  // Whether a server answers the request: not an INSERT or KILL_CURSORS, nor
  // a MSG that says more is to come.
  static bool Answered(const wire::Message& m) {
    if (const auto* msg = std::get_if<wire::Msg>(&m.body)) return (msg->flags & wire::kMsgMoreToCome) == 0;
    return !std::holds_alternative<wire::Insert>(m.body) && !std::holds_alternative<wire::KillCursors>(m.body);
  }

  // A command's name (over MSG, or QUERY on "<db>.$cmd"), else the name of
  // the operation.
  static std::string RequestName(const wire::Message& m) {
    std::string_view command;
    if (const auto* msg = std::get_if<wire::Msg>(&m.body)) {
      command = msg->body;
    } else if (const auto* q = std::get_if<wire::Query>(&m.body)) {
      if (!q->ns.ends_with(".$cmd")) return "QUERY";
      command = q->query;
    } else {
      return std::holds_alternative<wire::GetMore>(m.body)       ? "GET_MORE"
             : std::holds_alternative<wire::Insert>(m.body)      ? "INSERT"
             : std::holds_alternative<wire::KillCursors>(m.body) ? "KILL_CURSORS"
                                                                 : "a reply";
    }
    auto doc = bson::ParseRaw(command);
    if (!doc || doc->empty()) return "a command that is no document";
    return std::string(doc->begin()->key());
  }

  std::unique_ptr<platform::net::Listener> listener_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  Script script_;
  // The names of what the driver asked after the handshakes and had
  // answered, over the whole run (see Reached).
  std::set<std::string> reached_;
};

Peer& ThePeer() {
  static Peer* peer = new Peer();  // lives as long as the process
  return *peer;
}

void Drive(Peer& peer, bool unordered) {
  driver::DialInfo info;
  info.addrs = {"127.0.0.1:" + std::to_string(peer.Port())};
  info.direct = true;
  info.timeout = std::chrono::milliseconds(2000);
  auto dialed = driver::Dial(info);
  // The handshake is the peer's, never the fuzzer's: an input that cannot
  // get past it would test nothing beyond it.
  if (!dialed) {
    std::fprintf(stderr, "the scripted peer's handshake failed: %s\n", dialed.error().Text().c_str());
    std::abort();
  }
  driver::Session s = std::move(*dialed);
  // The driver passes over replies to other requests and waits for its own:
  // a script that never sends one ends the wait by this time-out, which
  // such inputs pay for each request (a local peer answers in microseconds).
  s.SetSocketTimeout(std::chrono::milliseconds(250));
  s.SetPrefetch(1.0);
  const char* refused = "fuzzing looks for crashes; the server may refuse anything";
  driver::Collection c = s.C("d", "c");
  base::IgnoreError(c.Count(bson::D{{"k", 1}}), refused);
  {
    driver::Cursor cursor = c.Find(bson::D{}).Iter();
    bson::D doc;
    for (int i = 0; i < 64 && cursor.Next(doc); ++i) {
    }
    base::IgnoreError(cursor.Err(), refused);
    base::IgnoreError(cursor.Close(), refused);
  }
  driver::Bulk bulk = c.NewBulk();
  if (unordered) bulk.Unordered();
  for (int i = 0; i < 5; ++i) bulk.Insert(*bson::Marshal(bson::D{{"_id", i}}));
  base::IgnoreError(bulk.Run(), refused);
  base::IgnoreError(c.RemoveAll(bson::D{{"k", 1}}), refused);
  base::IgnoreError(s.DatabaseNames(), refused);
  base::IgnoreError(s.CollectionNames("d"), refused);
  base::IgnoreError(s.GetBuildInfo(), refused);
  base::IgnoreError(s.Run("admin", bson::D{{"ping", 1}}), refused);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Script script;
  const auto settings = static_cast<uint8_t>(in[0]);
  script.max_wire = kWireVersions[settings & 7];
  in.remove_prefix(1);
  while (in.size() >= 2) {
    size_t len = static_cast<uint8_t>(in[0]) | static_cast<size_t>(static_cast<uint8_t>(in[1])) << 8;
    in.remove_prefix(2);
    const bool whole = (len & 0x8000) != 0;
    len = std::min(len & 0x7fff, in.size());
    script.replies.push_back({whole, std::string(in.substr(0, len))});
    in.remove_prefix(len);
  }
  Peer& peer = ThePeer();
  peer.Start(std::move(script));
  Drive(peer, (settings & 8) != 0);
  peer.Finish();
  return 0;
}

// The requests Drive makes on the servers of every wire version that the seeds
// must reach between them, each answered by a reply that the driver parses:
// modern commands, the legacy reads, and inserts before write commands with
// their getLastError. The seeds include a command answered by a REPLY that
// holds no document.
extern "C" int ZarvoFuzzReplayCheck() {
  static constexpr const char* kDriven[] = {
      "count",     "find", "getMore", "insert",   "delete", "listDatabases", "listCollections",
      "buildInfo", "ping", "QUERY",   "GET_MORE", "INSERT", "KILL_CURSORS",  "getLastError",
  };
  const std::set<std::string> reached = ThePeer().Reached();
  int missed = 0;
  for (const char* name : kDriven) {
    if (reached.contains(name)) continue;
    std::fprintf(stderr, "no input had the request %s answered by a reply the driver parses\n", name);
    ++missed;
  }
  return missed == 0 ? 0 : 1;
}
