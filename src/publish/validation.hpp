#pragma once
// Validate the complete request without opening a browser or modifying media.
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "publish/params.hpp"

namespace vaxo::publish::validation {

// An actionable input error: its text is the message; `code` is "CFG-00x" and `action` names the
// option to change. A value-error kind, so handlers of invalid arguments catch it too.
class ValidationError : public std::invalid_argument {
 public:
  ValidationError(std::string code, const std::string& message, std::string action)
      : std::invalid_argument(message), code(std::move(code)), action(std::move(action)) {}
  std::string code;
  std::string action;
};

// Checks the whole job in a fixed order and throws ValidationError at the first failure.
// `video_files` is used only for video jobs; none counts as empty.
void validate_inputs(const Params& params, const std::optional<std::vector<std::string>>& video_files);

// The schedule keys alone (publish_time, publish_strategy, enabled_platforms); code "CFG-006".
void validate_schedule(const Params& params);

// Resolves `value` against the data directory and checks that it is a readable regular file with one
// of `extensions`; returns its absolute path with links resolved. Every failure carries `code`; a
// read failure carries the operating-system error as its nested cause.
std::string validate_file(const std::string& value, const std::set<std::string>& extensions, const std::string& code);

}  // namespace vaxo::publish::validation
