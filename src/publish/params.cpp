#include "publish/params.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "errors.hpp"

namespace vaxo::publish {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t utc_now_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::int64_t DateTime::wall_microseconds() const {
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return seconds * kMicrosPerSecond + microsecond;
}

std::int64_t DateTime::instant_microseconds() const {
  return wall_microseconds() - static_cast<std::int64_t>(utc_offset_seconds.value_or(0)) * kMicrosPerSecond;
}

DateTime DateTime::from_wall_microseconds(std::int64_t us, std::optional<int> utc_offset_seconds) {
  DateTime t;
  const std::int64_t seconds = floor_div(us, kMicrosPerSecond);
  t.microsecond = static_cast<int>(us - seconds * kMicrosPerSecond);
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  std::int64_t rest = seconds - days * kSecondsPerDay;
  civil_from_days(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(rest / 3600);
  rest %= 3600;
  t.minute = static_cast<int>(rest / 60);
  t.second = static_cast<int>(rest % 60);
  t.utc_offset_seconds = utc_offset_seconds;
  return t;
}

DateTime DateTime::now_local() {
  const std::int64_t us = utc_now_microseconds();
  const std::time_t secs = static_cast<std::time_t>(floor_div(us, kMicrosPerSecond));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  const std::int64_t local_us = us + static_cast<std::int64_t>(tm.tm_gmtoff) * kMicrosPerSecond;
  return from_wall_microseconds(local_us, std::nullopt);
}

DateTime DateTime::now_in_offset(int utc_offset_seconds) {
  return from_wall_microseconds(utc_now_microseconds() + static_cast<std::int64_t>(utc_offset_seconds) * kMicrosPerSecond,
                                utc_offset_seconds);
}

int DateTime::compare(const DateTime& other) const {
  if (aware() != other.aware()) throw TypeError("can't compare offset-naive and offset-aware datetimes");
  const std::int64_t a = aware() ? instant_microseconds() : wall_microseconds();
  const std::int64_t b = other.aware() ? other.instant_microseconds() : other.wall_microseconds();
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string DateTime::iso() const {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  std::string out(buf, static_cast<size_t>(n));
  if (microsecond != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06d", microsecond);
    out.append(buf, static_cast<size_t>(n));
  }
  if (utc_offset_seconds) {
    int off = *utc_offset_seconds;
    const char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
    out.append(buf, static_cast<size_t>(n));
    if (off % 60 != 0) {
      n = std::snprintf(buf, sizeof buf, ":%02d", off % 60);
      out.append(buf, static_cast<size_t>(n));
    }
  }
  return out;
}

double Value::as_number() const {
  if (is_bool()) return as_bool() ? 1.0 : 0.0;
  if (is_int()) return static_cast<double>(as_int());
  return as_float();
}

bool Value::truthy() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, None>) {
          return false;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          return v != 0;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return !v.empty();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const List>> ||
                             std::is_same_v<T, std::shared_ptr<const Map>>) {
          return !v->empty();
        } else if constexpr (std::is_same_v<T, AccountVerifier>) {
          return static_cast<bool>(v);
        } else {
          return true;
        }
      },
      v_);
}

bool Value::equals_zero() const { return (is_bool() || is_number()) && as_number() == 0.0; }

std::string Value::str() const {
  if (is_none()) return "None";
  if (is_bool()) return as_bool() ? "True" : "False";
  if (is_int()) return std::to_string(as_int());
  if (is_float()) {
    const double d = as_float();
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string out(buf, res.ptr);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
  }
  if (is_text()) return as_text();
  if (is_datetime()) {
    std::string s = as_datetime().iso();
    s[10] = ' ';
    return s;
  }
  if (is_date()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", as_date().year, as_date().month, as_date().day);
    return buf;
  }
  if (is_list()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : as_list()) {
      if (!first) out += ", ";
      first = false;
      out += item.is_text() ? "'" + item.as_text() + "'" : item.str();
    }
    return out + "]";
  }
  if (is_map()) return "{...}";
  return "<verifier>";
}

Params::Params(std::initializer_list<std::pair<std::string, Value>> entries) {
  for (const auto& [k, v] : entries) set(k, v);
}

bool Params::contains(const std::string& key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return true;
  }
  return false;
}

const Value& Params::at(const std::string& key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return e.second;
  }
  throw KeyError(key);
}

Value Params::get(const std::string& key, Value fallback) const {
  for (const auto& e : entries_) {
    if (e.first == key) return e.second;
  }
  return fallback;
}

void Params::set(const std::string& key, Value value) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(key, std::move(value));
}

}  // namespace vaxo::publish
