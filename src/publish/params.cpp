/*
 * Holds the host's publish record: `Value` is a tagged union that can convert itself to a number,
 * a truth value or a message text, and `Params` is a key/value list that keeps insertion order.
 * Lists and maps sit behind shared pointers to const, so copying a `Value` never gives a writer
 * access to another copy's contents. `Params` finds every key by a linear scan, so each key
 * appears only once.
 */
#include "publish/params.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "errors.hpp"

namespace vaxo::publish {

double Value::as_number() const {
  // A flag becomes 1.0 or 0.0. Any other kind that is not an integer goes to `as_float`, whose
  // `std::get` throws `std::bad_variant_access` for non-float storage.
  if (is_bool()) return as_bool() ? 1.0 : 0.0;
  if (is_int()) return static_cast<double>(as_int());
  return as_float();
}

bool Value::truthy() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        // The final `else` branch catches `DateTime` and `Date`, so every date-time and calendar
        // date counts as true.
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
          // The shown constructors build these pointers with `make_shared`, so they are not null
          // here.
          return !v->empty();
        } else if constexpr (std::is_same_v<T, AccountVerifier>) {
          return static_cast<bool>(v);
        } else {
          return true;
        }
      },
      v_);
}

// Text is never zero here, so "0" gives false, while `false`, `0` and `0.0` give true.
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
    // `to_chars` writes the shortest round-trip form, so 3.0 becomes "3" and then "3.0"; "1e+20"
    // already has an 'e' and is left as is.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
  }
  if (is_text()) return as_text();
  if (is_datetime()) return as_datetime().to_string();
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
      // Text items are wrapped in single quotes, so a list of "a" and 1 prints as "['a', 1]";
      // nested lists recurse through `str()`.
      out += item.is_text() ? "'" + item.as_text() + "'" : item.str();
    }
    return out + "]";
  }
  if (is_map()) return "{...}";
  return "<verifier>";
}

Params::Params(std::initializer_list<std::pair<std::string, Value>> entries) {
  // A repeated key goes through `set`, so the later value wins but keeps the first one's position.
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
