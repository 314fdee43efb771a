/*
 * Turns little-endian, length-prefixed messages into typed bodies and back. ReadMessageInto takes
 * one whole message off a reader, and Parse checks its header and hands the rest to the parser for
 * its opcode; the parsers share a cursor that remembers its first failure, which Parse looks at
 * once they return. Encode goes the other way, gathering small fields in a buffer of its own and
 * pointing at the caller's documents instead of copying them. Document views from Parse and frames
 * from Encode therefore depend on the caller's bytes staying alive and unchanged.
 */
#include "platform/wire/wire.h"

#include <array>
#include <cstring>

#include "base/format.h"
#include "base/out_of_memory.h"

namespace wire {
namespace {

// Built byte by byte, so neither alignment nor the host's byte order matters: 01 02 00 00 gives
// 513. The caller must have checked that 4 bytes are there.
int32_t LoadI32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>(static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
                              static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24);
}

int64_t LoadI64(const char* p) {
  // Going through uint32_t stops sign extension: a low half of FFFFFFFF would otherwise fill the
  // high half with ones too.
  uint64_t lo = static_cast<uint32_t>(LoadI32(p));
  uint64_t hi = static_cast<uint32_t>(LoadI32(p + 4));
  return static_cast<int64_t>(lo | hi << 32);
}

void PutI32(char* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(u >> (8 * i));
}

base::Error Malformed(std::string_view what) { return base::NewError("invalid message: " + std::string(what)); }

// A bounds-checked cursor over message bytes. The first failure sticks.
class In {
 public:
  explicit In(std::string_view s) : s_(s) {}

  bool done() const { return pos_ == s_.size(); }
  size_t left() const { return s_.size() - pos_; }
  bool err() const { return failed_; }
  const std::string& reason() const { return reason_; }
  base::Error Error() const { return Malformed(reason_); }
  void Skip(size_t n) {
    if (Need(n, "section")) pos_ += n;
  }

  // Returns 0 without moving when too few bytes are left or an earlier read failed. A parser can
  // thus read several fields in a row and ask err() once, as long as it does not act on the values
  // before that.
  int32_t I32(std::string_view what) {
    if (!Need(4, what)) return 0;
    int32_t v = LoadI32(s_.data() + pos_);
    pos_ += 4;
    return v;
  }
  int64_t I64(std::string_view what) {
    if (!Need(8, what)) return 0;
    int64_t v = LoadI64(s_.data() + pos_);
    pos_ += 8;
    return v;
  }
  uint8_t Byte(std::string_view what) {
    if (!Need(1, what)) return 0;
    return static_cast<uint8_t>(s_[pos_++]);
  }
  // The terminator is consumed but is not part of the result: "ab" and its zero yield a view of 2
  // bytes and move the cursor by 3.
  std::string_view CString(std::string_view what) {
    if (failed_) return {};
    size_t end = s_.find('\0', pos_);
    if (end == std::string_view::npos) {
      Fail(std::string(what) + " has no terminating zero");
      return {};
    }
    std::string_view v = s_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return v;
  }
  // The view covers the whole document, with its length prefix and closing zero. Only this framing
  // is checked, not the elements inside.
  std::string_view Doc(std::string_view what) {
    if (failed_) return {};
    auto len = DocumentLength(s_.substr(pos_));
    if (!len) {
      Fail(std::string(what) + ": " + len.error().Text());
      return {};
    }
    std::string_view v = s_.substr(pos_, *len);
    pos_ += *len;
    return v;
  }
  void Fail(std::string what) {
    if (failed_) return;
    failed_ = true;
    reason_ = std::move(what);
  }

