// Message framing of the server's wire protocol, shared by the driver and the
// stand-in server.
//
// Decoding never copies a document: every document of a parsed message is a
// std::string_view into the caller's message buffer, which must outlive the
// parsed message. Encoding produces a Frame: owned framing bytes interleaved
// with borrowed document spans, so large batches go to a socket with one
// gather write and no per-document copy.
//
// Malformed or oversized input is an error, never undefined behaviour.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace wire {

enum class OpCode : int32_t {
  kReply = 1,
  kInsert = 2002,
  kQuery = 2004,
  kGetMore = 2005,
  kKillCursors = 2007,
  kMsg = 2013,
};

inline constexpr int32_t kHeaderSize = 16;
inline constexpr int32_t kDefaultMaxMessageSize = 48'000'000;

struct Header {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  OpCode op = OpCode::kMsg;
};

// Reply flag bits.
inline constexpr int32_t kReplyCursorNotFound = 1 << 0;
inline constexpr int32_t kReplyQueryFailure = 1 << 1;
// Query flag bits.
inline constexpr int32_t kQuerySecondaryOk = 1 << 2;
inline constexpr int32_t kQueryOplogReplay = 1 << 3;
inline constexpr int32_t kQueryNoCursorTimeout = 1 << 4;
// Insert flag bits.
inline constexpr int32_t kInsertContinueOnError = 1 << 0;
// Msg flag bits.
inline constexpr uint32_t kMsgChecksumPresent = 1u << 0;
inline constexpr uint32_t kMsgMoreToCome = 1u << 1;
inline constexpr uint32_t kMsgExhaustAllowed = 1u << 16;

struct Reply {
  int32_t flags = 0;
  int64_t cursor_id = 0;
  int32_t starting_from = 0;
  std::vector<std::string_view> documents;  // numberReturned is its size
};

struct Insert {
  int32_t flags = 0;
  std::string_view ns;  // "db.coll"
  std::vector<std::string_view> documents;
};

struct Query {
  int32_t flags = 0;
  std::string_view ns;
  int32_t skip = 0;
  int32_t to_return = 0;
  std::string_view query;
  std::string_view selector;  // empty: none
};

struct GetMore {
  std::string_view ns;
  int32_t to_return = 0;
  int64_t cursor_id = 0;
};

struct KillCursors {
  std::vector<int64_t> cursor_ids;
};

// A kind-1 section: a named run of documents.
struct Sequence {
  std::string_view identifier;
  std::vector<std::string_view> documents;
};

struct Msg {
  uint32_t flags = 0;     // kMsgChecksumPresent is set by the encoder when asked for
  std::string_view body;  // the one kind-0 document
  std::vector<Sequence> sequences;
};

using Body = std::variant<Reply, Insert, Query, GetMore, KillCursors, Msg>;

struct Message {
  Header header;
  Body body;
};

OpCode OpOf(const Body& body);

// Length of the BSON document at the front of bytes, checked for a sane
// length prefix and the trailing zero; the contents are not validated here.
std::expected<size_t, base::Error> DocumentLength(std::string_view bytes);

// Whether Encode can carry doc as one whole document: the check it makes of
// every document it sends. The error reads "cannot encode <what>: <reason>".
base::Error CheckDocument(std::string_view doc, std::string_view what);

// Parses one whole message (header included). The views of the result point
// into bytes. max_size bounds the declared length.
std::expected<Message, base::Error> Parse(std::string_view bytes, int32_t max_size = kDefaultMaxMessageSize);

// Reads exactly one message from r into a new buffer. A stream that ends
// before the first byte gives base::ErrEOF(); one cut inside the message gives
// base::ErrUnexpectedEOF(); a declared length below the header size or above
// max_size is an error, and nothing past the header is read then. A message
// that no memory can be found for is an error around base::ErrOutOfMemory()
// ("cannot take a message of N bytes: out of memory"), read no further: the
// stream is then inside that message.
std::expected<std::string, base::Error> ReadMessage(base::Reader& r, int32_t max_size = kDefaultMaxMessageSize);
// The same into buf, whose capacity is reused from message to message.
base::Error ReadMessageInto(base::Reader& r, std::string& buf, int32_t max_size = kDefaultMaxMessageSize);

// An encoded message: its pieces in order, some owned, some borrowed.
class Frame {
 public:
  // The pieces to write, in order. Valid while the Frame and every borrowed
  // span live.
  const std::vector<std::string_view>& Pieces() const { return views_; }
  size_t size() const { return size_; }
  // One contiguous copy (tests, small messages).
  std::string Flatten() const;

 private:
  friend class FrameBuilder;
  std::unique_ptr<std::string> owned_;  // stable address: views_ point into it
  std::vector<std::string_view> views_;
  size_t size_ = 0;
};

struct EncodeOptions {
  int32_t max_size = kDefaultMaxMessageSize;
  bool checksum = false;  // MSG only: append the CRC-32C and set the flag bit
};

// Encodes body as a message. Documents are borrowed: they must outlive the
// Frame. A message longer than max_size is an error.
std::expected<Frame, base::Error> Encode(int32_t request_id, int32_t response_to, const Body& body,
                                         const EncodeOptions& opts = {});

// CRC-32C (Castagnoli), as MSG checksums use it. Extend a running value by
// passing the previous result as crc.
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);

}  // namespace wire
