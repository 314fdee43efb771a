// Decoding each raw document of a source into a caller's value.
#pragma once

#include <concepts>
#include <memory>

#include "base/error.h"
#include "common/db/bson_source.h"
#include "platform/bson/value.h"

namespace common::db {

// A record type that reads itself from BSON bytes.
template <class T>
concept BSONRecord = requires(T& t, std::string_view bytes) {
  { t.UnmarshalBSON(bytes) } -> std::same_as<base::Error>;
};

class DecodedBSONSource {
 public:
  explicit DecodedBSONSource(std::unique_ptr<RawDocSource> source) : source_(std::move(source)) {}

  // Decodes the next document into `into`. False at the end of the source,
  // after a read error, or when the document does not decode (see Err).
  bool Next(bson::D& into);
  bool Next(bson::M& into);
  template <BSONRecord T>
  bool Next(T& into) {
    auto doc = source_->LoadNext();
    if (!doc) return false;
    err_ = into.UnmarshalBSON(*doc);
    return !err_;
  }

  // The decoding error when there is one, else the source's error.
  base::Error Err() const { return err_ ? err_ : source_->Err(); }

  std::optional<std::string_view> LoadNext() { return source_->LoadNext(); }
  base::Error Close() { return source_->Close(); }
  RawDocSource& Source() { return *source_; }

 private:
  std::unique_ptr<RawDocSource> source_;
  base::Error err_;
};

}  // namespace common::db
