// The write safety of --writeConcern: a bare integer (w), a mode name, or a
// document {w, j, fsync, wtimeout} read with the extended JSON reader.
#include <charconv>

#include "common/log/log.h"
#include "zarvorestore/restore.h"

namespace zarvorestore {

namespace {

bool looksLikeDocument(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  text.remove_prefix(i);
  return text.front() == '{' || text == "null" || text.starts_with("null ");
}

std::expected<std::optional<WriteSafety>, base::Error> constructWCObject(std::string_view text) {
  WriteSafety wc;
  if (looksLikeDocument(text)) {
    // The document form needs the extended JSON decoder.
    return std::unexpected(base::NewError("a write concern document cannot be read yet"));
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  bool integer = ec == std::errc() && end == text.data() + text.size() && !text.empty() &&
                 n >= INT32_MIN && n <= INT32_MAX;
  if (integer) {
    if (n < 0) return std::unexpected(base::Errorf("invalid '%v' argument: %v", "w", n));
    wc.w = static_cast<int>(n);
  } else {
    wc.mode = std::string(text);
  }
  if (wc.mode.empty() && wc.w == 0 && !wc.j) return std::optional<WriteSafety>();
  return std::optional<WriteSafety>(wc);
}

}  // namespace

std::expected<std::optional<WriteSafety>, base::Error> BuildWriteConcern(std::string_view text,
                                                                        std::string_view nodeType) {
  auto wc = constructWCObject(text);
  if (!wc) return wc;
  if (!*wc) {
    common::log::Log(common::log::VerbosityDetail, "using unacknowledged write concern");
    return wc;
  }
  WriteSafety& s = **wc;
  if (nodeType == "standalone") {
    common::log::Logf(common::log::VerbosityDetail, "standalone server: setting write concern %v to 1", "w");
    s.w = 1;
    s.mode.clear();
  }
  if (!s.mode.empty()) {
    common::log::Logf(common::log::VerbosityInfo, "using write concern: %v='%v', %v=%v, %v=%v, %v=%v", "w",
                      s.mode, "j", s.j, "fsync", s.fsync, "wtimeout", s.wtimeout);
  } else {
    common::log::Logf(common::log::VerbosityInfo, "using write concern: %v='%v', %v=%v, %v=%v, %v=%v", "w",
                      s.w, "j", s.j, "fsync", s.fsync, "wtimeout", s.wtimeout);
  }
  return wc;
}

}  // namespace zarvorestore
