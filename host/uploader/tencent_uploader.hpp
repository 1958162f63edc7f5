#pragma once
// Host stand-in: the 微信视频号 uploader module (uploader.tencent_uploader.main): cookie_auth, tencent_setup and
// TencentVideo (video).
#include "host/module_loader.hpp"
#include "host/uploader/browser_platform.hpp"

namespace vaxo::uploader::tencent_uploader {

const browser_platform::PlatformPage& page();
using TencentVideo = browser_platform::PageUploader<&page, browser_platform::Kind::video>;

void load_module(loader::Module& module);

}  // namespace vaxo::uploader::tencent_uploader
