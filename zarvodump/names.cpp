#include "zarvodump/names.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/format.h"
#include "base/windows_names.h"
#include "common/util/util.h"

namespace zarvodump {

std::pair<bool, char32_t> checkStringForPathSeparator(std::string_view text) {
  // Both separators are ASCII, and UTF-8 never uses ASCII bytes inside a
  // longer sequence, so a byte scan finds the same first separator as a walk
  // by characters.
  for (char c : text) {
    if (c == '/' || c == '\\') return {true, static_cast<char32_t>(c)};
  }
  return {false, 0};
}

namespace {

bool isPathSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

}  // namespace

std::string unsafeFileName(std::string_view name, bool folder) {
  if (name == "." || name == "..") return base::Sprintf("the name %q is a relative path step", name);
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20) return base::Sprintf("the name %q holds the control character 0x%x", name, std::string(1, c));
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return base::Sprintf("the name %q holds the character '%c', which Windows does not allow in file names", name,
                           static_cast<char32_t>(c));
    }
  }
  if (base::IsWindowsDeviceName(name)) {
    return base::Sprintf("the name %q is reserved for a device on Windows", name);
  }
  // A collection's files get an extension after its name; a database's folder
  // is the name itself, and Windows drops a trailing dot or blank from it.
  if (folder && !name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return base::Sprintf("the name %q ends with a dot or a blank, which Windows drops from folder names", name);
  }
  return {};
}

#ifdef _WIN32
namespace {
// Whether the caller's own path (the first part) names a network share; a root
// joined with a name ("\\" + "d") must not turn into one.
bool startsWithShare(const std::vector<std::string_view>& parts) {
  for (std::string_view p : parts) {
    if (!p.empty()) return p.size() >= 2 && isPathSeparator(p[0]) && isPathSeparator(p[1]);
  }
  return false;
}
}  // namespace
#endif

std::string joinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += common::util::kPathSeparator;
    joined += p;
  }
  if (joined.empty()) return "";

  // Clean: the volume (Windows "C:") and a leading separator are kept, then
  // the elements with "." dropped and ".." resolved where it can be.
  std::string prefix;
#ifdef _WIN32
  if (joined.size() >= 2 && joined[1] == ':' && std::isalpha(static_cast<unsigned char>(joined[0]))) {
    prefix = joined.substr(0, 2);
    joined.erase(0, 2);
  } else if (startsWithShare(parts)) {
    prefix = "\\\\";  // a network share: \\server\share\...
    joined.erase(0, 2);
  }
#endif
  bool rooted = !joined.empty() && isPathSeparator(joined[0]);
  std::vector<std::string> elems;
  size_t i = 0;
  while (i < joined.size()) {
    size_t j = i;
    while (j < joined.size() && !isPathSeparator(joined[j])) ++j;
    std::string elem = joined.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    elems.push_back(std::move(elem));
  }
  std::string out = prefix;
  if (rooted) out += common::util::kPathSeparator;
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += common::util::kPathSeparator;
    out += elems[k];
  }
  if (out.empty() || out == prefix) out += ".";
  return out;
}

namespace {

// The first two names of the list that Windows, ignoring letter case, would
// take for one, or nullopt.
std::optional<std::pair<std::string, std::string>> firstCaseCollision(const std::vector<std::string>& names) {
  std::map<std::string, std::string> byUpper;
  for (const auto& n : names) {
    auto [it, fresh] = byUpper.emplace(base::WindowsUpper(n), n);
    if (!fresh && it->second != n) return std::pair{it->second, n};
  }
  return std::nullopt;
}

}  // namespace

base::Error checkCaseCollisions(const common::intents::Manager& manager) {
  std::vector<std::string> dbs;
  std::map<std::string, std::vector<std::string>> collections;
  for (const auto& intent : manager.Intents()) {
    if (intent->DB.empty()) continue;  // the oplog sits beside the databases under a fixed name
    if (std::find(dbs.begin(), dbs.end(), intent->DB) == dbs.end()) dbs.push_back(intent->DB);
    collections[intent->DB].push_back(intent->C);
  }
  if (auto both = firstCaseCollision(dbs)) {
    return base::Errorf(
        "databases \"%v\" and \"%v\" differ only in letter case and would share one folder on "
        "Windows; dump them one at a time with --db and different --out folders",
        both->first, both->second);
  }
  for (const auto& [db, names] : collections) {
    if (auto both = firstCaseCollision(names)) {
      return base::Errorf(
          "collections \"%v.%v\" and \"%v.%v\" differ only in letter case and would share one file "
          "on Windows; dump them one at a time with --collection and different --out folders",
          db, both->first, db, both->second);
    }
  }
  return {};
}

}  // namespace zarvodump
