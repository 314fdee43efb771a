// Turning what the extended JSON reader produces into values the BSON encoder
// writes: documents in the $-key forms ({"$oid": ...}, {"$date": ...}, ...)
// become the database values they stand for, the extended JSON value types
// become the matching database kinds, and lists, maps and ordered documents
// are walked so values at any depth are converted. Also MarshalD, an ordered
// document that writes itself as a JSON object in element order.
//
// Containers are converted in place: a map given to ConvertJSONDocumentToBSON
// is itself rewritten, and values converted before an error stay converted.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "common/json/types.h"
#include "platform/bson/value.h"

namespace common::bsonutil {

// "no such field".
const base::Error& ErrNoSuchField();

// What becomes of a document that has the keys of a $-key form but values the
// form refuses ({"$oid": 4}, {"$date": "soon"}):
//   kRefuse        the form's error, as for texts a user gives (a query);
//   kKeepDocument  it stays a plain document, its values converted. The
//                  restore reads metadata files this way: the dump writes
//                  every database value in a form that reads back, so such a
//                  document can only be data whose keys begin with a dollar
//                  sign (a validator's operators, an option of the server).
enum class InvalidForms { kRefuse, kKeepDocument };

// One value: null, texts, booleans and numbers as they are; the extended JSON
// types as database kinds (a Date as a date-time, an ISODate read by the
// accepted date layouts or, before year 0, in the writer's signed-year form
// "-0001-12-31T23:59:59.999Z", an ObjectId from its 24 hexadecimal digits, ...);
// lists, maps and ordered documents element by element through
// ParseJSONValue. Does not look at the keys of the map it is given. Anything
// else (a Number among them) is "conversion of JSON value '%v' of type '%T'
// not supported".
std::expected<bson::Value, base::Error> ConvertJSONValueToBSON(bson::Value value,
                                                               InvalidForms mode = InvalidForms::kRefuse);

// Maps and ordered documents through ParseSpecialKeys, the rest through
// ConvertJSONValueToBSON.
std::expected<bson::Value, base::Error> ParseJSONValue(bson::Value value, InvalidForms mode = InvalidForms::kRefuse);

// A document in one of the $-key forms becomes the value it stands for; the
// form is chosen by the number of keys (one, two or three) and the presence
// of its first key. Besides the forms the dump writes for every database
// value, {"$numberDecimal": "<text>"} gives a 128-bit decimal and
// {"$symbol": "<text>"} a symbol; a regular expression takes the options g,
// i, l, m, s, u and x. Any other document is converted as a plain document. An
// ordered document is looked up with later duplicates winning. Input that is
// no document: "%v (type %T) is not valid input to ParseSpecialKeys".
std::expected<bson::Value, base::Error> ParseSpecialKeys(bson::Value doc, InvalidForms mode = InvalidForms::kRefuse);

// The same names in the same order, duplicates included, each value through
// ParseJSONValue. No document on the first error.
std::expected<bson::D, base::Error> GetExtendedBsonD(bson::D doc, InvalidForms mode = InvalidForms::kRefuse);

// Rewrites every value of doc in place through ParseJSONValue; the first
// error is returned and the values converted before it stay converted.
base::Error ConvertJSONDocumentToBSON(bson::M& doc, InvalidForms mode = InvalidForms::kRefuse);

// A $numberLong text: optional sign, then "0x"/"0X" hexadecimal, a leading
// "0" octal, else decimal. A non-text: "expected $numberLong field to have
// string value".
std::expected<int64_t, base::Error> parseNumberLongField(const bson::Value& value);

// An ordered document whose JSON form keeps the element order:
// {"b":1,"a":2}, "{}" when empty. Travels inside a bson::Value boxed
// (json::Box(MarshalD{...})).
struct MarshalD {
  bson::D elems;
  static constexpr std::string_view kTypeName = "bsonutil.MarshalD";
  json::MarshalResult MarshalJSON() const;
  bson::Value ToBSON() const { return bson::Value(elems); }
  void GoFormat(std::string& out, const base::FormatSpec& spec) const;
  bool operator==(const MarshalD&) const = default;
};

}  // namespace common::bsonutil
