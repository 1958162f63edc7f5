#pragma once
// Host stand-in: the logger module. Named loggers write one line per message to standard error;
// a test can capture the messages instead of reading standard error.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo::utils::log {

enum class Level { debug, info, warning, error };

// The upper-case name of a level as it appears in a line ("INFO", ...).
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string logger;   // the name of the logger that wrote it
  std::string message;  // the message exactly as given
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  void log(Level level, std::string_view message) const;
  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }

 private:
  std::string name_;
};

// The logger of the Bilibili bridge.
const Logger& bilibili_logger();

// Messages below this level are dropped (default: info). Captures see only what passes.
void set_min_level(Level level);

// While a capture lives, every message that passes the level is also kept in it. Captures may
// nest; each one sees the messages logged during its own life. A capture made with echo false
// keeps the lines off standard error while it lives. Safe to use from any thread.
class Capture {
 public:
  explicit Capture(bool echo = true);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Each record in the form of its standard-error line, without the time stamp.
  std::vector<std::string> lines() const;

 private:
  friend class Logger;
  void add(const Record& record);
  bool echo_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace vaxo::utils::log
