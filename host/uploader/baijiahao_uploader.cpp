/*
 * Describes the 百家号 platform with one static page record. It registers the login check, the setup
 * function and the video class on a module, all built on that record.
 */
#include "host/uploader/baijiahao_uploader.hpp"

#include "host/uploader/uploader_class.hpp"

namespace vaxo::uploader::baijiahao_uploader {

const browser_platform::PlatformPage& page() {
  // Built once on the first call. The empty image-post URL makes UPLOAD_URL() always give the
  // video page, and no note class is exported.
  static const browser_platform::PlatformPage p{
      "baijiahao",
      "百家号",
      "https://baijiahao.baidu.com/builder/rc/edit?type=videoV2",
      "",
      "https://baijiahao.baidu.com/builder/theme/bjh/login",
      {"扫码登录", "登录百家号"},
      {"发布", "上传视频"},
  };
  return p;
}

void load_module(loader::Module& module) {
  browser_platform::export_login<BaiJiaHaoVideo>(module, "baijiahao_setup");
  module.set("BaiJiaHaoVideo", uploader_class<BaiJiaHaoVideo>());
}

}  // namespace vaxo::uploader::baijiahao_uploader
