#pragma once
// Host stand-in: the 快手 uploader module (uploader.ks_uploader.main): cookie_auth, ks_setup and
// KSVideo (video) and KSNote (image post).
#include "host/module_loader.hpp"
#include "host/uploader/browser_platform.hpp"

namespace vaxo::uploader::ks_uploader {

const browser_platform::PlatformPage& page();
using KSVideo = browser_platform::PageUploader<&page, browser_platform::Kind::video>;
using KSNote = browser_platform::PageUploader<&page, browser_platform::Kind::note>;

void load_module(loader::Module& module);

}  // namespace vaxo::uploader::ks_uploader
