#include "host/uploader/tk_uploader.hpp"

#include "host/uploader/uploader_class.hpp"

namespace vaxo::uploader::tk_uploader {

const browser_platform::PlatformPage& page() {
  static const browser_platform::PlatformPage p{
      "tk",
      "TikTok",
      "https://www.tiktok.com/tiktokstudio/upload",
      "",
      "https://www.tiktok.com/login/qrcode",
      {"Log in to TikTok", "Scan QR code"},
      {"Select video", "Post"},
  };
  return p;
}

void load_module(loader::Module& module) {
  browser_platform::export_login<TiktokVideo>(module, "tiktok_setup");
  module.set("TiktokVideo", uploader_class<TiktokVideo>());
}

}  // namespace vaxo::uploader::tk_uploader
