/*
 * Builds the platform's upload-page description once, as a function-local static, on first call.
 * It then registers a login entry and two uploader classes, one for videos and one for notes, into
 * a module; both classes are templated on that description.
 */
#include "host/uploader/weibo_uploader.hpp"

#include "host/uploader/uploader_class.hpp"

namespace vaxo::uploader::weibo_uploader {

const browser_platform::PlatformPage& page() {
  static const browser_platform::PlatformPage p{
      "weibo",
      "微博",
      "https://weibo.com/upload/channel",
      "https://weibo.com/",
      "https://passport.weibo.com/sso/signin?entry=miniblog&source=miniblog",
      {"扫描二维码登录", "扫码登录"},
      {"发布", "上传视频"},
  };
  return p;
}

void load_module(loader::Module& module) {
  browser_platform::export_login<WeiboVideo>(module, "weibo_setup");
  module.set("WeiboVideo", uploader_class<WeiboVideo>());
  module.set("WeiboNote", uploader_class<WeiboNote>());
}

}  // namespace vaxo::uploader::weibo_uploader
