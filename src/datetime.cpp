/*
 * Converts date-time fields to and from microseconds counted from 1970-01-01 on the proleptic
 * Gregorian calendar, and reads the current time. field_micros builds the count; from_field_micros
 * splits one back with floor division, so negative counts land on the earlier day. The UTC offset
 * moves values between field counts and instants. now asks the replaceable clock_source first,
 * then builds either an aware value or a naive local one.
 */
#include "datetime.hpp"

#include "errors.hpp"

#include <ctime>
#include <stdexcept>

namespace vaxo::datetime {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day ends a year: January and February belong to
  // the previous year, and 1970-01-01, worked as year 1969, yields 0.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days each, so negative years fall into the earlier
  // era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// Rounds toward negative infinity, unlike C++ division: floor_div(-1, 86400000000) gives -1, not
// 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

DateTime from_field_micros(std::int64_t micros, std::optional<int> offset) {
  DateTime out;
  // With flooring, the rest is always in [0, one day): micros -1 becomes day -1 with rest
  // 86399999999, which is 1969-12-31 23:59:59.999999.
  const std::int64_t days = floor_div(micros, kMicrosPerDay);
  std::int64_t rest = micros - days * kMicrosPerDay;
  civil_from_days(days, out.year, out.month, out.day);
  out.hour = static_cast<int>(rest / (3600 * kMicrosPerSecond));
  rest %= 3600 * kMicrosPerSecond;
  out.minute = static_cast<int>(rest / (60 * kMicrosPerSecond));
  rest %= 60 * kMicrosPerSecond;
  out.second = static_cast<int>(rest / kMicrosPerSecond);
  out.microsecond = static_cast<int>(rest % kMicrosPerSecond);
  out.utc_offset_seconds = offset;
  return out;
}

}  // namespace

std::int64_t DateTime::field_micros() const {
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * kMicrosPerDay + ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * kMicrosPerSecond +
         microsecond;
}

std::int64_t DateTime::instant_micros() const {
  // A naive value counts as offset 0, so its instant equals its field count; at +01:00 the instant
  // is one hour earlier than the fields read.
  return field_micros() - static_cast<std::int64_t>(utc_offset_seconds.value_or(0)) * kMicrosPerSecond;
}

// Works on the fields, not the instant: 23:30 plus one hour gives 00:30 the next day, with the
// same offset.
DateTime DateTime::plus(Micros delta) const { return from_field_micros(field_micros() + delta.count(), utc_offset_seconds); }

std::string DateTime::to_string() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  std::string out = buf;
  if (microsecond != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", microsecond);
    out += buf;
  }
  if (utc_offset_seconds) {
    int off = *utc_offset_seconds;
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Only the hours and minutes of the offset are printed: -19800 gives -05:30, and any leftover
    // seconds are dropped.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

DateTime from_instant(std::int64_t micros_since_epoch, std::optional<int> offset_seconds) {
  return from_field_micros(micros_since_epoch + static_cast<std::int64_t>(offset_seconds.value_or(0)) * kMicrosPerSecond,
                           offset_seconds);
}

std::function<std::int64_t()>& clock_source() {
  static std::function<std::int64_t()> source;
  return source;
}

std::int64_t now_micros() {
  if (auto& source = clock_source()) return source();
  return std::chrono::duration_cast<Micros>(std::chrono::system_clock::now().time_since_epoch()).count();
}

DateTime local_from_instant(std::int64_t micros_since_epoch) {
  // Seconds are floored so the microsecond part stays in [0, 999999]: -1 µs gives second -1 and
  // microsecond 999999.
  const std::int64_t secs = floor_div(micros_since_epoch, kMicrosPerSecond);
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) throw std::runtime_error("local time unavailable");
  DateTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  // A leap second 60 is clamped so the field stays in 0..59; the result has no offset and so is
  // naive.
  out.second = tm.tm_sec == 60 ? 59 : tm.tm_sec;
  out.microsecond = static_cast<int>(micros_since_epoch - secs * kMicrosPerSecond);
  return out;
}

DateTime now(std::optional<int> offset_seconds) {
  const std::int64_t instant = now_micros();
  if (offset_seconds) return from_instant(instant, offset_seconds);
  return local_from_instant(instant);
}

int compare(const DateTime& a, const DateTime& b) {
  if (a.aware() != b.aware()) throw TypeError("can't compare offset-naive and offset-aware datetimes");
  const std::int64_t x = a.aware() ? a.instant_micros() : a.field_micros();
  const std::int64_t y = b.aware() ? b.instant_micros() : b.field_micros();
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace vaxo::datetime
