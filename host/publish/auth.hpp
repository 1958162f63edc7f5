#pragma once
// Host stand-in: the login module. The uploader base and the account guard build on its error types.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vaxo::publish::auth {

// A login that could not be confirmed. Built from one text, which is its message; derived errors
// override to_result to give their own result record.
class LoginCheckError : public std::runtime_error {
 public:
  explicit LoginCheckError(const std::string& message) : std::runtime_error(message) {}
  // The result record the host reports for this error: success false and the message.
  virtual nlohmann::ordered_json to_result() const;
};

}  // namespace vaxo::publish::auth
