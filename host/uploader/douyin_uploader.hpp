#pragma once
// Host stand-in: the 抖音 uploader module (uploader.douyin_uploader.main): cookie_auth, douyin_setup and
// DouYinVideo (video) and DouYinNote (image post).
#include "host/module_loader.hpp"
#include "host/uploader/browser_platform.hpp"

namespace vaxo::uploader::douyin_uploader {

const browser_platform::PlatformPage& page();
using DouYinVideo = browser_platform::PageUploader<&page, browser_platform::Kind::video>;
using DouYinNote = browser_platform::PageUploader<&page, browser_platform::Kind::note>;

void load_module(loader::Module& module);

}  // namespace vaxo::uploader::douyin_uploader
