#pragma once
// Calendar dates and date-times of our own: g++ 12 has no time-zone database. A date-time is its
// fields plus an optional fixed UTC offset; without one it is a local wall-clock reading.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vaxo::datetime {

using Micros = std::chrono::microseconds;

struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
  friend bool operator==(const Date&, const Date&) = default;
};

struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  // Seconds east of UTC; absent for a naive (local wall-clock) value.
  std::optional<int> utc_offset_seconds;

  bool aware() const { return utc_offset_seconds.has_value(); }
  // Microseconds since 1970-01-01 00:00 of the fields themselves, offset ignored.
  std::int64_t field_micros() const;
  // The instant, for an aware value: field_micros() minus the offset.
  std::int64_t instant_micros() const;
  // The fields moved by `delta` in calendar arithmetic; the offset stays.
  DateTime plus(Micros delta) const;
  // "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]"
  std::string to_string() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The fields of the instant `micros_since_epoch` seen at `offset_seconds` east of UTC.
DateTime from_instant(std::int64_t micros_since_epoch, std::optional<int> offset_seconds);

// The clock the date rules read: the current instant as microseconds since the epoch. Tests replace
// it to stand at a fixed moment; an empty function means the system clock.
std::function<std::int64_t()>& clock_source();
std::int64_t now_micros();

// The current time: aware at `offset_seconds` when given, else the local wall clock (localtime_r).
DateTime now(std::optional<int> offset_seconds = std::nullopt);
// The local wall-clock fields of an instant.
DateTime local_from_instant(std::int64_t micros_since_epoch);

// Aware values compare as instants, naive ones field by field: -1, 0 or 1. Mixing the two throws
// vaxo::TypeError, as such values cannot be ordered.
int compare(const DateTime& a, const DateTime& b);

}  // namespace vaxo::datetime
