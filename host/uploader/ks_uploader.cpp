/*
 * Describes the 快手 platform with one static page record. It exports the login check, ks_setup, a
 * video class and an image-post class on a module, all sharing that record.
 */
#include "host/uploader/ks_uploader.hpp"

#include "host/uploader/uploader_class.hpp"

namespace vaxo::uploader::ks_uploader {

const browser_platform::PlatformPage& page() {
  // Built once on the first call; because the second URL is set, KSNote opens its own upload page
  // instead of the video page.
  static const browser_platform::PlatformPage p{
      "kuaishou",
      "快手",
      "https://cp.kuaishou.com/article/publish/video",
      "https://cp.kuaishou.com/article/publish/video?tabType=2",
      "https://passport.kuaishou.com/pc/account/login/?sid=kuaishou.web.cp.api&callback=https%3A%2F%2Fcp.kuaishou.com%2Frest%2Finfra%2Fsts%3FfollowUrl%3Dhttps%253A%252F%252Fcp.kuaishou.com%252Fprofile",
      {"扫码登录", "立即登录"},
      {"上传视频", "发布作品"},
  };
  return p;
}

void load_module(loader::Module& module) {
  // Login check and setup are exported only through KSVideo, so they use the video class's
  // prototype.
  browser_platform::export_login<KSVideo>(module, "ks_setup");
  module.set("KSVideo", uploader_class<KSVideo>());
  module.set("KSNote", uploader_class<KSNote>());
}

}  // namespace vaxo::uploader::ks_uploader
