#include "base/windows_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>
#include <string>

namespace base {
namespace {

TEST(WindowsNames, DeviceNames) {
  const char* devices[] = {"CON",         "con",         "Prn",         "aux",
                           "NUL",         "nul.txt",     "aux.txt",     "LPT1.log",
                           "COM1",        "com9.tar.gz", "COM0",        "lpt0",
                           "LPT0.x",      "COM\xC2\xB9", "com\xC2\xB2", "LpT\xC2\xB3.txt",
                           "lpt\xC2\xB9", "CONIN$",      "conin$.txt",  "CONOUT$",
                           "ConOut$.log", "NUL ",        "NUL  .txt",   "nul.",
                           "AUX:stream",  "CON..x"};
  for (const char* name : devices) EXPECT_TRUE(IsWindowsDeviceName(name)) << name;

  const char* plain[] = {
      "",        ".",      "..",      "NULL",        "xnul",        "nul_x",           " nul",   "con1", "COM",
      "LPT",     "COM10",  "LPTA",    "COM\xC2\xB4", "COM\xC2\xB0", "COM\xE2\x81\xB4",  // superscript 4: no device
      "CONIN",   "CONOUT", "CONIN$$", "COM1x",       "a.nul",       "dir.con.txt",     "CLOCK$",
      "COM\xC2",  // cut-off sequence
  };
  for (const char* name : plain) EXPECT_FALSE(IsWindowsDeviceName(name)) << name;
}

TEST(WindowsNames, UpperCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"abc-XYZ_09.txt", "ABC-XYZ_09.TXT"},
      {"\xC4\xB1x", "IX"},                         // dotless i
      {"\xC5\xBFx", "SX"},                         // long s
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // é
      {"\xC3\x9F", "\xC3\x9F"},                    // sharp s has no one-character upper case
      {"\xE2\x84\xAA", "\xE2\x84\xAA"},            // the Kelvin sign is upper case already
      {"\xCF\x82\xCF\x83", "\xCE\xA3\xCE\xA3"},    // final and plain sigma
      {"\xC7\x85", "\xC7\x84"},                    // title-case Dž
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},    // Deseret, beyond 16 bits
      {"\xE1\xBE\xB3", "\xE1\xBE\xBC"},            // alpha with ypogegrammeni: one character
      {"a\xFF"
       "b\xC3",
       "A\xFF"
       "B\xC3"},                         // invalid bytes are kept
      {"\xC0\xAF", "\xC0\xAF"},          // an overlong form is not a character
      {"\xED\xA0\x80", "\xED\xA0\x80"},  // nor is a surrogate
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WindowsUpper(in), want) << in;
}

#ifndef _WIN32
std::string Utf8Of(wint_t c) {
  std::mbstate_t state{};
  char buf[MB_LEN_MAX];
  size_t n = std::wcrtomb(buf, static_cast<wchar_t>(c), &state);
  return n == static_cast<size_t>(-1) ? std::string() : std::string(buf, n);
}

// The table is generated from the C library's mapping: every code point
// must still agree with it.
TEST(WindowsNames, UpperCaseAgreesWithTheCLibrary) {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = current ? current : "C";
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  int mismatches = 0;
  for (wint_t c = 1; c < 0x110000 && mismatches < 10; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (WindowsUpper(Utf8Of(c)) != Utf8Of(std::towupper(c))) {
      ADD_FAILURE() << "U+" << std::hex << c;
      ++mismatches;
    }
  }
  std::setlocale(LC_CTYPE, saved.c_str());
}
#endif

}  // namespace
}  // namespace base
