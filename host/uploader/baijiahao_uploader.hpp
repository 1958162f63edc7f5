#pragma once
// Host stand-in: the 百家号 uploader module (uploader.baijiahao_uploader.main): cookie_auth, baijiahao_setup and
// BaiJiaHaoVideo (video).
#include "host/module_loader.hpp"
#include "host/uploader/browser_platform.hpp"

namespace vaxo::uploader::baijiahao_uploader {

const browser_platform::PlatformPage& page();
using BaiJiaHaoVideo = browser_platform::PageUploader<&page, browser_platform::Kind::video>;

void load_module(loader::Module& module);

}  // namespace vaxo::uploader::baijiahao_uploader
