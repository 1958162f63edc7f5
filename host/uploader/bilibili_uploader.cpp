/*
 * Serves Bilibili through the biliup program run in a terminal session. The constructor copies
 * named arguments into fields, and cookie_auth renews the saved login. setup falls back to biliup
 * login when asked to handle a failed check. upload hands biliup a staged copy of the video. Each
 * biliup run works in the account file's folder, and success is read only from the returncode
 * field of its record, where a missing field counts as -1.
 */
#include "host/uploader/bilibili_uploader.hpp"

#include <sys/stat.h>

#include "publish/dispatch.hpp"
#include "uploader/bilibili_uploader/signin_terminal.hpp"
#include "uploader/bilibili_uploader/staging.hpp"
#include "host/uploader/uploader_class.hpp"

namespace vaxo::uploader::bilibili_uploader {

namespace {

// Text values pass through unchanged; any other kind is taken in its printed form.
std::string text_of(const publish::Value& value) { return value.is_text() ? value.as_text() : value.str(); }

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A bare file name has an empty parent path, so biliup then runs in the current directory.
std::string folder_of(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// Joins with commas and no spaces, so {"a","b"} becomes "a,b".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

nlohmann::ordered_json record(bool success, const std::string& message) {
  nlohmann::ordered_json r;
  r["success"] = success;
  r["message"] = message;
  return r;
}

}  // namespace

BilibiliUploader::BilibiliUploader(const publish::Params& kwargs) {
  title = text_of(kwargs.at("title"));
  file_path = text_of(kwargs.at("file_path"));
  const publish::Value& tag_list = kwargs.at("tags");
  // A tags value that is not a list is ignored, which leaves tags empty, so upload passes no
  // --tag.
  if (tag_list.is_list())
    for (const auto& tag : tag_list.as_list()) tags.push_back(text_of(tag));
  account_file = text_of(kwargs.at("account_file"));
  desc = text_of(kwargs.at("desc"));
}

aio::awaitable<bool> BilibiliUploader::cookie_auth(std::string account_file) const {
  // A missing account file fails at once, without starting biliup.
  if (!is_file(account_file)) co_return false;
  std::vector<std::string> args{"-u", account_file, "renew"};
  std::string cwd = folder_of(account_file);
  auto done = co_await signin_terminal::run_biliup_signin_terminal_async(std::move(args), std::move(cwd));
  co_return done.value("returncode", -1) == 0;
}

aio::awaitable<nlohmann::ordered_json> BilibiliUploader::setup(std::string account_file, bool handle, bool, postkit::QrCallback,
                                                               bool) const {
  bool valid = co_await cookie_auth(account_file);
  // When the login works, or the caller did not ask for handling, the check's answer is returned
  // as it is.
  if (valid || !handle) co_return nlohmann::ordered_json(valid);
  std::vector<std::string> args{"-u", account_file, "login"};
  std::string cwd = folder_of(account_file);
  auto done = co_await signin_terminal::run_biliup_signin_terminal_async(std::move(args), std::move(cwd));
  // Success needs both a zero exit status and an account file that exists after the login.
  co_return nlohmann::ordered_json(done.value("returncode", -1) == 0 && is_file(account_file));
}

aio::awaitable<postkit::PlatformResultExtras> BilibiliUploader::upload() {
  const std::filesystem::path video = validate_video_file(file_path);
  const std::filesystem::path staged = staging::prepare_upload_video(video);
  // A failure of the biliup run is held rather than thrown, so the staged copy is cleaned up
  // before the failure is rethrown.
  std::exception_ptr error;
  nlohmann::ordered_json done;
  try {
    std::vector<std::string> args{"-u", account_file, "upload", "--title", title, "--desc", desc};
    if (!tags.empty()) {
      args.push_back("--tag");
      args.push_back(joined(tags));
    }
    args.push_back(staged.string());
    std::string cwd = folder_of(account_file);
    done = co_await signin_terminal::run_biliup_signin_terminal_async(std::move(args), std::move(cwd));
  } catch (...) {
    error = std::current_exception();
  }
  staging::cleanup_upload_video(staged);
  if (error) std::rethrow_exception(error);
  const int code = done.value("returncode", -1);
  // For example, an exit status of 2 gives a failure record whose message ends in 2, and biliup's
  // output is not examined.
  if (code != 0) co_return record(false, "biliup 上传失败，退出码 " + std::to_string(code));
  co_return record(true, "B站投稿已由 biliup 提交");
}

void load_module(loader::Module& module) {
  module.set("cookie_auth", publish::dispatch::CheckFunction([](std::string account_file) -> aio::awaitable<nlohmann::ordered_json> {
    // The check and setup run on postkit's prototype of the class, not on an item built from
    // arguments.
    bool valid = co_await postkit::prototype<BilibiliUploader>().cookie_auth(std::move(account_file));
    co_return nlohmann::ordered_json(valid);
  }));
  module.set("bilibili_setup", publish::dispatch::SetupFunction([](std::string account_file, bool handle) {
    return postkit::prototype<BilibiliUploader>().setup(std::move(account_file), handle);
  }));
  module.set("BilibiliUploader", uploader_class<BilibiliUploader>());
}

}  // namespace vaxo::uploader::bilibili_uploader
