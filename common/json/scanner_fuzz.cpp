// Feeds arbitrary bytes to the scanner and checks what must hold for every
// input: an error's offset lies within the text, a valid text compacts to a
// valid text that compacts to itself, nextValue agrees with checkValid, and
// the bulk paths agree with feeding every byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/scanner.h"

using namespace common::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  scanner scan;
  base::Error err = checkValid(text, scan);
  // checkValid passes over plain string bytes in bulk; feeding every byte
  // must give the same verdict, text and offset.
  scanner slow;
  slow.reset();
  int code = 0;
  for (unsigned char c : text) {
    ++slow.bytes;
    if ((code = slow.step(c)) == opError) break;
  }
  if (code != opError) slow.eof();
  if (static_cast<bool>(err) != static_cast<bool>(slow.err) || err.Text() != slow.err.Text() ||
      (err && err.As<SyntaxError>()->Offset != slow.err.As<SyntaxError>()->Offset)) {
    abort();
  }
  if (err) {
    const SyntaxError* se = err.As<SyntaxError>();
    if (!se || se->Offset < 0 || static_cast<size_t>(se->Offset) > size) abort();
    std::string out = "x";
    if (!compact(out, text, true) || out != "x") abort();  // fails and leaves out alone
    return 0;
  }
  std::string once;
  if (compact(once, text, true)) abort();
  scanner again;
  if (checkValid(once, again)) abort();
  std::string twice;
  if (compact(twice, once, true) || twice != once) abort();
  // The whole text is one value (plus whitespace), so nextValue cuts it all.
  scanner next;
  NextValueResult r = nextValue(text, next);
  if (r.err) abort();
  for (char c : r.rest) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') abort();
  }
  return 0;
}
