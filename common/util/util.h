// Small shared pieces of the database tools: the termination error, truthiness
// and number conversion of decoded values, server addresses from the connection
// options, and the database and collection name rules.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/bson/value.h"

namespace common::util {

// "received termination signal": the one value with which document readers stop
// on an interrupt; entry points recognise it (also wrapped) to pick the exit status.
const base::Error& ErrTerminated();

// Truthiness of a decoded value. Null (an absent value) and undefined are false;
// texts, documents, maps, arrays and other records are true whatever they hold;
// numbers, booleans and dates are true when they are not zero. An extended JSON
// value is judged by the value it stands for in BSON.
bool IsTruthy(const bson::Value& value);
inline bool IsFalsy(const bson::Value& value) { return !IsTruthy(value); }

// Numeric values (32/64-bit integers, doubles, and extended JSON numbers) as the
// platform's int (32 bits) or as uint32: integers keep their low 32 bits,
// doubles lose their fraction toward zero (and saturate outside the range).
// Null fails with "cannot convert nil value"; any other kind with
// "cannot convert <type> to <target>".
std::expected<int32_t, base::Error> ToInt(const bson::Value& value);
std::expected<uint32_t, base::Error> ToUInt32(const bson::Value& value);

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Each '/' replaced by the platform's path separator.
std::string ToUniversalPath(std::string_view path, char separator = kPathSeparator);

// "set/host1,host2" → ({"host1", "host2"}, "set"); without '/' the set name is empty.
std::pair<std::vector<std::string>, std::string> ParseConnectionString(std::string_view text);

// The host name used when no host is given.
inline constexpr std::string_view kLoopbackHost = "localhost";

// Server addresses for the --host and --port options: an empty host means the
// local machine (":27017" unless a port is given); a port is appended to every
// host, also to one that already names a port.
std::vector<std::string> CreateConnectionAddrs(std::string_view host, std::string_view port);

// Database names: at most 63 bytes, none of / \ . blank " NUL $. The empty name passes.
base::Error ValidateDBName(std::string_view name);
// Collection names: not empty, no $ and no NUL.
base::Error ValidateCollectionGrammar(std::string_view name);

bool StringSliceContains(const std::vector<std::string>& list, std::string_view text);

}  // namespace common::util
