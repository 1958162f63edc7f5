#pragma once
// Host stand-in: the 微博 uploader module (uploader.weibo_uploader.main): cookie_auth, weibo_setup and
// WeiboVideo (video) and WeiboNote (image post).
#include "host/module_loader.hpp"
#include "host/uploader/browser_platform.hpp"

namespace vaxo::uploader::weibo_uploader {

const browser_platform::PlatformPage& page();
using WeiboVideo = browser_platform::PageUploader<&page, browser_platform::Kind::video>;
using WeiboNote = browser_platform::PageUploader<&page, browser_platform::Kind::note>;

void load_module(loader::Module& module);

}  // namespace vaxo::uploader::weibo_uploader
