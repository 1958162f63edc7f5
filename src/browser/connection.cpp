/*
 * Reads frames from the driver's output pipe, parses each as JSON and routes it: a reply with an
 * unsigned id completes the matching pending call, `__create__`, `__adopt__` and `__dispose__`
 * keep the guid, parent and child tables up to date, and any other message goes to the named
 * object's on_event. Each call gets a new id and a Pending entry before its frame joins the write
 * queue, which sends one frame at a time. Every completion is posted, so a caller never resumes
 * inside frame handling. When the output ends or the input closes, every pending call fails with
 * the target-closed error and the reachable objects are disposed.
 */
#include "browser/connection.hpp"

#include <array>
#include <cstring>
#include <iostream>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "common/strict_json.hpp"

namespace vaxo::browser {

namespace asio = boost::asio;

RemoteObject::RemoteObject(std::shared_ptr<Connection> connection, std::string type, std::string guid,
                           Json initializer)
    : connection_(std::move(connection)),
      type_(std::move(type)),
      guid_(std::move(guid)),
      initializer_(std::move(initializer)) {}

void RemoteObject::on_event(const std::string&, const Json&) {}

namespace {

// Joins the string entries of the call log, each after a newline, and skips any other entries; for
// example ["a","b"] gives "\na\nb". A log that is not an array gives "", and make_error then adds
// no call-log section.
std::string log_text(const Json& log) {
  std::string text;
  if (!log.is_array()) return text;
  for (const auto& line : log) {
    if (!line.is_string()) continue;
    text += "\n";
    text += line.get<std::string>();
  }
  return text;
}

// Only an object whose single member is a string "guid" counts as a reference, and it is not
// searched further; any other object or array is walked through. For example
// {"page":{"guid":"p1"},"list":[{"guid":"x"}]} collects p1 and then x.
void collect_guids(const Json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    auto it = value.find("guid");
    if (it != value.end() && it->is_string() && value.size() == 1) {
      out.push_back(it->get<std::string>());
      return;
    }
    for (const auto& [key, item] : value.items()) collect_guids(item, out);
  } else if (value.is_array()) {
    for (const auto& item : value) collect_guids(item, out);
  }
}

}  // namespace

std::optional<std::uint64_t> leading_call_id(std::string_view frame) {
  // The driver writes a reply as {"id":N,...}, the id first and without blanks.
  constexpr std::string_view head = "{\"id\":";
  if (!frame.starts_with(head)) return std::nullopt;
  frame.remove_prefix(head.size());
  std::uint64_t id = 0;
  std::size_t digits = 0;
  for (; digits < frame.size() && frame[digits] >= '0' && frame[digits] <= '9'; ++digits) {
    // Any number of up to 19 digits fits in 64 bits, so stopping before a twentieth digit rules
    // out overflow.
    if (digits == 19) return std::nullopt;  // past any id this client hands out
    id = id * 10 + static_cast<std::uint64_t>(frame[digits] - '0');
  }
  // Needs at least one digit, then a ',' or '}' right after it: "{\"id\":12," gives 12, while
  // "{\"id\":12.5" or a frame that ends after the digits gives nullopt.
  if (digits == 0 || digits == frame.size() || (frame[digits] != ',' && frame[digits] != '}')) return std::nullopt;
  return id;
}

// The name and message come from error.error; a missing or empty name stays "Error". Without that
// object the message is error.value as JSON text. For example api "Page.goto", message "m" and log
// ["w"] give "Page.goto: m\nCall log:\nw".
Error make_error(const std::string& api_name, const Json& error, const Json& log) {
  std::string name = "Error";
  std::string message;
  if (error.contains("error") && error["error"].is_object()) {
    const Json& e = error["error"];
    if (e.contains("name") && e["name"].is_string() && !e["name"].get<std::string>().empty()) name = e["name"];
    if (e.contains("message") && e["message"].is_string()) message = e["message"];
  } else if (error.contains("value")) {
    message = error["value"].dump();
  }
  std::string text = api_name.empty() ? message : api_name + ": " + message;
  std::string calls = log_text(log);
  if (!calls.empty()) text += "\nCall log:" + calls;
  return Error(name, text);
}

