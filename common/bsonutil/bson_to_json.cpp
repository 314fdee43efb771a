/*
 * Walks a database value depth first and swaps its parts for extended JSON types, each put back
 * where the old value stood. convertInPlace picks a branch by the kind it finds and recurses,
 * through convertElements for ordered documents and convertKeys for maps, so children are
 * converted before the document around them is boxed. Errors pass up unchanged and stop the walk.
 * ConvertBSONValueToJSON works on its own parameter, while convertKeys changes the caller's map
 * directly.
 */
#include "common/bsonutil/bson_to_json.h"

#include <memory>
#include <string>
#include <variant>

#include "base/format.h"
#include "common/bsonutil/bsonutil.h"
#include "common/json/text.h"
#include "common/json/types.h"
#include "platform/bson/codec.h"

namespace common::bsonutil {
namespace {

base::Error unsupported(const bson::Value& v) {
  return base::Errorf("conversion of BSON value '%v' of type '%v' not supported", v, v.TypeName());
}

// Declared ahead because convertElements and convertInPlace call each other.
base::Error convertInPlace(bson::Value& v);

// Each element in place; an element is replaced only once its own
// conversion succeeded, and the first failure ends the walk.
base::Error convertElements(bson::D& doc) {
  for (auto& e : doc) {
    if (base::Error err = convertInPlace(e.value)) return err;
  }
  return {};
}

// Inside the visitor x refers to storage within v, so assigning to v ends x. The right-hand side
// is built in full first, which is why it may move out of x, but x must not be read after the
// assignment.
base::Error convertInPlace(bson::Value& v) {
  auto& var = v.variant();
  return std::visit(
      [&](auto& x) -> base::Error {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bson::Null> || std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
          return {};
        } else if constexpr (std::is_same_v<T, int32_t>) {
          v = json::Box(json::NumberInt{x});
        } else if constexpr (std::is_same_v<T, int64_t>) {
          v = json::Box(json::NumberLong{x});
        } else if constexpr (std::is_same_v<T, double>) {
          v = json::Box(json::NumberFloat{x});
        } else if constexpr (std::is_same_v<T, bson::DateTime>) {
          // BSON keeps milliseconds, so there is nothing finer to round.
          v = json::Box(json::Date{x.millis});
        } else if constexpr (std::is_same_v<T, bson::ObjectId>) {
          v = json::Box(json::ObjectId{x.Hex()});
        } else if constexpr (std::is_same_v<T, bson::Binary>) {
          v = json::Box(json::BinData{x.subtype, json::EncodeBase64(x.data)});
        } else if constexpr (std::is_same_v<T, bson::Timestamp>) {
          v = json::Box(json::Timestamp{x.t, x.i});
        } else if constexpr (std::is_same_v<T, bson::Regex>) {
          v = json::Box(json::RegExp{std::move(x.pattern), std::move(x.options)});
        } else if constexpr (std::is_same_v<T, bson::JavaScript>) {
          // The null scope marks code that has none; the written form then carries no $scope.
          v = json::Box(json::JavaScript{std::move(x.code), bson::Value()});
        } else if constexpr (std::is_same_v<T, bson::CodeWithScope>) {
          // The scope is copied, since the original is held as const. An absent scope becomes an
          // empty document, which keeps the value distinct from plain code. The code text is moved
          // only after the scope has converted, so a failure leaves v whole.
          bson::Value scope(x.scope ? *x.scope : bson::D{});
          if (base::Error err = convertInPlace(scope)) return err;
          v = json::Box(json::JavaScript{std::move(x.code), std::move(scope)});
        } else if constexpr (std::is_same_v<T, bson::DBPointer>) {
          v = json::Box(json::DBPointer{std::move(x.ns), x.id});
        } else if constexpr (std::is_same_v<T, bson::MinKey>) {
          v = json::Box(json::MinKey{});
        } else if constexpr (std::is_same_v<T, bson::MaxKey>) {
          v = json::Box(json::MaxKey{});
        } else if constexpr (std::is_same_v<T, bson::Undefined>) {
          v = json::Box(json::Undefined{});
        } else if constexpr (std::is_same_v<T, bson::Decimal128>) {
          // The extended JSON types have no decimal; its $-key form is a
          // one-member document that the reader turns back into the decimal.
          v = json::Box(MarshalD{bson::D{{"$numberDecimal", x.String()}}});
        } else if constexpr (std::is_same_v<T, bson::Symbol>) {
          v = json::Box(MarshalD{bson::D{{"$symbol", std::move(x.value)}}});
        } else if constexpr (std::is_same_v<T, bson::D>) {
          // If an element fails here, v is still a plain ordered document, with its earlier
          // elements already converted.
          if (base::Error err = convertElements(x)) return err;
          v = json::Box(MarshalD{std::move(x)});
        } else if constexpr (std::is_same_v<T, bson::RawDoc>) {
          // An embedded document that was passed through undecoded: the same
          // as an ordered document.
          auto doc = bson::UnmarshalD(x.bytes);
          // Decoding yields a separate document, so bad bytes or a failing element leave v in its
          // raw form.
          if (!doc) return doc.error();
          if (base::Error err = convertElements(*doc)) return err;
          v = json::Box(MarshalD{std::move(*doc)});
        } else if constexpr (std::is_same_v<T, bson::M>) {
          // The map is not boxed, only its values are. Converting it a second time therefore fails
          // at a boxed value such as NumberInt, where a MarshalD would pass.
          return convertKeys(x);
        } else if constexpr (std::is_same_v<T, bson::A>) {
          for (auto& e : x) {
            if (base::Error err = convertInPlace(e)) return err;
          }
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const bson::Extension>>) {
          // Already converted: an ordered document on its way to the writer.
          if (json::Unbox<MarshalD>(v)) return {};
          // Other boxed values are refused, even those with a written form, such as NumberLong.
          return unsupported(v);
        } else {
          return unsupported(v);
        }
        return {};
      },
      var);
}

}  // namespace

std::expected<bson::Value, base::Error> ConvertBSONValueToJSON(bson::Value value) {
  if (base::Error err = convertInPlace(value)) return std::unexpected(std::move(err));
  return value;
}

base::Error convertKeys(bson::M& doc) {
  for (auto& [key, value] : doc) {
    if (base::Error err = convertInPlace(value)) return err;
  }
  return {};
}

}  // namespace common::bsonutil
