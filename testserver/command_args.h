// Readers of command arguments and builders of common replies, shared by the
// files that hold the server's commands (one file per family of commands).
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bson/value.h"
#include "testserver/engine.h"
#include "testserver/values.h"

namespace testserver::args {

inline constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
// Two documents of the largest size fit in one message; three, at 50331648 bytes, do not.
inline constexpr int32_t kMaxMessageSize = 48'000'000;

// Null means that the key is absent, which the readers below turn into their default.
inline const bson::Value* Get(const bson::D& d, std::string_view key) { return bson::Lookup(d, key); }

// A missing field, a field of another type and a stored empty string all give ""; use Get where
// the difference matters.
inline std::string GetString(const bson::D& d, std::string_view key) {
  const bson::Value* v = Get(d, key);
  if (v) {
    if (auto* s = v->Get<std::string>()) return *s;
  }
  return "";
}

inline bson::D GetDoc(const bson::D& d, std::string_view key) {
  const bson::Value* v = Get(d, key);
  return v ? ToD(*v) : bson::D{};
}

// def also replaces a value that AsInt64 cannot convert, so a wrong type is not reported.
inline int64_t GetInt(const bson::D& d, std::string_view key, int64_t def) {
  const bson::Value* v = Get(d, key);
  if (!v) return def;
  auto i = AsInt64(*v);
  return i ? *i : def;
}

// Unlike in GetInt, def counts only for a missing field; a present one of whatever type is judged
// by Truthy.
inline bool GetBool(const bson::D& d, std::string_view key, bool def) {
  const bson::Value* v = Get(d, key);
  return v ? Truthy(*v) : def;
}

// Fields every command may carry that are not part of its own arguments.
inline bool IsGenericField(std::string_view key) {
  static const char* const kGeneric[] = {"$db",        "$readPreference", "lsid",      "$clusterTime",
                                         "txnNumber",  "apiVersion",      "apiStrict", "apiDeprecationErrors",
                                         "comment",    "writeConcern",    "maxTimeMS", "$queryOptions",
                                         "autocommit", "readConcern"};
  for (const char* g : kGeneric) {
    if (key == g) return true;
  }
  return false;
}

inline std::pair<std::string, std::string> SplitNs(std::string_view ns) {
  // Only the first dot splits, as collection names may hold dots: "local.oplog.rs" gives "local"
  // and "oplog.rs".
  size_t dot = ns.find('.');
  if (dot == std::string_view::npos) return {std::string(ns), ""};
  return {std::string(ns.substr(0, dot)), std::string(ns.substr(dot + 1))};
}

// One version as text and as numbers; change both together.
struct VersionInfo {
  const char* version;
  std::array<int, 4> array;
};

// Out-of-range values take the nearest end: 0 or less gives 2.4.14, and 8 and above gives 4.2.25.
inline VersionInfo VersionFor(int wire) {
  if (wire <= 1) return {"2.4.14", {2, 4, 14, 0}};
  if (wire == 2) return {"2.6.12", {2, 6, 12, 0}};
  if (wire == 3) return {"3.0.15", {3, 0, 15, 0}};
  if (wire == 4) return {"3.2.22", {3, 2, 22, 0}};
  if (wire == 5) return {"3.4.24", {3, 4, 24, 0}};
  if (wire == 6) return {"3.6.23", {3, 6, 23, 0}};
  if (wire == 7) return {"4.0.28", {4, 0, 28, 0}};
  return {"4.2.25", {4, 2, 25, 0}};
}

// Wall-clock time, which can jump when the system clock is set, so it does not suit measuring
// durations.
inline int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline bson::A DocsToArray(const std::vector<DocPtr>& docs) {
  bson::A a;
  a.reserve(docs.size());
  // Copies each document's bytes undecoded, so the array does not depend on docs afterwards.
  for (const auto& d : docs) a.emplace_back(bson::RawDoc{std::string(*d)});
  return a;
}

// {cursor: {id, ns, <batch name>: [...]}, ok: 1}, built without copying the
// batch (initializer lists would copy it).
inline bson::D CursorDoc(int64_t id, std::string ns, const char* batch_name, bson::A batch) {
  bson::D cursor;
  cursor.reserve(3);
  cursor.push_back({"id", id});
  cursor.push_back({"ns", std::move(ns)});
  // batch is taken by value, so the caller must move it in as well, or the copy happens at the
  // call.
  cursor.push_back({batch_name, bson::Value(std::move(batch))});
  bson::D reply;
  reply.reserve(2);
  reply.push_back({"cursor", bson::Value(std::move(cursor))});
  reply.push_back({"ok", 1.0});
  return reply;
}

// 0 is BSON's generic binary subtype.
inline bson::Binary Payload(std::string s) { return bson::Binary{0, std::move(s)}; }

}  // namespace testserver::args
