#pragma once
// One connection to the automation driver: reads length-prefixed JSON frames from its output
// without ever blocking the event loop, matches replies to calls by id, and keeps the table of
// remote objects (guid -> object) that the driver creates, moves and disposes.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "aio/aio.hpp"
#include "browser/api.hpp"
#include "browser/frame_reader.hpp"

namespace vaxo::browser {

using Json = nlohmann::ordered_json;

class Connection;

// The message of every call on a closed page, context or browser, and of calls cut off when the
// driver ends.
inline constexpr const char* TARGET_CLOSED_MESSAGE = "Target page, context or browser has been closed";

// An object that lives in the driver, known by its guid.
class RemoteObject : public std::enable_shared_from_this<RemoteObject> {
 public:
  RemoteObject(std::shared_ptr<Connection> connection, std::string type, std::string guid, Json initializer);
  virtual ~RemoteObject() = default;

  const std::string& type() const { return type_; }
  const std::string& guid() const { return guid_; }
  const Json& initializer() const { return initializer_; }
  bool disposed() const { return disposed_; }
  Connection& connection() const { return *connection_; }

  // An event the driver sent to this object.
  virtual void on_event(const std::string& method, const Json& params);
  // Called once when the driver disposes the object (or the connection ends).
  virtual void on_dispose() {}

 protected:
  friend class Connection;
  std::shared_ptr<Connection> connection_;

 private:
  std::string type_;
  std::string guid_;
  Json initializer_;
  bool disposed_ = false;
};

// A call's result with the objects it names, held so that a dispose arriving before the caller
// resumes cannot take them away.
struct Reply {
  Json result = Json::object();
  std::vector<std::shared_ptr<RemoteObject>> objects;

  // The object that result[key] names ({"guid": ...}); null when absent.
  template <class T>
  std::shared_ptr<T> object(const std::string& key) const {
    auto it = result.find(key);
    if (it == result.end() || !it->is_object() || !it->contains("guid")) return nullptr;
    const auto& guid = (*it)["guid"].get_ref<const std::string&>();
    for (const auto& o : objects) {
      if (o->guid() == guid) return std::dynamic_pointer_cast<T>(o);
    }
    return nullptr;
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Factory = std::function<std::shared_ptr<RemoteObject>(const std::shared_ptr<Connection>&, const std::string& type,
                                                              const std::string& guid, const Json& initializer,
                                                              const std::shared_ptr<RemoteObject>& parent)>;
  using Descriptor = boost::asio::posix::stream_descriptor;

  // Takes ownership of both pipe ends. `loop` is the event loop's own executor, not a task's: the
  // reader belongs to no task, and replies resume each caller on the caller's executor.
  Connection(const boost::asio::any_io_executor& loop, int input_fd, int output_fd, Factory factory);
  ~Connection();

  // Starts reading frames; `on_closed` runs once when the driver's output ends.
  void start(std::function<void()> on_closed);
  // Sends `method` to the object `guid` and waits for the reply. `timeout_ms` (> 0) is the
  // driver's own time limit for the call. `api_name` prefixes error texts ("Page.goto").
  // Cancelling the awaiting coroutine abandons the wait; the late reply is dropped.
  // Takes its arguments by value: a spawned call may start after the caller's temporaries are gone.
  aio::awaitable<Reply> call(std::string guid, std::string method, Json params, std::string api_name,
                             std::optional<double> timeout_ms = std::nullopt);
  // Sends a call whose reply nobody waits for (it is dropped when it comes).
  void send_ignoring_reply(const std::string& guid, const std::string& method, Json params);
  // Closes the driver's input (which makes it end cleanly) and fails every pending call.
  void close_input();
  bool closed() const { return closed_; }
  // Ends everything at once: both pipes closed, pending calls failed, every object disposed.
  void shutdown();

  std::shared_ptr<RemoteObject> find(const std::string& guid) const;
  template <class T>
  std::shared_ptr<T> find_as(const Json& reference) const {
    if (!reference.is_object() || !reference.contains("guid") || !reference["guid"].is_string()) return nullptr;
    return std::dynamic_pointer_cast<T>(find(reference["guid"].get<std::string>()));
  }

 private:
  using Completion = boost::asio::any_completion_handler<void(std::exception_ptr, Reply)>;
  struct Pending {
    Completion handler;
    std::string api_name;
  };

  void read_next();
  void on_read(boost::system::error_code ec, std::size_t n);
  void reader_ended();
  void handle_frame(std::string_view frame);
  void handle_reply(std::uint64_t id, const Json& message);
  void handle_create(const std::string& parent_guid, const Json& params);
  void handle_adopt(const std::string& parent_guid, const Json& params);
  void dispose(const std::string& guid);
  void dispose_all();
  void send_frame(std::string body);
  void write_next();
  void finish(std::uint64_t id, std::exception_ptr error, Reply reply);
  void complete(Completion handler, std::exception_ptr error, Reply reply);
  void fail_all(const std::string& why);
  void start_call(Completion handler, const std::string& guid, const std::string& method, Json params,
                  const std::string& api_name, std::optional<double> timeout_ms);

  boost::asio::any_io_executor executor_;
  // Held by pointer so that shutdown() can release them on the event loop: objects of this
  // connection may outlive the loop, its descriptors must not.
  std::unique_ptr<Descriptor> input_;
  std::unique_ptr<Descriptor> output_;
  Factory factory_;
  std::function<void()> on_closed_;
  std::vector<char> chunk_ = std::vector<char>(64 * 1024);
  FrameReader frames_;
  bool closed_ = false;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::deque<std::string> write_queue_;
  bool writing_ = false;
  std::unordered_map<std::string, std::shared_ptr<RemoteObject>> objects_;
  std::unordered_map<std::string, std::string> parent_of_;
  std::unordered_map<std::string, std::vector<std::string>> children_of_;
};

// The id at the start of a reply frame ({"id":N,...}), read without parsing the rest; nullopt when
// the frame does not start that way.
std::optional<std::uint64_t> leading_call_id(std::string_view frame);

// The error text of a failed call: "<api>: <message>", then the call log when there is one.
Error make_error(const std::string& api_name, const Json& error, const Json& log);
Error target_closed_error(const std::string& api_name, const std::string& cause = "");

}  // namespace vaxo::browser