// For example ("Page.goto", "the automation driver has ended") gives "Page.goto: " plus
// TARGET_CLOSED_MESSAGE plus " (the automation driver has ended)".
Error target_closed_error(const std::string& api_name, const std::string& cause) {
  std::string text = (api_name.empty() ? std::string() : api_name + ": ") + TARGET_CLOSED_MESSAGE;
  if (!cause.empty()) text += " (" + cause + ")";
  return Error("TargetClosedError", text);
}

Connection::Connection(const asio::any_io_executor& executor, int input_fd, int output_fd, Factory factory)
    : executor_(executor),
      input_(std::make_unique<Descriptor>(executor, input_fd)),
      output_(std::make_unique<Descriptor>(executor, output_fd)),
      factory_(std::move(factory)) {
  // The root object: the target of `initialize` and parent of the top-level objects.
  objects_[""] = nullptr;
}

Connection::~Connection() = default;

// on_closed is stored before the first read, so a read that fails at once still reaches it.
void Connection::start(std::function<void()> on_closed) {
  on_closed_ = std::move(on_closed);
  read_next();
}

void Connection::read_next() {
  if (!output_) {
    reader_ended();
    return;
  }
  // The handler holds a strong reference, so the connection outlives each read that is in flight.
  output_->async_read_some(asio::buffer(chunk_), [self = shared_from_this()](boost::system::error_code ec,
                                                                             std::size_t n) { self->on_read(ec, n); });
}

void Connection::on_read(boost::system::error_code ec, std::size_t n) {
  // End of file, a read error, and the abort that destroying the descriptor causes all end the
  // reader.
  if (ec) {
    reader_ended();
    return;
  }
  // Complete frames are handled in arrival order before the next read; a partial frame waits in
  // the reader for more bytes.
  frames_.append(std::string_view(chunk_.data(), n));
  while (auto frame = frames_.next()) handle_frame(*frame);
  read_next();
}

// Pending calls fail before the objects are disposed, and on_closed runs last. The exchange clears
// it, so it runs at most once.
void Connection::reader_ended() {
  close_input();
  dispose_all();
  if (on_closed_) std::exchange(on_closed_, nullptr)();
}

void Connection::dispose_all() {
  dispose("");
  // Disposing the root reaches only its descendants; these clears also drop entries the walk
  // missed, such as children recorded under a parent guid that was never created.
  objects_.clear();
  parent_of_.clear();
  children_of_.clear();
}

void Connection::shutdown() {
  // Cleared first, so the reader's end, which the abort of the released output descriptor
  // triggers, does not call it back.
  on_closed_ = nullptr;
  close_input();
  output_.reset();
  dispose_all();
}

void Connection::handle_frame(std::string_view frame) {
  Json message;
  try {
    // Frames carry cookies and storage states: the error names the place, never the text. The
    // depth limit keeps a page's deeply nested value from exhausting the stack.
    message = common::strict_json::parse(frame, common::strict_json::Duplicates::keep_last);
  } catch (const common::strict_json::Refused& e) {
    // A reply that cannot be read still ends its call, which would otherwise wait forever.
    const auto id = leading_call_id(frame);
    // Only an id that is still pending gets the error; a frame that is not a reply, or a reply
    // nobody waits for, is only logged.
    if (id && pending_.count(*id)) {
      const std::string& api_name = pending_.at(*id).api_name;
      const std::string text = (api_name.empty() ? "" : api_name + ": ") + "unreadable reply from the browser driver (" + e.what() + ")";
      finish(*id, std::make_exception_ptr(Error("Error", text)), {});
    } else {
      std::cerr << "vaxo: unreadable message from the browser driver: " << e.what() << "\n";
    }
    return;
  }
  if (message.contains("id") && message["id"].is_number_unsigned()) {
    handle_reply(message["id"].get<std::uint64_t>(), message);
    return;
  }
  const std::string guid = message.value("guid", "");
  const std::string method = message.value("method", "");
  static const Json no_params = Json::object();
  // A missing or non-object params becomes an empty object, so the handlers can always read
  // members from it.
  const Json& params = message.contains("params") && message["params"].is_object() ? message["params"] : no_params;
  if (method == "__create__") {
    handle_create(guid, params);
  } else if (method == "__adopt__") {
    handle_adopt(guid, params);
  } else if (method == "__dispose__") {
    dispose(guid);
  } else if (auto object = find(guid)) {
    try {
      object->on_event(method, params);
    } catch (const std::exception& e) {
      std::cerr << "vaxo: browser event " << object->type() << "." << method << " failed: " << e.what() << "\n";
    }
  }
}

