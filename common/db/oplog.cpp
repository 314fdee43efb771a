/*
 * Converts oplog entries between the Oplog struct and BSON in two steps, with bson::D as the
 * middle form. Writing goes through ToD and then bson::Marshal; reading goes through
 * bson::UnmarshalD and then FromD, which checks the type of the keys it knows. The first error
 * ends a read and is returned.
 */
#include "common/db/oplog.h"

#include "base/format.h"
#include "platform/bson/codec.h"

namespace common::db {

bson::D Oplog::ToD() const {
  return bson::D{{"ts", Timestamp}, {"h", HistoryID}, {"v", Version}, {"op", Operation},
                 {"ns", Namespace}, {"o", Object},    {"o2", Query}};
}

std::expected<std::string, base::Error> Oplog::MarshalBSON() const { return bson::Marshal(ToD()); }

namespace {

base::Error WrongType(std::string_view key, const bson::Value& v, std::string_view want) {
  return base::Errorf("oplog entry: field %q holds a %v, not %v", key, v.TypeName(), want);
}

std::optional<int64_t> AsInt64(const bson::Value& v) {
  if (const auto* i = v.Get<int32_t>()) return *i;
  if (const auto* i = v.Get<int64_t>()) return *i;
  if (const auto* d = v.Get<double>()) {
    // The bounds lie just inside the int64 range (about 9.22e18), so the cast is defined. NaN
    // fails the comparison, and a fraction is cut toward zero: 3.9 gives 3.
    if (*d >= -9.2e18 && *d <= 9.2e18) return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Oplog, base::Error> Oplog::FromD(const bson::D& doc) {
  Oplog op;
  for (const auto& [key, v] : doc) {
    // A null counts as a missing field, whatever its key, so it skips the type checks.
    if (v.Is<bson::Null>()) continue;
    if (key == "ts") {
      const auto* ts = v.Get<bson::Timestamp>();
      if (!ts) return std::unexpected(WrongType(key, v, "a timestamp"));
      op.Timestamp = *ts;
    } else if (key == "h" || key == "v") {
      auto n = AsInt64(v);
      if (!n) return std::unexpected(WrongType(key, v, "a number"));
      if (key == "h") op.HistoryID = *n;
      else op.Version = static_cast<int32_t>(*n);
    } else if (key == "op" || key == "ns") {
      const auto* s = v.Get<std::string>();
      if (!s) return std::unexpected(WrongType(key, v, "a string"));
      (key == "op" ? op.Operation : op.Namespace) = *s;
    } else if (key == "o" || key == "o2") {
      const auto* d = v.Get<bson::D>();
      if (!d) return std::unexpected(WrongType(key, v, "a document"));
      (key == "o" ? op.Object : op.Query) = *d;
    }
  }
  return op;
}

base::Error Oplog::UnmarshalBSON(std::string_view bytes) {
  auto doc = bson::UnmarshalD(bytes);
  if (!doc) return doc.error();
  // *this is assigned only after both steps succeed, so a failed read leaves the entry as it was.
  // A good read also resets the fields that the document lacks.
  auto op = FromD(*doc);
  if (!op) return op.error();
  *this = std::move(*op);
  return {};
}

}  // namespace common::db
