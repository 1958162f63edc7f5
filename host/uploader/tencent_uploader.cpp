#include "host/uploader/tencent_uploader.hpp"

#include "host/uploader/uploader_class.hpp"

namespace vaxo::uploader::tencent_uploader {

const browser_platform::PlatformPage& page() {
  static const browser_platform::PlatformPage p{
      "tencent",
      "微信视频号",
      "https://channels.weixin.qq.com/platform/post/create",
      "",
      "https://channels.weixin.qq.com/login.html",
      {"微信扫码登录", "扫码登录"},
      {"发表动态", "发表"},
  };
  return p;
}

void load_module(loader::Module& module) {
  browser_platform::export_login<TencentVideo>(module, "tencent_setup");
  module.set("TencentVideo", uploader_class<TencentVideo>());
}

}  // namespace vaxo::uploader::tencent_uploader
