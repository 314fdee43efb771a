// Encoding values into BSON bytes and decoding BSON bytes into values.
//
// Encoders append to a caller's string so documents can be built in place
// (a message buffer, a batch); on error the string is left as it was.
// Decoders validate first, then copy into D, M or Value; for reading without
// copies see raw.h.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/bson/raw.h"
#include "platform/bson/value.h"

namespace bson {

// Appends the document. Fails for names holding a zero byte (regular
// expressions likewise), raw documents whose framing is broken, values that
// are not documents (the Value overload), nesting deeper than kMaxNesting and
// documents above 2 GiB.
base::Error AppendDocument(std::string& out, const D& doc);
base::Error AppendDocument(std::string& out, const M& doc);
base::Error AppendDocument(std::string& out, const RawDoc& doc);
base::Error AppendDocument(std::string& out, const Value& doc);  // D, M, RawDoc or an Extension of them

// Appends one element (type byte, name, value), for building documents piece
// by piece between BeginDocument and EndDocument.
base::Error AppendElement(std::string& out, std::string_view key, const Value& value);

// Starts a document at the end of out; returns its start for EndDocument.
size_t BeginDocument(std::string& out);
// Writes the terminating zero and the length of the document begun at start.
base::Error EndDocument(std::string& out, size_t start);

std::expected<std::string, base::Error> Marshal(const D& doc);
std::expected<std::string, base::Error> Marshal(const M& doc);
std::expected<std::string, base::Error> Marshal(const Value& doc);

// Validates bytes (exactly one document) and decodes it. Nested documents
// decode as D (UnmarshalD) or M (UnmarshalM); int32, int64 and double stay
// apart; D keeps element order and duplicate names, M keeps the last of
// duplicates.
std::expected<D, base::Error> UnmarshalD(std::string_view bytes);
std::expected<M, base::Error> UnmarshalM(std::string_view bytes);

}  // namespace bson
