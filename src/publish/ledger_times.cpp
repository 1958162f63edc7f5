// The ISO 8601 forms accepted for a stored scheduled time.
#include <array>
#include <stdexcept>

#include "common/unicode_text.hpp"
#include "publish/ledger_reader.hpp"

namespace vaxo::publish::ledger_reader::detail {

namespace {

// Every test guards i < size, so reading never passes the end; a failed accept leaves i unchanged.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool digit_at(std::size_t k) const { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }
  bool accept(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Reads exactly n digits and advances: digits(2) on "07:" gives 7. A non-digit or the end
  // throws, naming `what`.
  int digits(std::size_t n, const char* what) {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!digit_at(i)) throw std::invalid_argument(std::string("expected ") + what);
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
};

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Expects m in 1..12; parse_date checks the month before calling.
int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> d = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[static_cast<std::size_t>(m - 1)];
}
// ISO weekday (1 = Monday) of 1 January.
int jan1_weekday(int y) {
  // Counts days before 1 January within a 400-year cycle, which is 146097 days and a multiple of
  // 7. Example y=2: a=1, days=365, 365%7=1, so weekday 2 (Tuesday).
  const int a = (y - 1) % 400;
  const int days = a * 365 + a / 4 - a / 100 + a / 400;  // days from 0001-01-01 (a Monday)
  return days % 7 + 1;
}
// An ISO year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year; 2020 is
// leap and began on a Wednesday, so it qualifies.
bool has_week_53(int y) {
  const int w = jan1_weekday(y);
  return w == 4 || (w == 3 && leap(y));
}

// Accepts YYYYMMDD, YYYY-MM-DD, YYYYWww[D] and YYYY-Www[-D]; a year and month without a day, such
// as "2024-05", is refused.
void parse_date(Cursor& c) {
  const int year = c.digits(4, "a four-digit year");
  if (year < 1) throw std::invalid_argument("year out of range");
  const bool extended = c.accept('-');
  if (c.accept('W')) {
    const int week = c.digits(2, "a week number");
    if (week < 1 || week > (has_week_53(year) ? 53 : 52)) throw std::invalid_argument("week out of range");
    // In extended form a weekday needs '-' then a digit; otherwise parsing stops after the week
    // and the caller handles the rest.
    if (extended ? c.peek('-') && c.digit_at(c.i + 1) : c.digit_at(c.i)) {
      if (extended) c.accept('-');
      const int weekday = c.digits(1, "a weekday");
      if (weekday < 1 || weekday > 7) throw std::invalid_argument("weekday out of range");
    }
    return;
  }
  const int month = c.digits(2, "a month");
  if (extended && !c.accept('-')) throw std::invalid_argument("expected a day");
  const int day = c.digits(2, "a day");
  if (month < 1 || month > 12) throw std::invalid_argument("month out of range");
  if (day < 1 || day > days_in_month(year, month)) throw std::invalid_argument("day out of range");
}

// Hours with optional minutes and seconds (colons or none) and a fraction of the last unit given
// as seconds. Returns nothing; throws on a malformed or impossible time.
void parse_clock(Cursor& c, bool allow_fraction, int max_hour) {
  // Hours are capped by the caller, at 23 for times and offsets alike.
  const int hour = c.digits(2, "hours");
  if (hour > max_hour) throw std::invalid_argument("hour out of range");
  // A colon after the hours fixes extended style, so minutes and seconds must then use colons too;
  // "12:3045" leaves "45" as trailing text.
  const bool extended = c.peek(':');
  auto unit = [&](const char* what) {
    if (extended) {
      if (!c.peek(':')) return false;
      ++c.i;
    } else if (!c.digit_at(c.i)) {
      return false;
    }
    if (c.digits(2, what) > 59) throw std::invalid_argument(std::string(what) + " out of range");
    return true;
  };
  // unit() short-circuits, so a fraction is read only after seconds; "12:30.5" leaves ".5", which
  // parse_iso8601 then refuses.
  if (unit("minutes") && unit("seconds") && allow_fraction && (c.peek('.') || c.peek(','))) {
    ++c.i;
    if (!c.digit_at(c.i)) throw std::invalid_argument("expected fraction digits");
    while (c.digit_at(c.i)) ++c.i;
  }
}

}  // namespace

// Only validates and returns nothing; a bad text throws std::invalid_argument.
void parse_iso8601(std::string_view text) {
  Cursor c{text};
  parse_date(c);
  // A date alone is a complete value.
  if (c.done()) return;
  c.i += common::unicode_text::prefix(text.substr(c.i), 1).size();  // the separator, any one character
  if (c.done()) throw std::invalid_argument("expected a time after the separator");
  parse_clock(c, true, 23);
  // Offsets reuse the clock parser: "+05:30" and "+0530" pass, while "+05" consumes only two
  // characters and is refused.
  if (!c.accept('Z') && (c.peek('+') || c.peek('-'))) {
    ++c.i;
    const std::size_t start = c.i;
    parse_clock(c, true, 23);
    if (c.i - start == 2) throw std::invalid_argument("a zone offset needs minutes");
  }
  // Anything left over, such as a second zone, is refused.
  if (!c.done()) throw std::invalid_argument("unexpected text after the time");
}

}  // namespace vaxo::publish::ledger_reader::detail
