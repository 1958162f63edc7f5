#pragma once
// Host stand-in: the TikTok uploader module (uploader.tk_uploader.main): cookie_auth, tiktok_setup and
// TiktokVideo (video).
#include "host/module_loader.hpp"
#include "host/uploader/browser_platform.hpp"

namespace vaxo::uploader::tk_uploader {

const browser_platform::PlatformPage& page();
using TiktokVideo = browser_platform::PageUploader<&page, browser_platform::Kind::video>;

void load_module(loader::Module& module);

}  // namespace vaxo::uploader::tk_uploader
