// Database values into extended JSON values: what the dump tool does to
// collection options and index definitions before the JSON writer puts them
// into a metadata file, so that every database value comes out in its $-key
// form and ordered documents keep their element order.
//
// Everything runs on the caller's thread and keeps no state.
#pragma once

#include <expected>

#include "base/error.h"
#include "platform/bson/value.h"

namespace common::bsonutil {

// Converts one value:
//   null, texts, booleans           unchanged
//   int32 / int64 / double          NumberInt / NumberLong / NumberFloat
//   date-time                       Date (milliseconds since 1970)
//   object id                       ObjectId (24 lower-case hex digits)
//   binary                          BinData (subtype, padded standard Base64)
//   timestamp                       Timestamp (seconds, increment)
//   regular expression              RegExp
//   JavaScript, code with scope     JavaScript (the scope converted too)
//   pointer                         DBPointer
//   min key, max key, undefined     MinKey, MaxKey, Undefined
//   128-bit decimal                 MarshalD {"$numberDecimal": its text}
//   symbol                          MarshalD {"$symbol": its text}
//   ordered document (also raw)     MarshalD, every element converted, names and order kept
//   MarshalD                        unchanged, not walked again
//   map                             the same map, every value converted (convertKeys)
//   list                            the same list, every element converted
// A database reference is an ordinary document {$ref, $id[, $db]} in BSON and
// is converted as one, so its id keeps its own kind in the output.
// Any other kind (a value of another layer) is
// "conversion of BSON value '<%v of the value>' of type '<its type name>' not
// supported". Containers are converted element by element; the first failure
// is returned unchanged, and no partly converted value is returned.
std::expected<bson::Value, base::Error> ConvertBSONValueToJSON(bson::Value value);

// Replaces every value of doc in place by its conversion, in key order. On
// the first error that error is returned, and the values converted before it
// stay converted. On success doc itself is the converted map.
base::Error convertKeys(bson::M& doc);

}  // namespace common::bsonutil