void Connection::handle_reply(std::uint64_t id, const Json& message) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // an abandoned call
  // An error member makes the call fail even when a result is present too.
  if (message.contains("error")) {
    static const Json no_log;
    Error error = make_error(it->second.api_name, message["error"], message.contains("log") ? message["log"] : no_log);
    finish(id, std::make_exception_ptr(error), {});
    return;
  }
  Reply reply;
  // A missing or non-object result leaves the empty object.
  if (message.contains("result") && message["result"].is_object()) reply.result = message["result"];
  std::vector<std::string> guids;
  collect_guids(reply.result, guids);
  for (const auto& guid : guids) {
    // Only guids already in the table are kept; the strong references in the reply keep them alive
    // until the caller resumes.
    if (auto object = find(guid)) reply.objects.push_back(std::move(object));
  }
  finish(id, nullptr, std::move(reply));
}

void Connection::handle_create(const std::string& parent_guid, const Json& params) {
  const std::string type = params.value("type", "");
  const std::string guid = params.value("guid", "");
  if (guid.empty()) return;
  static const Json no_initializer = Json::object();
  const Json& initializer = params.contains("initializer") ? params["initializer"] : no_initializer;
  // The parent passed to the factory is null for the root and for a parent guid that is not in the
  // table.
  auto object = factory_(shared_from_this(), type, guid, initializer, find(parent_guid));
  objects_[guid] = object;
  parent_of_[guid] = parent_guid;
  children_of_[parent_guid].push_back(guid);
}

void Connection::handle_adopt(const std::string& parent_guid, const Json& params) {
  const std::string child = params.value("guid", "");
  auto old = parent_of_.find(child);
  // A guid never created is ignored. Only the tables change: the object itself is not told of its
  // new parent.
  if (old == parent_of_.end()) return;
  auto& siblings = children_of_[old->second];
  std::erase(siblings, child);
  old->second = parent_guid;
  children_of_[parent_guid].push_back(child);
}

void Connection::dispose(const std::string& guid) {
  // The driver announces only the top of a disposed subtree.
  std::vector<std::string> order{guid};
  // Breadth-first by index, because the vector grows while the loop reads it; the disposed guid
  // comes first, then its children, then theirs.
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto kids = children_of_.find(order[i]);
    if (kids == children_of_.end()) continue;
    order.insert(order.end(), kids->second.begin(), kids->second.end());
  }
  if (auto parent = parent_of_.find(guid); parent != parent_of_.end()) {
    std::erase(children_of_[parent->second], guid);
  }
  for (const auto& g : order) {
    auto it = objects_.find(g);
    if (it == objects_.end()) continue;
    // The entry is removed before on_dispose runs, and the disposed_ flag makes that callback run
    // at most once per object. The root's null entry is skipped.
    std::shared_ptr<RemoteObject> object = std::move(it->second);
    objects_.erase(it);
    parent_of_.erase(g);
    children_of_.erase(g);
    if (object && !object->disposed_) {
      object->disposed_ = true;
      object->on_dispose();
    }
  }
}

std::shared_ptr<RemoteObject> Connection::find(const std::string& guid) const {
  auto it = objects_.find(guid);
  return it == objects_.end() ? nullptr : it->second;
}

aio::awaitable<Reply> Connection::call(std::string guid, std::string method, Json params, std::string api_name,
                                       std::optional<double> timeout_ms) {
  // A plain function, not a coroutine: g++ 12 may destroy temporaries of a co_await expression
  // twice, which must never happen to the captured owner of this connection.
  return asio::async_initiate<decltype(aio::use_awaitable), void(std::exception_ptr, Reply)>(
      [self = shared_from_this(), guid = std::move(guid), method = std::move(method), params = std::move(params),
       api_name = std::move(api_name), timeout_ms](auto handler) mutable {
        self->start_call(Completion(std::move(handler)), guid, method, std::move(params), api_name, timeout_ms);
      },
      aio::use_awaitable);
}

