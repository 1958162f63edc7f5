/*
 * Turns a platform's dispatch arguments into uploader fields, checks the item, opens the browser
 * session and answers with a record saying the page was not filled. PlatformUploader keeps a
 * pointer to the platform's page description, so that description must outlive it. The description
 * supplies the URLs and markers the browser base reads. The kind chooses which arguments are read
 * and which upload page is used.
 */
#include "host/uploader/browser_platform.hpp"

#include "errors.hpp"

namespace vaxo::uploader::browser_platform {

namespace {

std::string text_of(const publish::Value& value) { return value.is_text() ? value.as_text() : value.str(); }

// A none value gives an empty list; any other kind that is not a list throws TypeError naming the
// value.
std::vector<std::string> texts_of(const publish::Value& value) {
  std::vector<std::string> out;
  if (value.is_list()) {
    for (const auto& item : value.as_list()) out.push_back(text_of(item));
  } else if (!value.is_none()) {
    throw TypeError("expected a list, got " + value.str());
  }
  return out;
}

}  // namespace

nlohmann::ordered_json unfilled_page_result(const PlatformPage& page) {
  nlohmann::ordered_json record;
  record["success"] = false;
  record["message"] = page.display_name + ": 已登录并核验账号，但填写并提交" + page.display_name +
                      "上传页面不属于本系统，内容未发布";
  return record;
}

// Maps each params kind to the matching alternative of the base's date type, and falls back to
// printed text for any other kind.
postkit::PublishDate publish_date_value(const publish::Value& value) {
  if (value.is_none()) return std::monostate{};
  if (value.is_bool()) return value.as_bool();
  if (value.is_int()) return value.as_int();
  if (value.is_float()) return value.as_float();
  if (value.is_text()) return value.as_text();
  if (value.is_date()) return value.as_date();
  if (value.is_datetime()) return value.as_datetime();
  return value.str();
}

PlatformUploader::PlatformUploader(const PlatformPage& page, Kind kind) : page_(&page), kind_(kind) {}

PlatformUploader::PlatformUploader(const PlatformPage& page, Kind kind, const publish::Params& kwargs)
    : page_(&page), kind_(kind) {
  if (kind == Kind::video) {
    title = text_of(kwargs.at("title"));
    // A video item has exactly one media path: its file_path.
    media = {text_of(kwargs.at("file_path"))};
    // desc is optional for a video and defaults to empty text; a note takes its text from the
    // required note argument.
    desc = text_of(kwargs.get("desc", publish::Value("")));
  } else {
    media = texts_of(kwargs.at("image_paths"));
    desc = text_of(kwargs.at("note"));
    title = text_of(kwargs.at("title"));
  }
  tags = texts_of(kwargs.at("tags"));
  publish_date = kwargs.at("publish_date");
  account_file = text_of(kwargs.at("account_file"));
  publish_strategy = kwargs.at("publish_strategy");
  const publish::Value shown = kwargs.get("headless", publish::Value(true));
  // A missing headless argument defaults to true and an explicit none also means headless, so only
  // a false-like value shows the browser.
  headless = shown.is_none() || shown.truthy();  // none: the default, headless
}

std::string PlatformUploader::UPLOAD_URL() const {
  // A note uses its own page only when the platform has one; otherwise it opens the video page.
  return kind_ == Kind::note && !page_->note_upload_url.empty() ? page_->note_upload_url : page_->upload_url;
}

aio::awaitable<nlohmann::ordered_json> PlatformUploader::upload() {
  // The item is checked before any browser opens.
  if (kind_ == Kind::video) {
    // These checks throw before browser_session is reached, so a bad item never opens a browser.
    if (media.empty()) throw std::invalid_argument("视频文件不存在: ");
    validate_video_file(media.front());
  } else {
    if (media.empty()) throw std::invalid_argument("图文模式需要提供图片");
    for (const auto& image : media) validate_image_file(image);
  }
  validate_publish_date(publish_date_value(publish_date));
  const PlatformPage* page = page_;
  // The body ignores the page and returns only the unfilled record, so its own answer is always a
  // failure.
  auto body = [page](postkit::PagePtr) -> aio::awaitable<nlohmann::ordered_json> {
    co_return unfilled_page_result(*page);
  };
  nlohmann::ordered_json result = co_await browser_session(postkit::SessionOptions{}, std::move(body));
  co_return result;
}

}  // namespace vaxo::uploader::browser_platform
