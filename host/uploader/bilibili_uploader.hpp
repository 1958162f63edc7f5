#pragma once
// Host stand-in: the Bilibili uploader module (uploader.bilibili_uploader.main). Bilibili is served
// through the biliup program in a pseudo-terminal: cookie_auth renews the saved biliup login,
// bilibili_setup runs biliup's QR login, and BilibiliUploader submits a staged copy of the video.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aio/aio.hpp"
#include "host/module_loader.hpp"
#include "publish/params.hpp"
#include "uploader/postkit.hpp"

namespace vaxo::uploader::bilibili_uploader {

class BilibiliUploader : public postkit::BaseCliUploader {
 public:
  BilibiliUploader() = default;
  // Named arguments: title, file_path, tags, account_file, desc, publish_strategy (no publish date:
  // biliup's upload here takes none).
  explicit BilibiliUploader(const publish::Params& kwargs);

  // The biliup login in `account_file` still works (biliup renew succeeds).
  aio::awaitable<bool> cookie_auth(std::string account_file) const override;
  // With `handle`: biliup's QR login when the saved one does not work; true once a login stands.
  aio::awaitable<nlohmann::ordered_json> setup(std::string account_file, bool handle = false,
                                               bool return_detail = false, postkit::QrCallback qrcode_callback = {},
                                               bool headless = false) const override;
  // Submits the video through biliup: success only when biliup reports success by its exit status.
  aio::awaitable<postkit::PlatformResultExtras> upload() override;

  std::string title;
  std::string file_path;
  std::vector<std::string> tags;
  std::string account_file;
  std::string desc;
};

void load_module(loader::Module& module);

}  // namespace vaxo::uploader::bilibili_uploader
