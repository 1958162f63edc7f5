/*
 * Describes the 抖音 platform with one static page record. It exports the login check, douyin_setup,
 * a video class and an image-post class on a module.
 */
#include "host/uploader/douyin_uploader.hpp"

#include "host/uploader/uploader_class.hpp"

namespace vaxo::uploader::douyin_uploader {

const browser_platform::PlatformPage& page() {
  // Built once on the first call; the second URL is the image-post page that DouYinNote's
  // UPLOAD_URL() selects.
  static const browser_platform::PlatformPage p{
      "douyin",
      "抖音",
      "https://creator.douyin.com/creator-micro/content/upload",
      "https://creator.douyin.com/creator-micro/content/upload?default-tab=3",
      "https://creator.douyin.com/",
      {"扫码登录", "验证码登录"},
      {"发布视频", "上传视频"},
  };
  return p;
}

void load_module(loader::Module& module) {
  // The login functions run on the video class, and the note class shares the same page record.
  browser_platform::export_login<DouYinVideo>(module, "douyin_setup");
  module.set("DouYinVideo", uploader_class<DouYinVideo>());
  module.set("DouYinNote", uploader_class<DouYinNote>());
}

}  // namespace vaxo::uploader::douyin_uploader
