#pragma once
// The publish params record: the host's keyed record for one publish item. Keys keep insertion
// order; a value can be absent (no key), none, a flag, an integer, a float, a text, a date-time
// (with or without a UTC offset), a calendar date, a list, a keyed map, or the host's account verifier.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "datetime.hpp"

namespace vaxo::publish {

// Date-time values (with or without a UTC offset) and calendar dates are the shared date types.
using DateTime = datetime::DateTime;
using Date = datetime::Date;

// Called with the identity digest of the account in use (or none); refuses by throwing.
using AccountVerifier = std::function<void(const std::optional<std::string>& identity)>;

class Value;
using List = std::vector<Value>;
using Map = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  struct None {
    bool operator==(const None&) const = default;
  };
  using Storage = std::variant<None, bool, std::int64_t, double, std::string, DateTime, Date,
                               std::shared_ptr<const List>, std::shared_ptr<const Map>, AccountVerifier>;

  Value() = default;  // none
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(DateTime t) : v_(t) {}
  Value(Date d) : v_(d) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(AccountVerifier f) : v_(std::move(f)) {}

  bool is_none() const { return std::holds_alternative<None>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }  // a flag is not an integer
  bool is_float() const { return std::holds_alternative<double>(v_); }
  bool is_number() const { return is_int() || is_float(); }  // flags excluded
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_datetime() const { return std::holds_alternative<DateTime>(v_); }
  bool is_date() const { return std::holds_alternative<Date>(v_); }
  bool is_list() const { return std::holds_alternative<std::shared_ptr<const List>>(v_); }
  bool is_map() const { return std::holds_alternative<std::shared_ptr<const Map>>(v_); }
  bool is_verifier() const { return std::holds_alternative<AccountVerifier>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // Integer, float or flag as a number (a flag counts 0 or 1, as in a numeric comparison).
  double as_number() const;
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const DateTime& as_datetime() const { return std::get<DateTime>(v_); }
  const Date& as_date() const { return std::get<Date>(v_); }
  const List& as_list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& as_map() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const AccountVerifier& as_verifier() const { return std::get<AccountVerifier>(v_); }

  // None, false, numeric zero and an empty text, list or map are false; everything else is true.
  bool truthy() const;
  // Numeric equality with 0 (true for 0, 0.0 and false).
  bool equals_zero() const;
  // A short text for messages: the text itself, numbers as written, "None" for none, "True"/"False".
  std::string str() const;

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// The record itself. Copies share nothing that a reader could change.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<std::pair<std::string, Value>> entries);

  bool contains(const std::string& key) const;
  // Required read: throws vaxo::KeyError (text: the key between single quotes) when absent.
  const Value& at(const std::string& key) const;
  // Read with a default: only an absent key gives `fallback`; a present none stays none.
  Value get(const std::string& key, Value fallback = Value()) const;
  // Inserts at the end, or replaces in place keeping the key's position.
  void set(const std::string& key, Value value);
  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

}  // namespace vaxo::publish
