// Value helpers of the stand-in server: the server's ordering of values across
// kinds, equality keys for unique indexes, dotted-path lookup and the shell-like
// text form that server error messages quote values in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bson/value.h"

namespace testserver {

// The rank of a value's kind in the server's sort order: MinKey, null, numbers,
// strings and symbols, documents, arrays, binary, object ids, booleans, dates,
// timestamps, regular expressions, db pointers, code, code with scope, MaxKey.
// Values of different ranks never compare equal.
int KindRank(const bson::Value& v);

// <0, 0, >0 in the server's order. Numbers of every width compare by value.
int Compare(const bson::Value& a, const bson::Value& b);
int CompareDocs(const bson::D& a, const bson::D& b);

// A byte string that is equal for two values exactly when Compare says they
// are equal (1, 1L and 1.0 give the same key).
std::string EqualityKey(const bson::Value& v);

bool IsNumber(const bson::Value& v);
// The numeric value of a number, or nullopt.
std::optional<double> AsDouble(const bson::Value& v);
std::optional<int64_t> AsInt64(const bson::Value& v);
// The server's truth of an option value (a number other than 0, true, or any
// other kind than null/undefined/false).
bool Truthy(const bson::Value& v);

// Every value a dotted path reaches in a document. An array met on the way is
// looked into element by element (or by a numeric step); an array at the end
// contributes itself and each of its elements.
void ValuesAtPath(const bson::D& doc, std::string_view path, std::vector<const bson::Value*>& out);
// The value at a dotted path without looking into arrays, or nullptr.
const bson::Value* ValueAtPath(const bson::D& doc, std::string_view path);

// Shell-like text of a value or document, as servers quote them in messages:
// { _id: ObjectId('...'), name: "x", n: 5 }.
std::string ShellText(const bson::Value& v);
std::string ShellText(const bson::D& d);

// Removes Extension and M values in favour of their plain BSON forms, so the
// comparisons above see only ordinary kinds.
bson::Value Plain(const bson::Value& v);

}  // namespace testserver