 private:
  bool Need(size_t n, std::string_view what) {
    if (failed_) return false;
    // Comparing with what is left, rather than adding n to the position, cannot overflow.
    if (left() < n) {
      Fail(std::string(what) + " runs past the end");
      return false;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string reason_;
};

// Ends on any input, since each document read moves the cursor by at least 5 bytes and a failure
// stops the loop. No documents at all is accepted.
void ParseDocsToEnd(In& in, std::vector<std::string_view>& out) {
  while (!in.done() && !in.err()) out.push_back(in.Doc("document"));
}

Body ParseReply(In& in) {
  Reply r;
  r.flags = in.I32("responseFlags");
  r.cursor_id = in.I64("cursorID");
  r.starting_from = in.I32("startingFrom");
  int32_t n = in.I32("numberReturned");
  if (n < 0) in.Fail(base::Sprintf("negative numberReturned %d", n));
  // Each document takes at least 5 bytes; this bounds the reservation.
  if (!in.err() && static_cast<size_t>(n) <= in.left() / 5) r.documents.reserve(static_cast<size_t>(n));
  // A count too large for the bytes is caught here, at the first document that does not fit. With
  // 100 claimed and 20 bytes left, 100 is above 20 / 5 = 4, so nothing was reserved for it.
  for (int32_t i = 0; i < n && !in.err(); ++i) r.documents.push_back(in.Doc("reply document"));
  if (!in.err() && !in.done()) in.Fail("bytes after the reply documents");
  return r;
}

Body ParseInsert(In& in) {
  Insert m;
  m.flags = in.I32("flags");
  m.ns = in.CString("fullCollectionName");
  ParseDocsToEnd(in, m.documents);
  return m;
}

Body ParseQuery(In& in) {
  Query q;
  q.flags = in.I32("flags");
  q.ns = in.CString("fullCollectionName");
  q.skip = in.I32("numberToSkip");
  q.to_return = in.I32("numberToReturn");
  q.query = in.Doc("query");
  // The selector is optional and its presence shows only in bytes being left over. After an
  // earlier failure Doc returns an empty view, so no check is needed first.
  if (!in.done()) q.selector = in.Doc("fieldSelector");
  if (!in.err() && !in.done()) in.Fail("bytes after the field selector");
  return q;
}

Body ParseGetMore(In& in) {
  GetMore g;
  // Read only to step over it; its value is not checked.
  in.I32("reserved field");
  g.ns = in.CString("fullCollectionName");
  g.to_return = in.I32("numberToReturn");
  g.cursor_id = in.I64("cursorID");
  if (!in.err() && !in.done()) in.Fail("bytes after the cursor id");
  return g;
}

Body ParseKillCursors(In& in) {
  KillCursors k;
  in.I32("reserved field");
  int32_t n = in.I32("numberOfCursorIDs");
  // The ids must fill the rest exactly. A count of 3 needs 24 bytes: with 25 left, 25 / 8 is still
  // 3, and only the remainder of 1 gives the mismatch away. Dividing avoids a product that could
  // overflow where size_t has 32 bits.
  if (!in.err() && (n < 0 || static_cast<size_t>(n) != in.left() / 8 || in.left() % 8 != 0)) {
    in.Fail(base::Sprintf("cursor count %d does not match the message length", n));
  }
  for (int32_t i = 0; i < n && !in.err(); ++i) k.cursor_ids.push_back(in.I64("cursorID"));
  return k;
}

// Takes the whole message besides the cursor because the checksum covers the header as well. The
// cursor serves for the flags and for carrying the failure back to Parse; the sections are read
// through a second one.
Body ParseMsg(In& in, std::string_view whole) {
  Msg m;
  m.flags = static_cast<uint32_t>(in.I32("flagBits"));
  if (in.err()) return m;
  constexpr uint32_t kKnown = kMsgChecksumPresent | kMsgMoreToCome | kMsgExhaustAllowed;
  if (m.flags & ~kKnown) {
    in.Fail(base::Sprintf("unknown flag bits %#x", m.flags & ~kKnown));
    return m;
  }
  // The flags were read without failure, so the message has at least this many bytes and substr
  // cannot throw.
  std::string_view sections = whole.substr(kHeaderSize + 4);
  if (m.flags & kMsgChecksumPresent) {
    if (sections.size() < 4) {
      in.Fail("checksum runs past the end");
      return m;
    }
    auto stored = static_cast<uint32_t>(LoadI32(whole.data() + whole.size() - 4));
    // Covers everything from the first header byte up to the checksum itself, the flags included.
    uint32_t computed = Crc32c(whole.substr(0, whole.size() - 4));
    if (stored != computed) {
      in.Fail("checksum mismatch");
      return m;
    }
    // Otherwise the checksum's bytes would be read as another section.
    sections.remove_suffix(4);
  }
  In s(sections);
  bool have_body = false;
  while (!s.done() && !s.err()) {
    uint8_t kind = s.Byte("section kind");
    if (kind == 0) {
      if (have_body) {
        s.Fail("more than one body section");
        break;
      }
      m.body = s.Doc("body");
      have_body = true;
    } else if (kind == 1) {
      int32_t size = s.I32("section size");
      if (s.err()) break;
      // The size counts its own 4 bytes, and the identifier's terminator makes 5 the minimum. A
      // size of 20 needs 16 more bytes. Testing the minimum first keeps a negative size out of the
      // unsigned subtraction.
      if (size < 5 || static_cast<size_t>(size) - 4 > s.left()) {
        s.Fail(base::Sprintf("document sequence size %d out of range", size));
        break;
      }
      // The section's own bytes, after its size.
      std::string_view rest = sections.substr(sections.size() - s.left(), static_cast<size_t>(size) - 4);
      // A cursor of its own ends where the section ends, so a document in it cannot run on into
      // the next section.
      In seq(rest);
      Sequence q;
      q.identifier = seq.CString("sequence identifier");
      ParseDocsToEnd(seq, q.documents);
      if (seq.err()) {
        s.Fail(seq.reason());
        break;
      }
      m.sequences.push_back(std::move(q));
      // The section was read through the other cursor, so this one still has to move past it.
      s.Skip(rest.size());
    } else {
      s.Fail(base::Sprintf("unknown section kind %d", static_cast<int>(kind)));
    }
  }
  // The body may stand before, between or after the sequences, so its absence is known only at the
  // end.
  if (!s.err() && !have_body) s.Fail("no body section");
  // Parse looks only at the outer cursor, so the failure has to be copied there.
  if (s.err()) in.Fail(s.reason());
  return m;
}

// CRC-32C, reflected polynomial 0x82F63B78, processed eight bytes at a time.
struct CrcTables {
  // t[k][b] is what byte b contributes to the checksum when k more bytes follow it.
  std::array<std::array<uint32_t, 256>, 8> t{};
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // The subtraction gives all ones when the lowest bit is set and zero otherwise, so the
      // polynomial is applied without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      // Each step pushes one more zero byte through the table before it. It needs the whole of
      // t[0], hence the separate loop.
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
  }
};

const CrcTables& Tables() {
  // Built on first use; the language makes this initialization happen once even when several
  // threads arrive together.
  static const CrcTables tables;
  return tables;
}

}  // namespace

// The checksum of earlier bytes can be passed as crc to go on from there, starting from 0: the
// inversion on entry undoes the one on return. Crc32c(b, Crc32c(a, 0)) equals the checksum of a
// followed by b.
uint32_t Crc32c(std::string_view data, uint32_t crc) {
  const auto& t = Tables().t;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  crc = ~crc;
  while (n >= 8) {
    uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    // The first of the eight bytes has seven after it and so uses t[7], down to t[0] for the last.
    // The running checksum is 32 bits wide, so it mixes into the first four bytes only.
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

// std::visit needs an overload for each type a body can hold, so a new type without one does not
// compile.
OpCode OpOf(const Body& body) {
  struct V {
    OpCode operator()(const Reply&) const { return OpCode::kReply; }
    OpCode operator()(const Insert&) const { return OpCode::kInsert; }
    OpCode operator()(const Query&) const { return OpCode::kQuery; }
    OpCode operator()(const GetMore&) const { return OpCode::kGetMore; }
    OpCode operator()(const KillCursors&) const { return OpCode::kKillCursors; }
    OpCode operator()(const Msg&) const { return OpCode::kMsg; }
  };
  return std::visit(V{}, body);
}

// Gives the length of the document at the start of bytes; more may follow it. The smallest is 5
// bytes, a length and the closing zero: 05 00 00 00 00. The closing byte is looked at only once
// the length is known to lie within the input.
std::expected<size_t, base::Error> DocumentLength(std::string_view bytes) {
  if (bytes.size() < 4) return std::unexpected(base::NewError("document length runs past the end"));
  int32_t len = LoadI32(bytes.data());
  if (len < 5) return std::unexpected(base::Errorf("document length %d is too small", len));
  if (static_cast<size_t>(len) > bytes.size()) {
    return std::unexpected(base::Errorf("document length %d runs past the end", len));
  }
  if (bytes[static_cast<size_t>(len) - 1] != '\0') {
    return std::unexpected(base::NewError("document does not end with a zero byte"));
  }
  return static_cast<size_t>(len);
}

base::Error CheckDocument(std::string_view doc, std::string_view what) {
  auto len = DocumentLength(doc);
  if (!len) return base::Errorf("cannot encode %s: %s", what, len.error().Text());
  // DocumentLength allows bytes after the document. Here they are refused, because the whole view
  // would be sent and the receiver would take the surplus for the next field.
  if (*len != doc.size()) return base::Errorf("cannot encode %s: its length prefix disagrees with its size", what);
  return {};
}

// Expects exactly one message: surplus bytes are an error just as missing ones are.
std::expected<Message, base::Error> Parse(std::string_view bytes, int32_t max_size) {
  if (bytes.size() < kHeaderSize) return std::unexpected(Malformed("shorter than its header"));
  Message m;
  m.header.length = LoadI32(bytes.data());
  m.header.request_id = LoadI32(bytes.data() + 4);
  m.header.response_to = LoadI32(bytes.data() + 8);
  int32_t op = LoadI32(bytes.data() + 12);
  // May hold a number that is no known opcode; the switch below refuses it, and the plain number
  // is kept for the error text.
  m.header.op = static_cast<OpCode>(op);
  if (m.header.length < kHeaderSize || m.header.length > max_size) {
    return std::unexpected(
        base::Errorf("invalid message: length %d outside %d..%d", m.header.length, kHeaderSize, max_size));
  }
  if (static_cast<size_t>(m.header.length) != bytes.size()) {
    return std::unexpected(
        base::Errorf("invalid message: length %d but %d bytes given", m.header.length, bytes.size()));
  }
  In in(bytes.substr(kHeaderSize));
  switch (m.header.op) {
    case OpCode::kReply: m.body = ParseReply(in); break;
    case OpCode::kInsert: m.body = ParseInsert(in); break;
    case OpCode::kQuery: m.body = ParseQuery(in); break;
    case OpCode::kGetMore: m.body = ParseGetMore(in); break;
    case OpCode::kKillCursors: m.body = ParseKillCursors(in); break;
    case OpCode::kMsg: m.body = ParseMsg(in, bytes); break;
    default: return std::unexpected(base::Errorf("invalid message: unknown opCode %d", op));
  }
  // A parser that failed still returns a partly filled body, which is dropped here.
  if (in.err()) return std::unexpected(in.Error());
  return m;
}

// Leaves buf untouched until the header's length is accepted, and empties it if the rest cannot be
// read.
base::Error ReadMessageInto(base::Reader& r, std::string& buf, int32_t max_size) {
  char head[kHeaderSize];
  base::IoResult res = base::ReadFull(r, head);
  if (res.err) return res.err;
  int32_t len = LoadI32(head);
  // Checked before any memory is taken, so the length alone cannot cause an allocation beyond
  // max_size.
  if (len < kHeaderSize || len > max_size) {
    return base::Errorf("invalid message: length %d outside %d..%d", len, kHeaderSize, max_size);
  }
  // No zero fill: every byte is read over right away. (The operation's
  // second argument is not the requested size in every library version, so
  // the size is given explicitly.)
  const auto size = static_cast<size_t>(len);
  if (base::Error err =
          base::OutOfMemoryAsError([&] { buf.resize_and_overwrite(size, [size](char*, size_t) { return size; }); })) {
    return base::Errorf("cannot take a message of %d bytes: %v", len, err);
  }
  // The header stays part of the message because Parse and the checksum need it.
  std::memcpy(buf.data(), head, kHeaderSize);
  res = base::ReadFull(r, std::span<char>(buf.data() + kHeaderSize, buf.size() - kHeaderSize));
  if (res.err) {
    buf.clear();
    // The header has already arrived, so an end here cuts a message short and must not look like
    // an orderly end of the stream.
    if (base::Is(res.err, base::ErrEOF())) return base::ErrUnexpectedEOF();
    return res.err;
  }
  return {};
}

std::expected<std::string, base::Error> ReadMessage(base::Reader& r, int32_t max_size) {
  std::string buf;
  if (auto err = ReadMessageInto(r, buf, max_size)) return std::unexpected(err);
  return buf;
}

std::string Frame::Flatten() const {
  std::string out;
  out.reserve(size_);
  for (auto v : views_) out.append(v);
  return out;
}

// Collects owned bytes and borrowed spans; owned runs are kept as offsets
// until Finish, because the owned buffer grows while building.
class FrameBuilder {
 public:
  // Held by pointer so that handing it to the frame does not move the characters. A short string
  // keeps them inside the string object, and moving that would leave the frame's views dangling.
  FrameBuilder() : owned_(std::make_unique<std::string>()) {}

  void I32(int32_t v) {
    char b[4];
    PutI32(b, v);
    Own(std::string_view(b, 4));
  }
  void I64(int64_t v) {
    I32(static_cast<int32_t>(static_cast<uint64_t>(v)));
    I32(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32));
  }
  void Byte(uint8_t v) {
    char c = static_cast<char>(v);
    Own(std::string_view(&c, 1));
  }
  void CString(std::string_view s) {
    Own(s);
    Byte(0);
  }
  // Keeps a pointer to the caller's bytes, which must stay in place as long as the frame is used.
  void Borrow(std::string_view s) {
    if (s.empty()) return;
    total_ += s.size();
    // Documents that lie side by side in the caller's buffer go out as one
    // piece.
    if (!pieces_.empty() && pieces_.back().borrowed &&
        pieces_.back().view.data() + pieces_.back().view.size() == s.data()) {
      // Documents of 20 and 30 bytes that touch become one piece of 50. Only the view grows, as
      // Resolve does not use len for a borrowed piece.
      pieces_.back().view = std::string_view(pieces_.back().view.data(), pieces_.back().view.size() + s.size());
      return;
    }
    pieces_.push_back({true, 0, s.size(), s});
  }
  // Reserves an int32 to patch later; returns its offset in the owned bytes.
  size_t Placeholder() {
    // An offset remains valid when the buffer grows and moves, where a pointer would not.
    size_t at = owned_->size();
    I32(0);
    return at;
  }
  void Patch(size_t owned_offset, int32_t v) { PutI32(owned_->data() + owned_offset, v); }
  size_t total() const { return total_; }

  // Call once and last, since it gives the owned buffer away. The total is patched in before the
  // checksum is computed because the checksum covers the length field, and that length includes
  // the checksum's own 4 bytes.
  Frame Finish(bool checksum) {
    if (checksum) total_ += 4;
    Patch(0, static_cast<int32_t>(total_));
    Frame f;
    f.size_ = total_;
    if (checksum) {
      uint32_t crc = 0;
      // Each piece continues the checksum of the one before, so the result is that of the joined
      // message without joining it.
      for (const auto& p : pieces_) crc = Crc32c(Resolve(p), crc);
      I32(static_cast<int32_t>(crc));
      total_ -= 4;  // I32 counted the checksum a second time
    }
    f.views_.reserve(pieces_.size());
    // Views are made only now, after the last append, because an append may move the owned bytes.
    for (const auto& p : pieces_) f.views_.push_back(Resolve(p));
    f.owned_ = std::move(owned_);
    return f;
  }

 private:
  // An owned piece is described by off and len within the owned buffer, a borrowed one by view.
  struct Piece {
    bool borrowed;
    size_t off;
    size_t len;
    std::string_view view;
  };

  void Own(std::string_view s) {
    // Owned writes in a row extend one piece; a new one starts only at the beginning or after a
    // borrowed piece.
    if (pieces_.empty() || pieces_.back().borrowed) pieces_.push_back({false, owned_->size(), 0, {}});
    owned_->append(s);
    pieces_.back().len += s.size();
    total_ += s.size();
  }
  std::string_view Resolve(const Piece& p) const {
    return p.borrowed ? p.view : std::string_view(owned_->data() + p.off, p.len);
  }

  std::unique_ptr<std::string> owned_;
  std::vector<Piece> pieces_;
  size_t total_ = 0;
};

namespace {

base::Error CheckDoc(std::string_view doc, std::string_view what) { return CheckDocument(doc, what); }

base::Error CheckDocs(const std::vector<std::string_view>& docs, std::string_view what) {
  for (auto d : docs) {
    if (auto err = CheckDoc(d, what)) return err;
  }
  return {};
}

// Names are sent with a terminating zero, so one inside would end the name early and shift every
// field after it.
bool HasZero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// Building goes on after a failed check, and err is looked at once before a frame is made, so no
// frame comes out of a body that failed.
std::expected<Frame, base::Error> Encode(int32_t request_id, int32_t response_to, const Body& body,
                                         const EncodeOptions& opts) {
  FrameBuilder b;
  // Must come first: Finish patches the total length at offset 0 of the owned bytes.
  b.Placeholder();  // messageLength
  b.I32(request_id);
  b.I32(response_to);
  b.I32(static_cast<int32_t>(OpOf(body)));
  bool checksum = false;
  base::Error err;
  if (auto* r = std::get_if<Reply>(&body)) {
    err = CheckDocs(r->documents, "reply document");
    b.I32(r->flags);
    b.I64(r->cursor_id);
    b.I32(r->starting_from);
    b.I32(static_cast<int32_t>(r->documents.size()));
    for (auto d : r->documents) b.Borrow(d);
  } else if (auto* m = std::get_if<Insert>(&body)) {
    err = CheckDocs(m->documents, "inserted document");
    if (HasZero(m->ns)) err = base::NewError("cannot encode a namespace holding a zero byte");
    b.I32(m->flags);
    b.CString(m->ns);
    for (auto d : m->documents) b.Borrow(d);
  } else if (auto* q = std::get_if<Query>(&body)) {
    err = CheckDoc(q->query, "query");
    if (!err && !q->selector.empty()) err = CheckDoc(q->selector, "field selector");
    if (HasZero(q->ns)) err = base::NewError("cannot encode a namespace holding a zero byte");
    b.I32(q->flags);
    b.CString(q->ns);
    b.I32(q->skip);
    b.I32(q->to_return);
    b.Borrow(q->query);
    // An empty selector adds no bytes, which is how ParseQuery recognizes that there is none.
    b.Borrow(q->selector);
  } else if (auto* g = std::get_if<GetMore>(&body)) {
    if (HasZero(g->ns)) err = base::NewError("cannot encode a namespace holding a zero byte");
    b.I32(0);
    b.CString(g->ns);
    b.I32(g->to_return);
    b.I64(g->cursor_id);
  } else if (auto* k = std::get_if<KillCursors>(&body)) {
    b.I32(0);
    b.I32(static_cast<int32_t>(k->cursor_ids.size()));
    for (int64_t id : k->cursor_ids) b.I64(id);
  } else if (auto* msg = std::get_if<Msg>(&body)) {
    err = CheckDoc(msg->body, "body");
    checksum = opts.checksum;
    // The bit follows the options alone, whatever the caller's flags say, so it always agrees with
    // whether a checksum is appended.
    uint32_t flags = msg->flags & ~kMsgChecksumPresent;
    if (checksum) flags |= kMsgChecksumPresent;
    b.I32(static_cast<int32_t>(flags));
    b.Byte(0);
    b.Borrow(msg->body);
    for (const auto& s : msg->sequences) {
      if (!err) err = CheckDocs(s.documents, "sequence document");
      if (HasZero(s.identifier)) err = base::NewError("cannot encode an identifier holding a zero byte");
      b.Byte(1);
      // Taken before the placeholder, so the size includes its own 4 bytes as ParseMsg expects.
      // The identifier "documents" with its zero and one document of 20 bytes give 4 + 10 + 20 =
      // 34.
      size_t start = b.total();
      size_t size_at = b.Placeholder();
      b.CString(s.identifier);
      for (auto d : s.documents) b.Borrow(d);
      size_t size = b.total() - start;
      if (size > static_cast<size_t>(INT32_MAX)) {
        err = base::NewError("cannot encode a document sequence over 2 GiB");
        break;
      }
      b.Patch(size_at, static_cast<int32_t>(size));
    }
  }
  if (err) return std::unexpected(err);
  // Finish has not added the checksum yet, so its 4 bytes are counted here to hold the limit
  // against the size really sent.
  size_t total = b.total() + (checksum ? 4 : 0);
  if (total > static_cast<size_t>(opts.max_size)) {
    return std::unexpected(base::Errorf("message of %d bytes exceeds the maximum of %d", total, opts.max_size));
  }
  return b.Finish(checksum);
}

}  // namespace wire
