/*
 * Turns the text of a write concern into driver settings in two stages. constructWCObject reads
 * the text as a JSON document or, failing that, as a number or mode name. BuildWriteConcern then
 * adapts the result to the node type and logs it. A refused value and an empty optional both pass
 * through the second stage unchanged, so a caller tests the expected first and the optional inside
 * it second.
 */
#include "common/db/write_concern.h"

#include <charconv>
#include <cstdint>

#include "common/db/session_provider.h"
#include "common/json/decode.h"
#include "common/log/log.h"
#include "common/util/util.h"

namespace common::db {

namespace {

base::Error invalidArgument(std::string_view name, const bson::Value& value) {
  return base::Errorf("invalid '%v' argument: %v", name, value);
}

// A decimal integer of the platform's int width, with an optional sign.
std::optional<int32_t> decimalInt(std::string_view text) {
  // from_chars accepts a minus but not a plus, so the plus is removed by hand. "+-3" is refused
  // here, because without its plus it would read as -3.
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text[0] == '-')) return std::nullopt;
  int32_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // Trailing characters and overflow both give nullopt: 2147483648 does not fit, so the caller
  // takes it as a mode name.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::expected<std::optional<driver::Safe>, base::Error> constructWCObject(std::string_view text) {
  driver::Safe wc;
  // Captures wc by reference and so judges the settings as they stand when it is called, after the
  // fields are filled in.
  auto result = [&]() -> std::optional<driver::Safe> {
    // Without a mode, w or journal nothing is acknowledged, whatever fsync
    // and the time-out say.
    if (wc.wmode.empty() && wc.w == 0 && !wc.j) return std::nullopt;
    return wc;
  };

  bson::M doc;
  if (json::Unmarshal(text, &doc)) {
    // Not a document: a number of servers or a mode name.
    if (auto n = decimalInt(text)) {
      if (*n < 0) return std::unexpected(invalidArgument("w", *n));
      wc.w = *n;
    } else {
      wc.wmode = std::string(text);
    }
    return result();
  }
  if (auto it = doc.find("j"); it != doc.end() && util::IsTruthy(it->second)) wc.j = true;
  if (auto it = doc.find("fsync"); it != doc.end() && util::IsTruthy(it->second)) wc.fsync = true;
  if (auto it = doc.find("wtimeout"); it != doc.end()) {
    auto n = util::ToInt(it->second);
    if (!n) return std::unexpected(invalidArgument("wtimeout", it->second));
    wc.wtimeout = *n;
  }
  if (auto it = doc.find("w"); it != doc.end()) {
    // The number is tried before the text: 2.9 becomes 2, while a quoted "2" stays a mode name.
    if (auto n = util::ToInt(it->second)) {
      if (*n < 0) return std::unexpected(invalidArgument("w", *n));
      wc.w = *n;
    } else if (auto* mode = it->second.Get<std::string>()) {
      wc.wmode = *mode;
    } else {
      return std::unexpected(invalidArgument("w", it->second));
    }
  }
  return result();
}

std::expected<std::optional<driver::Safe>, base::Error> BuildWriteConcern(std::string_view text,
                                                                          std::string_view nodeType) {
  auto wc = constructWCObject(text);
  if (!wc) return wc;
  if (!*wc) {
    log::Log(log::VerbosityDetail, "using unacknowledged write concern");
    return wc;
  }
  driver::Safe& s = **wc;
  // Reached only by acknowledged settings, so "0" stays unacknowledged on a standalone server
  // instead of being raised to 1.
  if (nodeType == Standalone) {
    log::Logf(log::VerbosityDetail, "standalone server: setting write concern %v to 1", "w");
    s.w = 1;
    s.wmode.clear();
  }
  constexpr std::string_view kFormat = "using write concern: %v='%v', %v=%v, %v=%v, %v=%v";
  if (!s.wmode.empty()) {
    log::Logf(log::VerbosityInfo, kFormat, "w", s.wmode, "j", s.j, "fsync", s.fsync, "wtimeout", s.wtimeout);
  } else {
    log::Logf(log::VerbosityInfo, kFormat, "w", s.w, "j", s.j, "fsync", s.fsync, "wtimeout", s.wtimeout);
  }
  return wc;
}

}  // namespace common::db
