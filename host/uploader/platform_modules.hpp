#pragma once
// Host stand-in: the uploader modules of the seven browser platforms (抖音, 快手, 小红书, 微信视频号,
// 百家号, 微博, TikTok). They differ only in data, so each is one row of a table: its module path,
// its pages and markers, the name of its setup function and of its classes. Each module exports
// cookie_auth, its setup function, its video class and, where the platform takes image posts, its
// note class, all built on browser_platform::PageUploader.
#include <string>
#include <utility>
#include <vector>

#include "host/module_loader.hpp"

namespace vaxo::uploader::platform_modules {

// Each row's module path with the initialiser that fills its module.
std::vector<std::pair<std::string, loader::Initialiser>> initialisers();

}  // namespace vaxo::uploader::platform_modules
