/*
 * Implements the named loggers. Each message that passes the process-wide minimum level is first
 * copied into every live capture under the registry lock. It is then written to standard error as
 * one time-stamped line, unless a capture asked for no echo. Captures add themselves to the
 * registry when built and remove themselves when destroyed.
 */
#include "host/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

namespace vaxo::utils::log {

namespace {

// Function-local statics, so the registry, capture list and level exist on first use whatever the
// order of static initialisation.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Capture*>& captures() {
  static std::vector<Capture*> list;
  return list;
}

std::atomic<Level>& min_level() {
  static std::atomic<Level> level{Level::info};
  return level;
}

std::string body_of(const Record& record) {
  std::string line;
  line.append(level_name(record.level)).append(" | ").append(record.logger).append(" | ");
  line.append(record.message);
  return line;
}

std::string time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  // strftime returns 0 when the text does not fit, which would give an empty stamp; the
  // 19-character form fits in 32.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

// One write per line so that lines of different threads do not interleave; failures of standard
// error are not the logger's business.
void write_line(const std::string& line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      // A write cut short by a signal is retried; any other error drops the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

void set_min_level(Level level) { min_level().store(level); }

void Logger::log(Level level, std::string_view message) const {
  // Levels compare in enum order, debug < info < warning < error; with the default info, a debug
  // message returns here before any capture sees it.
  if (static_cast<int>(level) < static_cast<int>(min_level().load())) return;
  Record record{level, name_, std::string(message)};
  bool echo = true;
  {
    std::lock_guard lock(registry_mutex());
    for (Capture* capture : captures()) {
      capture->add(record);
      // A single live capture made with echo false silences standard error; with no captures, echo
      // stays true.
      echo = echo && capture->echo_;
    }
  }
  // Written after the registry lock is released, so a slow standard error does not hold up other
  // threads logging into captures.
  if (echo) write_line(time_stamp() + " | " + body_of(record) + "\n");
}

const Logger& bilibili_logger() {
  static const Logger logger("bilibili");
  return logger;
}

Capture::Capture(bool echo) : echo_(echo) {
  std::lock_guard lock(registry_mutex());
  captures().push_back(this);
}

Capture::~Capture() {
  std::lock_guard lock(registry_mutex());
  auto& list = captures();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void Capture::add(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const Record& record : records_) out.push_back(body_of(record));
  return out;
}

}  // namespace vaxo::utils::log
