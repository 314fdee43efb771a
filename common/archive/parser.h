// Reading the archive stream item by item: a document of 5 bytes to 16 MiB,
// or the four-byte terminator FF FF FF FF. A block is one header document,
// any number of body documents and a terminator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace common::archive {

// The largest item, and the size of every reusable buffer of the archive code.
constexpr int32_t kMaxItemSize = 16 * 1024 * 1024;
constexpr int32_t terminator = -1;
constexpr std::string_view terminatorBytes{"\xFF\xFF\xFF\xFF", 4};

// The facts behind a "corruption found in archive; ..." error.
struct ParserError : base::ErrorDetail {
  std::string Msg;
  base::Error Err;  // may be empty
};

// "corruption found in archive; <msg>", with " ( <cause> )" behind it when
// there is a cause, which stays reachable as the error's cause.
base::Error NewParserError(std::string msg, base::Error err = {});

// Fed block by block. The bytes handed over live in the parser's buffer and
// are valid only during the call.
class ParserConsumer {
 public:
  virtual ~ParserConsumer() = default;
  virtual base::Error HeaderBSON(std::string_view doc) = 0;
  virtual base::Error BodyBSON(std::string_view doc) = 0;
  virtual base::Error End() = 0;
};

// Reads exactly the bytes of each item and nothing beyond, so a second parser
// can go on where the first one stopped on the same stream.
class Parser {
 public:
  explicit Parser(base::Reader& in) : in_(in) {}

  // Reads one block and feeds it to the consumer. At a clean end of the
  // stream (between blocks) the consumer's End decides: base::ErrEOF() itself
  // when it agrees, a parser error when it fails.
  base::Error ReadBlock(ParserConsumer& consumer);

  // ReadBlock until the stream ends; the clean end is success.
  base::Error ReadAllBlocks(ParserConsumer& consumer);

 private:
  struct Item {
    bool terminator = false;
    base::Error err;
  };
  Item ReadBSONOrTerminator();
  std::string_view Document() const { return {buf_.data(), static_cast<size_t>(length_)}; }

  base::Reader& in_;
  // Holds the item just read; grows up to kMaxItemSize and is reused.
  std::vector<char> buf_;
  int32_t length_ = 0;
};

}  // namespace common::archive
