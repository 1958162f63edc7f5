#pragma once
// Host stand-in: the 小红书 uploader module (uploader.xiaohongshu_uploader.main): cookie_auth, xiaohongshu_setup and
// XiaoHongShuVideo (video) and XiaoHongShuNote (image post).
#include "host/module_loader.hpp"
#include "host/uploader/browser_platform.hpp"

namespace vaxo::uploader::xiaohongshu_uploader {

const browser_platform::PlatformPage& page();
using XiaoHongShuVideo = browser_platform::PageUploader<&page, browser_platform::Kind::video>;
using XiaoHongShuNote = browser_platform::PageUploader<&page, browser_platform::Kind::note>;

void load_module(loader::Module& module);

}  // namespace vaxo::uploader::xiaohongshu_uploader
