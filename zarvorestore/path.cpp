#include "zarvorestore/path.h"

#include <vector>

namespace zarvorestore::path {

namespace {

bool isSep(char c, Style s) { return c == '/' || (s == Style::Windows && c == '\\'); }
char sep(Style s) { return s == Style::Windows ? '\\' : '/'; }

// Where the component starting at i ends (at a separator or the end).
size_t componentEnd(std::string_view p, size_t i, Style s) {
  while (i < p.size() && !isSep(p[i], s)) ++i;
  return i;
}

// The volume with its separators written the system's way.
std::string volumeOf(std::string_view p, Style s) {
  std::string v(p.substr(0, VolumeLen(p, s)));
  for (char& c : v) {
    if (isSep(c, s)) c = sep(s);
  }
  return v;
}

}  // namespace

size_t VolumeLen(std::string_view p, Style s) {
  if (s != Style::Windows) return 0;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() >= 2 && p[1] == ':' && letter(p[0])) return 2;
  if (p.size() < 3 || !isSep(p[0], s) || !isSep(p[1], s) || isSep(p[2], s)) return 0;
  size_t i = componentEnd(p, 2, s);
  std::string_view first = p.substr(2, i - 2);
  if (first == "?" || first == ".") {
    // A device or long path: \\?\C: or \\?\UNC\host\share.
    if (i >= p.size()) return i;
    size_t j = componentEnd(p, i + 1, s);
    std::string_view next = p.substr(i + 1, j - i - 1);
    if (next.size() == 3 && (next[0] == 'U' || next[0] == 'u') && (next[1] == 'N' || next[1] == 'n') &&
        (next[2] == 'C' || next[2] == 'c')) {
      if (j >= p.size()) return j;
      size_t host = componentEnd(p, j + 1, s);
      if (host >= p.size()) return host;
      return componentEnd(p, host + 1, s);
    }
    return j;
  }
  // \\host\share
  if (i >= p.size()) return i;
  return componentEnd(p, i + 1, s);
}

std::string Clean(std::string_view p, Style s) {
  size_t vlen = VolumeLen(p, s);
  std::string vol = volumeOf(p, s);
  p.remove_prefix(vlen);
  // A drive with no path ("C:") is that drive's current directory; any other
  // volume alone is its own root.
  if (p.empty() && !vol.empty()) return vol.size() == 2 ? vol + "." : vol + sep(s);
  if (p.empty()) return ".";
  bool rooted = isSep(p[0], s);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && isSep(p[i], s)) ++i;
    size_t start = i;
    i = componentEnd(p, i, s);
    std::string_view part = p.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = vol;
  if (rooted) out += sep(s);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep(s);
    out += parts[k];
  }
  if (out == vol) out += '.';
  return out.empty() ? "." : out;
}

std::string Join(std::string_view dir, std::string_view name, Style s) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return Clean(name, s);
  std::string joined(dir);
  // "C:" + "x" stays drive-relative: "C:x", not "C:\x".
  if (!(VolumeLen(dir, s) == 2 && dir.size() == 2)) joined += sep(s);
  joined += name;
  return Clean(joined, s);
}

std::string Dir(std::string_view p, Style s) {
  size_t vlen = VolumeLen(p, s);
  size_t i = p.size();
  while (i > vlen && !isSep(p[i - 1], s)) --i;
  std::string dir = Clean(p.substr(vlen, i - vlen), s);
  if (vlen == 0) return dir;
  std::string vol = volumeOf(p, s);
  // The parent of an entry at a share's root is the share root itself.
  if (dir == "." && vlen > 2) return vol + sep(s);
  return vol + dir;
}

std::string Base(std::string_view p, Style s) {
  if (p.empty()) return ".";
  while (p.size() > 1 && isSep(p.back(), s)) p.remove_suffix(1);
  p.remove_prefix(VolumeLen(p, s));
  if (p.empty() || (p.size() == 1 && isSep(p[0], s))) return std::string(1, sep(s));
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1], s)) --i;
  std::string_view b = p.substr(i);
  return b.empty() ? "." : std::string(b);
}

}  // namespace zarvorestore::path
