/*
 * Builds the platform's upload-page description once, as a function-local static, on first call.
 * It then registers a login entry and the video and note uploader classes into a module; both
 * classes are parameterised by that single description.
 */
#include "host/uploader/xiaohongshu_uploader.hpp"

#include "host/uploader/uploader_class.hpp"

namespace vaxo::uploader::xiaohongshu_uploader {

const browser_platform::PlatformPage& page() {
  static const browser_platform::PlatformPage p{
      "xiaohongshu",
      "小红书",
      "https://creator.xiaohongshu.com/publish/publish?from=homepage&target=video",
      "https://creator.xiaohongshu.com/publish/publish?from=homepage&target=image",
      "https://creator.xiaohongshu.com/login",
      {"扫码登录", "短信登录"},
      {"上传视频", "上传图文"},
  };
  return p;
}

void load_module(loader::Module& module) {
  // The login entry is instantiated with the video uploader type only; the note type is registered
  // as a class but gets no login entry of its own.
  browser_platform::export_login<XiaoHongShuVideo>(module, "xiaohongshu_setup");
  module.set("XiaoHongShuVideo", uploader_class<XiaoHongShuVideo>());
  module.set("XiaoHongShuNote", uploader_class<XiaoHongShuNote>());
}

}  // namespace vaxo::uploader::xiaohongshu_uploader
