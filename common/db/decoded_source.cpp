/*
 * Both Next overloads pass the source's next raw document through one template, which decodes it
 * and replaces the caller's value only on success.
 */
#include "common/db/decoded_source.h"

#include "platform/bson/codec.h"

namespace common::db {

namespace {

template <class Doc, class Decode>
bool DecodeNext(RawDocSource& source, base::Error& err, Doc& into, Decode decode) {
  auto bytes = source.LoadNext();
  if (!bytes) return false;
  auto doc = decode(*bytes);
  if (!doc) {
    err = doc.error();
    return false;
  }
  into = std::move(*doc);
  // Drops the error of an earlier document, so Err shows the source's own error again.
  err = {};
  return true;
}

}  // namespace

bool DecodedBSONSource::Next(bson::D& into) {
  return DecodeNext(*source_, err_, into, [](std::string_view b) { return bson::UnmarshalD(b); });
}

bool DecodedBSONSource::Next(bson::M& into) {
  return DecodeNext(*source_, err_, into, [](std::string_view b) { return bson::UnmarshalM(b); });
}

}  // namespace common::db
