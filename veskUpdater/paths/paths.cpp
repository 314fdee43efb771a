/*
 * Works on paths as text in three steps: VolumeNameLength measures the volume name, Elements
 * splits what follows, and CleanRest resolves the dots and puts the elements together again. Clean
 * joins these steps, and Join and Dir end in the same cleaning, so their results have one normal
 * form. LiesInside depends on that form: it cleans both paths before comparing volume, root and
 * elements in turn.
 */
#include "veskUpdater/paths/paths.h"

#include <vector>

namespace vesk::paths {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes outside A to Z pass unchanged, so accented letters in UTF-8 that differ only in case count
// as different names.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b, Rules rules) {
  if (a.size() != b.size()) return false;
  if (rules == Rules::kPosix) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// The elements of a path without its volume name, "" and "." left out.
std::vector<std::string_view> Elements(std::string_view rest, Rules rules) {
  // The views point into the caller's text, which must outlive the returned list.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j], rules)) ++j;
    std::string_view e = rest.substr(i, j - i);
    if (!e.empty() && e != ".") out.push_back(e);
    i = j + 1;
  }
  return out;
}

// Cleans the part after the volume name; a UNC volume is always rooted.
std::string CleanRest(std::string_view rest, bool rooted, Rules rules) {
  std::vector<std::string_view> stack;
  for (std::string_view e : Elements(rest, rules)) {
    if (e == "..") {
      // A ".." cancels the name before it, but not an earlier ".." that was kept. Unrooted
      // "a/../../b" pushes and pops "a", keeps the second ".." and ends as "../b"; rooted, that
      // ".." is dropped and the result is "/b".
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(e);
      }
      continue;
    }
    stack.push_back(e);
  }
  std::string out;
  const char sep = Separator(rules);
  if (rooted) out += sep;
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += sep;
    out += stack[i];
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string VolumeOf(std::string_view p, Rules rules) {
  std::string vol(p.substr(0, VolumeNameLength(p, rules)));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  return vol;
}

bool RootedAfterVolume(std::string_view p, size_t vol_len, Rules rules) {
  // A drive name has exactly two characters and a UNC name at least three, so the length alone
  // tells them apart.
  if (vol_len > 2) return true;  // UNC
  return vol_len < p.size() && IsSeparator(p[vol_len], rules);
}

}  // namespace

bool IsSeparator(char c, Rules rules) { return c == '/' || (rules == Rules::kWindows && c == '\\'); }

char Separator(Rules rules) { return rules == Rules::kWindows ? '\\' : '/'; }

size_t VolumeNameLength(std::string_view p, Rules rules) {
  if (rules == Rules::kPosix) return 0;
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return 2;
  // The third character must not be a separator, so "\\\x" has no volume name and is merely a
  // rooted path.
  if (p.size() >= 3 && IsSeparator(p[0], rules) && IsSeparator(p[1], rules) && !IsSeparator(p[2], rules)) {
    size_t i = 2;
    while (i < p.size() && !IsSeparator(p[i], rules)) ++i;  // host
    if (i >= p.size()) return p.size();
    ++i;
    size_t share = i;
    while (i < p.size() && !IsSeparator(p[i], rules)) ++i;
    if (i == share) return p.size();  // "\\host\" without a share
    // The separator after the share is not counted: "\\host\share\x" gives 12, and the rest begins
    // with "\".
    return i;
  }
  return 0;
}

bool IsAbs(std::string_view p, Rules rules) {
  if (rules == Rules::kPosix) return !p.empty() && p[0] == '/';
  size_t vol = VolumeNameLength(p, rules);
  // Both parts are needed: "\x" is rooted but has no volume, and "C:x" has a volume but is not
  // rooted.
  return vol > 0 && RootedAfterVolume(p, vol, rules);
}

std::string Clean(std::string_view p, Rules rules) {
  size_t vol_len = VolumeNameLength(p, rules);
  std::string vol = VolumeOf(p, rules);
  bool rooted = RootedAfterVolume(p, vol_len, rules);
  vol.append(CleanRest(p.substr(vol_len), rooted, rules));
  return vol;
}

std::string Join(std::string_view a, std::string_view b, Rules rules) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b, rules);
  if (b.empty()) return Clean(a, rules);
  std::string joined(a);
  // "C:" joined with "x" is "C:x", on the drive's current folder, as the
  // system reads it; a separator between them would make it rooted.
  if (!(rules == Rules::kWindows && a.size() == 2 && VolumeNameLength(a, rules) == 2)) {
    joined += Separator(rules);
  }
  joined += b;
  return Clean(joined, rules);
}

std::string Dir(std::string_view p, Rules rules) {
  size_t vol_len = VolumeNameLength(p, rules);
  // The scan stops at the volume name, so a drive or share is never cut. For "C:\a" the head is
  // "\", which has no elements, and the root alone gives "C:\".
  size_t i = p.size();
  while (i > vol_len && !IsSeparator(p[i - 1], rules)) --i;
  std::string_view head = p.substr(vol_len, i - vol_len);
  bool rooted = RootedAfterVolume(p, vol_len, rules);
  std::string out = VolumeOf(p, rules);
  out.append(CleanRest(head, rooted, rules));
  return out;
}

bool LiesInside(std::string_view dest, std::string_view target, Rules rules) {
  std::string d = Clean(dest.empty() ? std::string_view(".") : dest, rules);
  std::string t = Clean(target, rules);
  size_t dv = VolumeNameLength(d, rules);
  size_t tv = VolumeNameLength(t, rules);
  if (!SameName(std::string_view(d).substr(0, dv), std::string_view(t).substr(0, tv), rules)) {
    return false;
  }
  // A rooted and an unrooted path cannot be compared without knowing the current folder, so "/opt"
  // does not hold "opt/x".
  if (RootedAfterVolume(d, dv, rules) != RootedAfterVolume(t, tv, rules)) return false;
  std::vector<std::string_view> de = Elements(std::string_view(d).substr(dv), rules);
  std::vector<std::string_view> te = Elements(std::string_view(t).substr(tv), rules);
  // Besides rejecting targets above dest, this keeps te[i] in range in the loop below.
  if (te.size() < de.size()) return false;
  // A cleaned "." has no elements, so for the current folder the loop does nothing and the last
  // check decides. For dest ".." and target "../../x" the first elements match, and the next one,
  // "..", puts the target outside.
  for (size_t i = 0; i < de.size(); ++i) {
    if (!SameName(de[i], te[i], rules)) return false;
  }
  // Cleaned paths hold ".." only at their start: one more than dest has
  // climbs out of it.
  return te.size() == de.size() || te[de.size()] != "..";
}

}  // namespace vesk::paths
