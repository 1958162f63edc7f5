#pragma once
// Host stand-in: the shape every browser platform's uploader module shares. A platform is described
// by its pages and markers; its video and note classes are PageUploader over that description.
//
// Filling a platform's upload page (choosing the media, typing the texts, pressing publish) is the
// host's own work and is not part of this program: upload() checks the item, opens the browser
// session (saved login, QR login when it expired, the account guard), and then answers with a
// failure record that says so. It never reports a publish that it did not see.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aio/aio.hpp"
#include "host/module_loader.hpp"
#include "publish/params.hpp"
#include "uploader/postkit.hpp"

namespace vaxo::uploader::browser_platform {

struct PlatformPage {
  std::string key;           // platform key, the start of the base's login texts
  std::string display_name;  // the platform's name in messages
  std::string upload_url;
  std::string note_upload_url;  // the image-post page; empty when the platform takes no image posts
  std::string login_url;
  std::vector<std::string> login_markers;
  std::vector<std::string> publish_markers;
};

// The answer once the session stood on the verified upload page.
nlohmann::ordered_json unfilled_page_result(const PlatformPage& page);

// The base's publish-date form of a params value (none, flags, numbers, texts, dates, date-times).
postkit::PublishDate publish_date_value(const publish::Value& value);

enum class Kind { video, note };

// The browser part shared by a platform's classes; `page` names the platform.
class PlatformUploader : public postkit::BaseBrowserUploader {
 public:
  PlatformUploader(const PlatformPage& page, Kind kind);
  // From the named arguments of the platform dispatch (video or note set).
  PlatformUploader(const PlatformPage& page, Kind kind, const publish::Params& kwargs);

  std::string PLATFORM_NAME() const override { return page_->key; }
  std::string UPLOAD_URL() const override;
  std::string LOGIN_URL() const override { return page_->login_url; }
  std::vector<std::string> LOGIN_MARKERS() const override { return page_->login_markers; }
  std::vector<std::string> PUBLISH_MARKERS() const override { return page_->publish_markers; }

  aio::awaitable<nlohmann::ordered_json> upload();

  std::string title;
  std::string desc;
  std::vector<std::string> tags;
  std::vector<std::string> media;  // the video, or the images of a note
  publish::Value publish_date;
  publish::Value publish_strategy;

 private:
  const PlatformPage* page_;
  Kind kind_;
};

// A platform's class: `Page` gives the description, `K` the video or note variant.
template <const PlatformPage& (*Page)(), Kind K>
class PageUploader : public PlatformUploader {
 public:
  PageUploader() : PlatformUploader(Page(), K) {}
  explicit PageUploader(const publish::Params& kwargs) : PlatformUploader(Page(), K, kwargs) {}
};

// Exports cookie_auth and the setup function `setup_name` of a platform module, run on class C.
template <class C>
void export_login(loader::Module& module, const std::string& setup_name);

}  // namespace vaxo::uploader::browser_platform

#include "publish/dispatch.hpp"

namespace vaxo::uploader::browser_platform {

template <class C>
void export_login(loader::Module& module, const std::string& setup_name) {
  module.set("cookie_auth", publish::dispatch::CheckFunction([](std::string account_file) -> aio::awaitable<nlohmann::ordered_json> {
    bool valid = co_await postkit::prototype<C>().cookie_auth(std::move(account_file));
    co_return nlohmann::ordered_json(valid);
  }));
  module.set(setup_name, publish::dispatch::SetupFunction([](std::string account_file, bool handle) {
    return postkit::prototype<C>().setup(std::move(account_file), handle);
  }));
}

}  // namespace vaxo::uploader::browser_platform
