#include "platform/net/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform::net {
namespace {

using std::chrono::milliseconds;

TEST(SplitHostPort, AddsTheDefaultPortAndReadsEveryForm) {
  struct Case {
    std::string addr;
    std::string host;
    uint16_t port;
  };
  Case cases[] = {
      {"localhost", "localhost", 27017},
      {"h:1", "h", 1},
      {"h:", "h", 27017},
      {"[::1]:5", "::1", 5},
      {"[::1]", "::1", 27017},
      {"::1", "::1", 27017},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.addr, 27017);
    ASSERT_TRUE(hp) << c.addr;
    EXPECT_EQ(hp->host, c.host) << c.addr;
    EXPECT_EQ(hp->port, c.port) << c.addr;
  }
  for (std::string bad : {"h:x", "h:65536", "h:-1", "[::1", "[::1]x"}) EXPECT_FALSE(SplitHostPort(bad, 1)) << bad;
}

TEST(Conn, CarriesBytesBothWaysAndSeesTheEnd) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_NE((*l)->Port(), 0);
  std::string big(3 << 20, 'q');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  std::thread server([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().Text();
    std::string got(big.size() + 6, '\0');
    ASSERT_FALSE(base::ReadFull(**c, got).err);
    ASSERT_FALSE((*c)->Write(got).err);
    ASSERT_FALSE((*c)->Close());
  });
  auto c = Conn::Dial("127.0.0.1", (*l)->Port(), milliseconds(2000));
  ASSERT_TRUE(c) << c.error().Text();
  std::string_view pieces[] = {"ab", "", std::string_view(big), "cdef"};
  ASSERT_FALSE((*c)->WriteAll(pieces));
  std::string echo(big.size() + 6, '\0');
  ASSERT_FALSE(base::ReadFull(**c, echo).err);
  EXPECT_EQ(echo, "ab" + big + "cdef");
  char one;
  auto r = (*c)->Read(std::span<char>(&one, 1));
  EXPECT_TRUE(r.err.SameAs(base::ErrEOF())) << r.err.Text();
  server.join();
}

// A peer that writes more than the socket buffers hold before it reads: a
// plain write of more than they hold would wait for it forever, while the
// reading write takes its bytes in and finishes. The inbox bound stops the
// reading where asked.
TEST(Conn, WriteAllReadingTakesInWhatThePeerSendsMeanwhile) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Text();
  std::string answer(24 << 20, 'a');
  std::string request(24 << 20, 'r');
  for (size_t i = 0; i < answer.size(); i += 4093) answer[i] = static_cast<char>(i);
  for (size_t i = 0; i < request.size(); i += 4091) request[i] = static_cast<char>(i >> 3);
  std::string received;
  std::thread server([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_FALSE((*c)->Write(answer).err);
    received.assign(request.size(), '\0');
    ASSERT_FALSE(base::ReadFull(**c, received).err);
    ASSERT_FALSE((*c)->Close());
  });
  auto c = Conn::Dial("127.0.0.1", (*l)->Port(), milliseconds(2000));
  ASSERT_TRUE(c) << c.error().Text();
  // A stuck write fails here instead of hanging.
  ASSERT_FALSE((*c)->SetTimeout(milliseconds(30000)));
  std::string inbox = "kept";
  std::string_view pieces[] = {std::string_view(request).substr(0, 100), std::string_view(request).substr(100)};
  ASSERT_FALSE((*c)->WriteAllReading(pieces, inbox, 4 + answer.size()));
  // Whatever had not arrived by the end of the write is still to be read.
  std::string rest(4 + answer.size() - inbox.size(), '\0');
  ASSERT_FALSE(base::ReadFull(**c, rest).err);
  EXPECT_TRUE(inbox + rest == "kept" + answer);
  server.join();
  EXPECT_TRUE(received == request);
}

TEST(Conn, RefusedDialEndsInConnectionRefused) {
  uint16_t port;
  {
    auto l = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->Port();
  }
  for (auto timeout : {milliseconds(0), milliseconds(1000)}) {
    auto c = Conn::Dial("127.0.0.1", port, timeout);
    ASSERT_FALSE(c);
    const std::string& text = c.error().Text();
    EXPECT_TRUE(text.ends_with("Connection refused")) << text;
  }
}

TEST(Conn, ReadTimesOut) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto c = Conn::Dial("127.0.0.1", (*l)->Port(), milliseconds(1000));
  ASSERT_TRUE(c);
  auto peer = (*l)->Accept();
  ASSERT_TRUE(peer);
  ASSERT_FALSE((*c)->SetTimeout(milliseconds(20)));
  char b;
  auto r = (*c)->Read(std::span<char>(&b, 1));
  EXPECT_TRUE(r.err.SameAs(ErrTimeout())) << r.err.Text();
}

TEST(Conn, ShutdownWakesABlockedReader) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto c = Conn::Dial("127.0.0.1", (*l)->Port(), milliseconds(1000));
  ASSERT_TRUE(c);
  auto peer = (*l)->Accept();
  ASSERT_TRUE(peer);
  // Both ends: the dialled connection and the accepted one, each with a
  // reader waiting on a peer that stays silent and open.
  for (Conn* conn : {c->get(), peer->get()}) {
    std::atomic<bool> started{false};
    base::IoResult r;
    std::thread reader([&] {
      started = true;
      char b;
      r = conn->Read(std::span<char>(&b, 1));
    });
    while (!started) std::this_thread::yield();
    // Long enough for the reader to be waiting in the system, not about to.
    std::this_thread::sleep_for(milliseconds(200));
    conn->Shutdown();
    reader.join();
    EXPECT_TRUE(base::Is(r.err, base::ErrEOF())) << r.err.Text();
    // A read after the shutdown ends at once too.
    char b;
    EXPECT_TRUE(conn->Read(std::span<char>(&b, 1)).err);
  }
}

TEST(Listener, CloseWakesABlockedAccept) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::thread acceptor([&] {
    auto c = (*l)->Accept();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().SameAs(ErrListenerClosed()));
  });
  std::this_thread::sleep_for(milliseconds(20));
  (*l)->Close();
  acceptor.join();
  EXPECT_FALSE((*l)->Accept());
}

}  // namespace
}  // namespace platform::net
