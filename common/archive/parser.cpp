/*
 * Splits the archive stream into blocks and hands their documents to a ParserConsumer, looking
 * only at the length field and last byte of a document. ReadAllBlocks loops over ReadBlock, which
 * pulls items through ReadBSONOrTerminator; that leaves the current item in buf_ and length_, from
 * which Document() builds the view for the consumer. A bare EOF travels up unwrapped as the end
 * signal, while other failures come back as parser errors.
 */
#include "common/archive/parser.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace common::archive {

base::Error NewParserError(std::string msg, base::Error err) {
  std::string text = "corruption found in archive; " + msg;
  if (err) text = base::Sprintf("%v ( %v )", text, err);
  auto detail = std::make_shared<ParserError>();
  detail->Msg = std::move(msg);
  detail->Err = err;
  return base::Error::New(std::move(text), err, std::move(detail));
}

Parser::Item Parser::ReadBSONOrTerminator() {
  length_ = 0;
  if (buf_.size() < 4) buf_.resize(4);
  base::IoResult r = base::ReadFull(in_, std::span<char>(buf_.data(), 4));
  if (r.err) {
    // EOF means not a single byte was read; a stream cut after one to three bytes gives a
    // different error and is wrapped below.
    if (r.err.SameAs(base::ErrEOF())) return {false, r.err};
    return {false, NewParserError("I/O error reading length or terminator", r.err)};
  }
  uint32_t raw = static_cast<uint32_t>(static_cast<unsigned char>(buf_[0])) |
                 static_cast<uint32_t>(static_cast<unsigned char>(buf_[1])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(buf_[2])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(buf_[3])) << 24;
  int32_t size = static_cast<int32_t>(raw);
  if (size == terminator) return {true, {}};
  // The length counts its own four bytes and the final zero, hence the minimum of 5.
  if (size < 5 || size > kMaxItemSize) {
    return {false, NewParserError(base::Sprintf("%v is neither a valid bson length nor a archive terminator", size))};
  }
  if (buf_.size() < static_cast<size_t>(size)) {
    // Doubling saves reallocations: a 300-byte buffer meeting a 301-byte item grows to 600. The
    // resize keeps the four length bytes, which belong to the document.
    buf_.resize(std::max(static_cast<size_t>(size), std::min(buf_.size() * 2, size_t{kMaxItemSize})));
  }
  r = base::ReadFull(in_, std::span<char>(buf_.data() + 4, static_cast<size_t>(size) - 4));
  if (r.err) return {false, NewParserError("read bson", r.err)};
  unsigned char last = static_cast<unsigned char>(buf_[size - 1]);
  if (last != 0) {
    return {false, NewParserError(base::Sprintf("bson (size: %v, byte: %d) doesn't end with a null byte", size, last))};
  }
  length_ = size;
  return {false, {}};
}

base::Error Parser::ReadBlock(ParserConsumer& consumer) {
  Item item = ReadBSONOrTerminator();
  if (item.err) {
    if (!item.err.SameAs(base::ErrEOF())) return item.err;
    if (base::Error err = consumer.End()) return NewParserError("ParserConsumer.End", err);
    return item.err;
  }
  if (item.terminator) return NewParserError("consecutive terminators / headerless blocks are not allowed");
  if (base::Error err = consumer.HeaderBSON(Document())) {
    return NewParserError("ParserConsumer.HeaderBSON()", err);
  }
  for (;;) {
    item = ReadBSONOrTerminator();
    // EOF inside a block is wrapped too, so ReadAllBlocks, which tests with SameAs, can't mistake
    // it for the clean end.
    if (item.err) return NewParserError("ParserConsumer.BodyBSON()", item.err);
    if (item.terminator) return {};
    if (base::Error err = consumer.BodyBSON(Document())) {
      return NewParserError("ParserConsumer.BodyBSON()", err);
    }
  }
}

base::Error Parser::ReadAllBlocks(ParserConsumer& consumer) {
  for (;;) {
    base::Error err = ReadBlock(consumer);
    if (err.SameAs(base::ErrEOF())) return {};
    if (err) return err;
  }
}

}  // namespace common::archive
