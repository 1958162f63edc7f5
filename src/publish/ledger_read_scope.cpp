// The read scope: one read-only connection holding one read transaction, refused before the
// engine sees a write-ahead-log database, closed on every exit.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "common/path_resolve.hpp"
#include "common/homedir.hpp"
#include "publish/ledger_reader.hpp"

namespace vaxo::publish::ledger_reader {

namespace {

// "file:" URI of an absolute path; every byte but the unreserved ones and "/" is escaped, so no
// character of the path ("?", "#", "%") can reach the query part and change the open mode.
std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0xF];
    }
  }
  return uri + "?mode=ro";
}

std::string read_header(const std::string& path) {
  // Non-blocking, so a FIFO planted at the path cannot hang the history command.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "not a regular file: " + path);
  }
  std::string header(100, '\0');
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "read " + path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  header.resize(got);
  return header;
}

// The absolute path with symbolic links followed; a missing file is no error here (the header
// read reports it). realpath takes one call per component; only a path with a missing part needs
// the walk that follows links as far as the path exists.
std::string resolved_path(const std::filesystem::path& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  return common::path_resolve::resolve_links(path.string());
}

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Closes the connection on every exit; the open transaction is abandoned, nothing was written.
struct OpenDatabase {
  sqlite3* db = nullptr;
  ~OpenDatabase() { sqlite3_close_v2(db); }
};

}  // namespace

HistoryReader::HistoryReader() : path_(default_path()) {}
HistoryReader::HistoryReader(std::filesystem::path path) : path_(std::move(path)) {}

std::filesystem::path HistoryReader::default_path() {
  return common::homedir::home_directory() / ".vaxo" / "publish-history.sqlite3";
}

bool HistoryReader::exists() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  try {
    throw std::system_error(err, std::generic_category(), "stat " + path_.string());
  } catch (...) {
    std::throw_with_nested(detail::io_error());
  }
}

Json HistoryReader::with_connection(const std::function<Json(Connection&)>& body) const {
  OpenDatabase open;
  try {
    const std::string file = resolved_path(path_);
    const std::string header = read_header(file);
    static const std::string_view magic("SQLite format 3\0", 16);
    if (header.compare(0, magic.size(), magic) == 0 &&
        (header.size() < 20 || header[18] != '\x01' || header[19] != '\x01')) {
      throw detail::io_error();
    }
    if (entry_exists(file + "-wal") || entry_exists(file + "-shm")) throw detail::io_error();

    const int rc = sqlite3_open_v2(file_uri(file).c_str(), &open.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) throw detail::EngineError(rc, open.db ? sqlite3_errmsg(open.db) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(open.db, 1000);
    Connection connection(open.db);
    connection.query("PRAGMA locking_mode=EXCLUSIVE");
    connection.query("PRAGMA query_only=ON");
    connection.query("BEGIN");
    const auto mode = connection.query("PRAGMA journal_mode");
    if (!mode.empty() && mode.front().size() > 0 && mode.front().at(0).is_text() && mode.front().at(0).bytes == "wal") {
      throw detail::io_error();
    }
    return body(connection);
  } catch (const HistoryError&) {
    throw;
  } catch (const detail::EngineError&) {
    std::throw_with_nested(detail::io_error());
  } catch (const std::system_error&) {
    std::throw_with_nested(detail::io_error());
  }
}

}  // namespace vaxo::publish::ledger_reader
