/*
 * Checks that each browser platform module, once imported through the module loader, exports
 * exactly its video and note classes, a cookie_auth check and its own setup function. It also
 * checks that each export can be fetched with the type the dispatch expects. The table of seven
 * platforms must match the count of registered initialisers, so a platform registered but not
 * listed here fails the first assertion.
 */
#include "host/uploader/platform_modules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/module_loader.hpp"
#include "host/uploader/uploader_class.hpp"
#include "publish/dispatch.hpp"
#include "support/temp_home.hpp"

namespace {

namespace dispatch = vaxo::publish::dispatch;

struct Expected {
  std::string path;
  std::string setup;
  // Only the class names are listed here; cookie_auth and the setup name are added to this list
  // before the comparison.
  std::vector<std::string> classes;  // the video class, then the note class where there is one
};

TEST(PlatformModules, EachBrowserPlatformExportsExactlyItsLoginFunctionsAndClasses) {
  vaxo::testing::TempHome home;
  const std::vector<Expected> platforms = {
      {"uploader.douyin_uploader.main", "douyin_setup", {"DouYinVideo", "DouYinNote"}},
      {"uploader.ks_uploader.main", "ks_setup", {"KSVideo", "KSNote"}},
      {"uploader.xiaohongshu_uploader.main", "xiaohongshu_setup", {"XiaoHongShuVideo", "XiaoHongShuNote"}},
      {"uploader.tencent_uploader.main", "tencent_setup", {"TencentVideo"}},
      {"uploader.baijiahao_uploader.main", "baijiahao_setup", {"BaiJiaHaoVideo"}},
      {"uploader.weibo_uploader.main", "weibo_setup", {"WeiboVideo", "WeiboNote"}},
      {"uploader.tk_uploader.main", "tiktok_setup", {"TiktokVideo"}},
  };
  ASSERT_EQ(vaxo::uploader::platform_modules::initialisers().size(), platforms.size());
  for (const auto& p : platforms) {
    auto& module = vaxo::loader::import_module(p.path);
    std::vector<std::string> expected = p.classes;
    expected.push_back("cookie_auth");
    expected.push_back(p.setup);
    // module.names() is compared with a sorted list, so the names must come back in sorted order,
    // with nothing extra.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(module.names(), expected) << p.path;
    // Each export must be fetched with its exact type, not just found by name.
    EXPECT_NO_THROW(module.get<dispatch::CheckFunction>("cookie_auth")) << p.path;
    EXPECT_NO_THROW(module.get<dispatch::SetupFunction>(p.setup)) << p.path;
    for (const auto& name : p.classes) EXPECT_NO_THROW(module.get<vaxo::uploader::UploaderClass>(name)) << name;
  }
}

}  // namespace
