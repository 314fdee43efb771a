/*
 * Compares a field name with an object key without regard to case, in four ways that range from a
 * byte mask to Unicode orbits. foldFunc picks one by the bytes of the name, and the three ASCII
 * comparisons rely on that choice: given another kind of name they can match wrongly.
 */
#include "common/json/fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/json/text.h"

namespace common::json {

namespace {

// Clears the bit that separates ASCII cases: 'a' (0x61) becomes 'A' (0x41). It also merges
// non-letters, such as '`' with '@'.
constexpr unsigned char kCaseMask = static_cast<unsigned char>(~0x20);
constexpr uint32_t kKelvin = 0x212A;
constexpr uint32_t kSmallLongEss = 0x017F;

struct Orbit {
  uint32_t rune;
  uint32_t rep;
};

// Must be sorted by rune, because orbitRep searches it by halves.
constexpr Orbit kOrbits[] = {
#include "common/json/fold_orbits.inc"
};

// The smallest member of r's case-fold orbit (r itself when it folds alone).
uint32_t orbitRep(uint32_t r) {
  auto it = std::lower_bound(std::begin(kOrbits), std::end(kOrbits), r,
                             [](const Orbit& o, uint32_t v) { return o.rune < v; });
  // lower_bound gives the first entry not below r, which may belong to another rune.
  return it != std::end(kOrbits) && it->rune == r ? it->rep : r;
}

bool isASCIILetter(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

}  // namespace

bool equalFoldUnicode(std::string_view s, std::string_view t) {
  // Byte lengths are not compared first, since k takes one byte and the Kelvin sign three.
  while (!s.empty() && !t.empty()) {
    DecodedRune a = DecodeRune(s);
    DecodedRune b = DecodeRune(t);
    s.remove_prefix(a.size);
    t.remove_prefix(b.size);
    if (a.rune != b.rune && orbitRep(a.rune) != orbitRep(b.rune)) return false;
  }
  return s.empty() && t.empty();
}

bool equalFoldRight(std::string_view s, std::string_view t) {
  for (unsigned char sb : s) {
    if (t.empty()) return false;
    unsigned char tb = static_cast<unsigned char>(t[0]);
    if (tb < 0x80) {
      if (sb != tb) {
        unsigned char upper = sb & kCaseMask;
        // Without the letter range, '@' would match '`'.
        if (upper < 'A' || upper > 'Z' || upper != (tb & kCaseMask)) return false;
      }
      t.remove_prefix(1);
      continue;
    }
    // sb is ASCII and t is not: only the Kelvin sign and the long s fold to
    // ASCII letters.
    DecodedRune d = DecodeRune(t);
    switch (sb) {
      case 's':
      case 'S':
        if (d.rune != kSmallLongEss) return false;
        break;
      case 'k':
      case 'K':
        if (d.rune != kKelvin) return false;
        break;
      default: return false;
    }
    t.remove_prefix(d.size);
  }
  return t.empty();
}

bool asciiEqualFold(std::string_view s, std::string_view t) {
  if (s.size() != t.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char sb = static_cast<unsigned char>(s[i]);
    unsigned char tb = static_cast<unsigned char>(t[i]);
    if (sb == tb) continue;
    // Checking sb is enough: a byte whose masked value equals a masked letter is that letter in
    // either case.
    if (!isASCIILetter(sb) || (sb & kCaseMask) != (tb & kCaseMask)) return false;
  }
  return true;
}

bool simpleLetterEqualFold(std::string_view s, std::string_view t) {
  if (s.size() != t.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs no letter check because the name holds letters only.
    if ((static_cast<unsigned char>(s[i]) & kCaseMask) != (static_cast<unsigned char>(t[i]) & kCaseMask)) {
      return false;
    }
  }
  return true;
}

}  // namespace common::json
