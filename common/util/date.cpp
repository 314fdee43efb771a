/*
 * Turns a date-time text into a UTC instant by trying a table of layouts until one fits the whole
 * text. FormatDate calls Parse for each row; Parse walks the text once with a Cursor, checks its
 * shape and ranges, and shifts the local time by the zone offset. A failed attempt names the field
 * that was out of range, or nothing when the shape was wrong.
 */
#include "common/util/date.h"

#include <string>

#include "base/calendar.h"
#include "base/format.h"

namespace common::util {

namespace {

// The accepted layouts, tried in this order:
//   1 YYYY-MM-DDTHH:MM:SS.mmmZ      4 YYYY-MM-DDTHH:MM:SS.mmm±hhmm
//   2 YYYY-MM-DDTHH:MM:SSZ          5 YYYY-MM-DDTHH:MM:SS±hhmm
//   3 YYYY-MM-DDTHH:MMZ             6 YYYY-MM-DDTHH:MM±hhmm
//   7 YYYY-MM-DDTHH:MM:SS followed by Z or ±hh:mm
// Where a layout ends the seconds without a fraction, a dot and one to nine
// digits right after the seconds are still taken as the fraction.
enum class Fraction { kNone, kExactlyThree, kOptional };
enum class Zone { kZ, kHHMM, kZOrHHColonMM };

// Date, T, hour and minute are common to every layout, so a row describes only what follows them;
// fraction is read only when seconds is true.
struct Layout {
  bool seconds;
  Fraction fraction;
  Zone zone;
};

// A text that fits two rows gives the same time in both, so the order does not affect accepted
// texts. The most general row must stay last, because FormatDate builds its error from that row's
// result.
constexpr Layout kAcceptedDateFormats[] = {
    {true, Fraction::kExactlyThree, Zone::kZ},
    {true, Fraction::kOptional, Zone::kZ},
    {false, Fraction::kNone, Zone::kZ},
    {true, Fraction::kExactlyThree, Zone::kHHMM},
    {true, Fraction::kOptional, Zone::kHHMM},
    {false, Fraction::kNone, Zone::kHHMM},
    {true, Fraction::kOptional, Zone::kZOrHHColonMM},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A reader that fails leaves the position and its output untouched. pos_ never passes the end, so
// size() - pos_ cannot wrap.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool PeekDigitAt(size_t ahead) const { return pos_ + ahead < s_.size() && IsDigit(s_[pos_ + ahead]); }

  // Exactly n digits.
  bool Number(int n, int& out) {
    if (s_.size() - pos_ < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (!IsDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }

  bool Literal(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // A run of 1..9 digits as nanoseconds; false (nothing consumed) on more.
  bool Nanos(int32_t& out) {
    size_t end = pos_;
    while (end < s_.size() && IsDigit(s_[end])) ++end;
    size_t n = end - pos_;
    if (n == 0 || n > 9) return false;
    int32_t v = 0;
    // Nine rounds whatever n is fill the missing places with zeros: 12 becomes 120000000. The
    // largest result, 999999999, fits int32_t.
    for (size_t i = 0; i < 9; ++i) v = v * 10 + (i < n ? s_[pos_ + i] - '0' : 0);
    pos_ = end;
    out = v;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Why a text does not fit a layout: empty when the shape is wrong, else the
// field that is out of range.
struct Attempt {
  bool ok = false;
  std::string out_of_range;
  Time time;
};

Attempt Parse(std::string_view text, const Layout& layout) {
  Attempt a;
  Cursor c(text);
  int year, month, day, hour, minute, second = 0;
  int32_t nanos = 0;
  if (!c.Number(4, year) || !c.Literal('-') || !c.Number(2, month) || !c.Literal('-') || !c.Number(2, day) ||
      !c.Literal('T') || !c.Number(2, hour) || !c.Literal(':') || !c.Number(2, minute)) {
    return a;
  }
  if (layout.seconds) {
    if (!c.Literal(':') || !c.Number(2, second)) return a;
    switch (layout.fraction) {
      case Fraction::kNone: break;
      case Fraction::kExactlyThree: {
        int millis;
        if (!c.Literal('.') || !c.Number(3, millis)) return a;
        nanos = millis * 1000000;
        break;
      }
      case Fraction::kOptional:
        // A dot without a digit after it is not consumed, so 09.Z fails at the zone.
        if (c.Peek('.') && c.PeekDigitAt(1)) {
          c.Literal('.');
          if (!c.Nanos(nanos)) return a;
        }
        break;
    }
  }
  int offset_seconds = 0;
  bool z = layout.zone != Zone::kHHMM && c.Literal('Z');
  if (!z) {
    if (layout.zone == Zone::kZ) return a;
    int sign = c.Literal('+') ? 1 : c.Literal('-') ? -1 : 0;
    int oh, om;
    if (sign == 0 || !c.Number(2, oh)) return a;
    if (layout.zone == Zone::kZOrHHColonMM && !c.Literal(':')) return a;
    if (!c.Number(2, om)) return a;
    if (oh > 23 || om > 59) {
      a.out_of_range = "zone offset";
      return a;
    }
    offset_seconds = sign * (oh * 3600 + om * 60);
  }
  if (!c.AtEnd()) return a;

  // The first bad field in this order is reported. The month comes before the day because the
  // day's limit depends on it: 2017-02-29 fails as a day.
  if (month < 1 || month > 12) a.out_of_range = "month";
  else if (!base::IsValidDate(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) a.out_of_range = "day";
  else if (hour > 23) a.out_of_range = "hour";
  else if (minute > 59) a.out_of_range = "minute";
  else if (second > 59) a.out_of_range = "second";
  if (!a.out_of_range.empty()) return a;

  a.ok = true;
  // Local time is ahead of UTC by the offset, so the offset is subtracted: 14:07:09+0100 becomes
  // 13:07:09Z, and 14:07:09-0530 becomes 19:37:09Z. The fraction counts forward even before 1970,
  // so 1969-12-31T23:59:59.999Z is -1 seconds and 999000000 nanoseconds.
  a.time.seconds = base::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                   hour * 3600 + minute * 60 + second - offset_seconds;
  a.time.nanos = nanos;
  return a;
}

}  // namespace

std::expected<Time, base::Error> FormatDate(std::string_view text) {
  Attempt last;
  for (const Layout& layout : kAcceptedDateFormats) {
    // Overwrites the previous attempt: month 13 in a text ending in +0100 is reported as a wrong
    // shape, since the last layout wants a colon in the offset.
    last = Parse(text, layout);
    if (last.ok) return last.time;
  }
  if (!last.out_of_range.empty()) {
    return std::unexpected(base::Errorf("cannot parse %q as a date: %v out of range", text, last.out_of_range));
  }
  return std::unexpected(
      base::Errorf("cannot parse %q as a date: expected YYYY-MM-DDTHH:MM:SS, optionally with a fraction of a "
                   "second, followed by Z or a zone offset such as +01:00",
                   text));
}

}  // namespace common::util