void Connection::send_ignoring_reply(const std::string& guid, const std::string& method, Json params) {
  // It still uses up an id, but no Pending entry exists, so handle_reply drops the reply.
  if (closed_) return;
  Json message = {{"id", ++last_id_}, {"guid", guid}, {"method", method}, {"params", std::move(params)},
                  {"metadata", Json::object()}};
  send_frame(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Connection::start_call(Completion handler, const std::string& guid, const std::string& method, Json params,
                            const std::string& api_name, std::optional<double> timeout_ms) {
  // On a closed connection the call fails at once, posted like any other completion, and nothing
  // is sent.
  if (closed_) {
    complete(std::move(handler),
             std::make_exception_ptr(target_closed_error(api_name, "the automation driver has ended")), {});
    return;
  }
  const std::uint64_t id = ++last_id_;
  Json metadata = Json::object();
  // Zero, negative or absent timeouts send no limit.
  if (timeout_ms && *timeout_ms > 0) metadata["timeout"] = *timeout_ms;
  Json message = {{"id", id}, {"guid", guid}, {"method", method}, {"params", std::move(params)},
                  {"metadata", std::move(metadata)}};
  // Taken before the handler moves into pending_, since the move leaves the handler empty.
  auto slot = asio::get_associated_cancellation_slot(handler);
  pending_.emplace(id, Pending{std::move(handler), api_name});
  if (slot.is_connected()) {
    // Holds a weak reference, so a connected slot does not keep the connection alive. Cancelling
    // removes the entry and completes with operation_aborted; the late reply then finds no entry
    // and is dropped.
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) {
        auto it = self->pending_.find(id);
        if (it == self->pending_.end()) return;
        Pending pending = std::move(it->second);
        self->pending_.erase(it);
        self->complete(std::move(pending.handler),
                       std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), {});
      }
    });
  }
  // The entry is in place before the frame is queued, so the reply always finds its caller.
  send_frame(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Connection::finish(std::uint64_t id, std::exception_ptr error, Reply reply) {
  auto it = pending_.find(id);
  // An unknown id (cancelled, already failed, or never awaited) is ignored.
  if (it == pending_.end()) return;
  Pending pending = std::move(it->second);
  pending_.erase(it);
  auto slot = asio::get_associated_cancellation_slot(pending.handler);
  // Detaches the cancellation handler, so a later cancel of the finished call no longer reaches
  // this connection.
  if (slot.is_connected()) slot.clear();
  complete(std::move(pending.handler), error, std::move(reply));
}

void Connection::complete(Completion handler, std::exception_ptr error, Reply reply) {
  // Later, never inside the reader's dispatch of a frame, and then on the caller's own executor.
  asio::post(executor_, [h = std::move(handler), error, reply = std::move(reply)]() mutable {
    // The post defers the handler; dispatch then runs it on the handler's own associated executor.
    asio::dispatch(asio::append(std::move(h), error, std::move(reply)));
  });
}

void Connection::send_frame(std::string body) {
  write_queue_.push_back(encode_frame(body));
  // writing_ keeps a single async_write in flight; later frames wait in the queue in send order.
  if (!writing_) write_next();
}

void Connection::write_next() {
  if (write_queue_.empty() || closed_ || !input_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  asio::async_write(*input_, asio::buffer(write_queue_.front()),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      // The finished frame leaves the queue whether or not the write succeeded.
                      if (!self->write_queue_.empty()) self->write_queue_.pop_front();
                      if (self->closed_) {
                        self->write_queue_.clear();
                        self->writing_ = false;
                        return;
                      }
                      // A failed write closes the input, which fails every pending call.
                      if (ec) {
                        self->writing_ = false;
                        self->close_input();
                        return;
                      }
                      self->write_next();
                    });
}

void Connection::close_input() {
  // closed_ makes this idempotent; both the reader and a failed write can reach it.
  if (closed_) return;
  closed_ = true;
  // Destroying the descriptor closes the pipe (the driver then ends) and aborts a pending write,
  // whose handler still owns the front of the queue.
  input_.reset();
  fail_all("the automation driver has ended");
}

void Connection::fail_all(const std::string& why) {
  std::vector<std::uint64_t> ids;
  // The ids are copied first because finish erases entries from pending_ while the loop runs.
  for (const auto& [id, pending] : pending_) ids.push_back(id);
  for (auto id : ids) {
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    // Copied, because finish moves the entry out and erases it.
    std::string api = it->second.api_name;
    finish(id, std::make_exception_ptr(target_closed_error(api, why)), {});
  }
}

}  // namespace vaxo::browser
