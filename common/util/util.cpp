/*
 * Converts BSON values to truth values and 32-bit integers, splits and builds connection
 * addresses, and checks database and collection names. The value functions share one path: a null
 * extension is dealt with first, then Unwrap replaces an extension by the value it stands for, and
 * the plain type decides. CreateConnectionAddrs builds on ParseConnectionString, and both name
 * checks pass their own character list to FindIllegal.
 */
#include "common/util/util.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "base/format.h"

namespace common::util {

// Built on the first call and shared by later ones; the initialization of a local static is
// thread-safe.
const base::Error& ErrTerminated() {
  static const base::Error err = base::NewError("received termination signal");
  return err;
}

namespace {

// Truthiness of a value that is not an extension.
bool TruthyPlain(const bson::Value& value) {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bson::Null> || std::is_same_v<T, bson::Undefined>) {
          return false;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_arithmetic_v<T>) {
          // NaN differs from 0 and is therefore true.
          return v != 0;
        } else if constexpr (std::is_same_v<T, bson::DateTime>) {
          // The instant 1970-01-01T00:00:00Z is false, like the number 0.
          return v.millis != 0;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const bson::Extension>>) {
          return v != nullptr;  // unreachable: extensions are unwrapped first
        } else {
          return true;  // texts, documents, arrays and records
        }
      },
      value.variant());
}

// The value an extension stands for; other values unchanged.
const bson::Value& Unwrap(const bson::Value& value, bson::Value& holder) {
  // The result refers either to value or to holder, so both must outlive it. A null extension
  // comes back unchanged, which is why callers test IsNilExtension first.
  if (const auto* ext = value.Get<std::shared_ptr<const bson::Extension>>()) {
    if (*ext) {
      holder = (*ext)->ToBSON();
      return holder;
    }
  }
  return value;
}

bool IsNilExtension(const bson::Value& value) {
  const auto* ext = value.Get<std::shared_ptr<const bson::Extension>>();
  return ext && !*ext;
}

// An integer or a truncated double, as a 64-bit number; doubles saturate at the
// given bounds (NaN gives 0), integers pass unchanged so that callers keep
// their low bits.
template <class Target>
std::expected<Target, base::Error> Convert(const bson::Value& value, std::string_view target) {
  if (value.Is<bson::Null>() || IsNilExtension(value)) {
    return std::unexpected(base::NewError("cannot convert nil value"));
  }
  bson::Value holder;
  const bson::Value& v = Unwrap(value, holder);
  // The detour through unsigned keeps the low 32 bits: int32 -1 becomes 4294967295 as uint32, and
  // int64 4294967297 becomes 1 in either target.
  if (const auto* i = v.Get<int32_t>()) return static_cast<Target>(static_cast<uint32_t>(*i));
  if (const auto* i = v.Get<int64_t>()) return static_cast<Target>(static_cast<uint64_t>(*i));
  if (const auto* d = v.Get<double>()) {
    if (std::isnan(*d)) return Target{0};
    constexpr double lo = static_cast<double>(std::numeric_limits<Target>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Target>::max());
    // The bounds are checked before the cast because converting a double outside the target's
    // range is undefined. For int, 3e9 gives 2147483647 and -3.7 gives -3; for uint32, -3.7 gives
    // 0.
    if (*d <= lo) return std::numeric_limits<Target>::min();
    if (*d >= hi) return std::numeric_limits<Target>::max();
    return static_cast<Target>(std::trunc(*d));
  }
  return std::unexpected(base::Errorf("cannot convert %v to %v", value.TypeName(), target));
}

}  // namespace

bool IsTruthy(const bson::Value& value) {
  if (IsNilExtension(value)) return false;
  bson::Value holder;
  return TruthyPlain(Unwrap(value, holder));
}

std::expected<int32_t, base::Error> ToInt(const bson::Value& value) { return Convert<int32_t>(value, "int"); }

std::expected<uint32_t, base::Error> ToUInt32(const bson::Value& value) { return Convert<uint32_t>(value, "uint32"); }

// Goes from slashes to the separator, not back: a/b with ':' becomes a:b.
std::string ToUniversalPath(std::string_view path, char separator) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = separator;
  }
  return out;
}

// rs0/a:1,b:2 gives the hosts a:1 and b:2 and the set name rs0. Empty pieces are kept, so an empty
// text yields one empty host.
std::pair<std::vector<std::string>, std::string> ParseConnectionString(std::string_view text) {
  std::string set_name;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    set_name = text.substr(0, slash);
    text.remove_prefix(slash + 1);
  }
  std::vector<std::string> hosts;
  for (;;) {
    auto comma = text.find(',');
    hosts.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return {std::move(hosts), std::move(set_name)};
}

// With both empty the result is the loopback host with :27017. With a host and no port the hosts
// stay as written; a set name in front of them is dropped.
std::vector<std::string> CreateConnectionAddrs(std::string_view host, std::string_view port) {
  std::vector<std::string> addrs;
  if (host.empty()) {
    addrs.emplace_back(kLoopbackHost);
    if (port.empty()) addrs.back() += ":27017";
  } else {
    addrs = ParseConnectionString(host).first;
  }
  if (!port.empty()) {
    for (auto& a : addrs) {
      a += ':';
      a += port;
    }
  }
  return addrs;
}

namespace {

base::Error FindIllegal(std::string_view name, std::string_view chars) {
  for (char c : chars) {
    if (name.find(c) != std::string_view::npos) {
      return base::Errorf("illegal character '%c' found in '%v'", c, name);
    }
  }
  return {};
}

}  // namespace

base::Error ValidateDBName(std::string_view name) {
  if (name.size() > 63) return base::Errorf("db name '%v' is longer than 63 characters", name);
  // The length is given because the list contains a NUL, which would end a plain C string before
  // the dollar sign.
  return FindIllegal(name, std::string_view("/\\. \"\0$", 7));
}

base::Error ValidateCollectionGrammar(std::string_view name) {
  if (name.empty()) return base::NewError("collection name cannot be an empty string");
  return FindIllegal(name, std::string_view("$\0", 2));
}

bool StringSliceContains(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& s : list) {
    if (s == text) return true;
  }
  return false;
}

}  // namespace common::util
