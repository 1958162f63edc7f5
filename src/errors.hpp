#pragma once
// Error kinds shared by every module. Operating-system errors are std::system_error (or
// std::filesystem::filesystem_error), value errors std::invalid_argument, runtime errors
// std::runtime_error; cancellation is Boost.Asio's operation_aborted (see aio::is_cancellation).
#include <stdexcept>
#include <string>

namespace vaxo {

// A value of the wrong kind was given.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A time limit passed.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("") {}
  using std::runtime_error::runtime_error;
};

// An operation that a derived class must provide.
class NotImplementedError : public std::runtime_error {
 public:
  NotImplementedError() : std::runtime_error("") {}
  using std::runtime_error::runtime_error;
};

// A required key is missing from a keyed record; the text is the key between single quotes.
class KeyError : public std::out_of_range {
 public:
  explicit KeyError(const std::string& key) : std::out_of_range("'" + key + "'"), key_(key) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

}  // namespace vaxo
