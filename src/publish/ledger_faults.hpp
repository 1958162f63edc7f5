#pragma once
// Publish journal errors without pulling in the publishing runtime.
#include <exception>
#include <string>

namespace vaxo::publish::ledger_faults {

// An actionable failure that must stop another submission. Derives from the general exception base
// on purpose, so handlers of runtime errors never swallow it. Its text is exactly `message`.
class HistoryError : public std::exception {
 public:
  HistoryError(std::string code, std::string message, std::string action)
      : code(std::move(code)), message(std::move(message)), action(std::move(action)) {}
  const char* what() const noexcept override { return message.c_str(); }

  std::string code;
  std::string message;
  std::string action;
};

}  // namespace vaxo::publish::ledger_faults
