/*
 * Registers the browser platforms' uploader modules from one constant table. Each row holds a
 * module path, a page description and the names to export, and initialisers() turns the rows into
 * pairs of path and initialiser. The row index is a template argument, so each row gets its own
 * page function and therefore its own video and note classes. All of them share PageUploader's
 * code.
 */
#include "host/uploader/platform_modules.hpp"

#include <array>
#include <type_traits>

#include "host/uploader/browser_platform.hpp"
#include "host/uploader/uploader_class.hpp"

namespace vaxo::uploader::platform_modules {

namespace {

using browser_platform::Kind;
using browser_platform::PageUploader;
using browser_platform::PlatformPage;

struct PlatformModule {
  std::string path;  // "uploader.douyin_uploader.main"
  PlatformPage page;
  std::string setup_name;
  std::string video_class;
  std::string note_class;  // empty: the platform takes no image posts
};

// A function-local static built on first use; the rows live for the rest of the run, so the page
// references held by uploaders stay valid.
const auto& table() {
  static const auto platforms = std::to_array<PlatformModule>({
      {"uploader.douyin_uploader.main",
       {"douyin", "抖音", "https://creator.douyin.com/creator-micro/content/upload",
        "https://creator.douyin.com/creator-micro/content/upload?default-tab=3", "https://creator.douyin.com/",
        {"扫码登录", "验证码登录"}, {"发布视频", "上传视频"}},
       "douyin_setup", "DouYinVideo", "DouYinNote"},
      {"uploader.ks_uploader.main",
       {"kuaishou", "快手", "https://cp.kuaishou.com/article/publish/video",
        "https://cp.kuaishou.com/article/publish/video?tabType=2",
        "https://passport.kuaishou.com/pc/account/login/?sid=kuaishou.web.cp.api&callback=https%3A%2F%2Fcp.kuaishou.com"
        "%2Frest%2Finfra%2Fsts%3FfollowUrl%3Dhttps%253A%252F%252Fcp.kuaishou.com%252Fprofile",
        {"扫码登录", "立即登录"}, {"上传视频", "发布作品"}},
       "ks_setup", "KSVideo", "KSNote"},
      {"uploader.xiaohongshu_uploader.main",
       {"xiaohongshu", "小红书", "https://creator.xiaohongshu.com/publish/publish?from=homepage&target=video",
        "https://creator.xiaohongshu.com/publish/publish?from=homepage&target=image",
        "https://creator.xiaohongshu.com/login", {"扫码登录", "短信登录"}, {"上传视频", "上传图文"}},
       "xiaohongshu_setup", "XiaoHongShuVideo", "XiaoHongShuNote"},
      {"uploader.tencent_uploader.main",
       {"tencent", "微信视频号", "https://channels.weixin.qq.com/platform/post/create", "",
        "https://channels.weixin.qq.com/login.html", {"微信扫码登录", "扫码登录"}, {"发表动态", "发表"}},
       "tencent_setup", "TencentVideo", ""},
      {"uploader.baijiahao_uploader.main",
       {"baijiahao", "百家号", "https://baijiahao.baidu.com/builder/rc/edit?type=videoV2", "",
        "https://baijiahao.baidu.com/builder/theme/bjh/login", {"扫码登录", "登录百家号"}, {"发布", "上传视频"}},
       "baijiahao_setup", "BaiJiaHaoVideo", ""},
      {"uploader.weibo_uploader.main",
       {"weibo", "微博", "https://weibo.com/upload/channel", "https://weibo.com/",
        "https://passport.weibo.com/sso/signin?entry=miniblog&source=miniblog", {"扫描二维码登录", "扫码登录"},
        {"发布", "上传视频"}},
       "weibo_setup", "WeiboVideo", "WeiboNote"},
      {"uploader.tk_uploader.main",
       {"tk", "TikTok", "https://www.tiktok.com/tiktokstudio/upload", "", "https://www.tiktok.com/login/qrcode",
        {"Log in to TikTok", "Scan QR code"}, {"Select video", "Post"}},
       "tiktok_setup", "TiktokVideo", ""},
  });
  return platforms;
}

// The count comes from the array's type, so a row added to the table is picked up with no other
// change.
constexpr std::size_t ROW_COUNT = std::tuple_size_v<std::remove_cvref_t<decltype(table())>>;

// Each row's classes are classes of their own: class operations run on a per-class prototype.
template <std::size_t Row>
const PlatformPage& page_of() {
  // Each Row instantiates a distinct function, and its address makes PageUploader<&page_of<Row>,
  // K> a separate type. For example, rows 0 and 1 give two unrelated video classes, each with its
  // own prototype.
  return table()[Row].page;
}

template <std::size_t Row>
void load(loader::Module& module) {
  using Video = PageUploader<&page_of<Row>, Kind::video>;
  using Note = PageUploader<&page_of<Row>, Kind::note>;
  const PlatformModule& row = table()[Row];
  // Login functions are exported through the video class, even when the row also has a note class.
  browser_platform::export_login<Video>(module, row.setup_name);
  module.set(row.video_class, uploader_class<Video>());
  // An empty note_class, as in the tencent, baijiahao and tk rows, leaves the module without a
  // note class.
  if (!row.note_class.empty()) module.set(row.note_class, uploader_class<Note>());
}

template <std::size_t... Rows>
std::vector<std::pair<std::string, loader::Initialiser>> initialisers_of(std::index_sequence<Rows...>) {
  // Expands to one pair per row in table order; with seven rows, that runs from {path of row 0,
  // &load<0>} through {path of row 6, &load<6>}.
  return {{table()[Rows].path, &load<Rows>}...};
}

}  // namespace

std::vector<std::pair<std::string, loader::Initialiser>> initialisers() {
  return initialisers_of(std::make_index_sequence<ROW_COUNT>{});
}

}  // namespace vaxo::uploader::platform_modules
