#pragma once
// 平台分发:登录校验与各平台发布实现
//
// Routes one publish item to its platform's uploader class (found by name in the platform's
// uploader module of the host, loaded on first use) and runs a platform's saved-login check or
// its login function.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "aio/aio.hpp"
#include "host/module_loader.hpp"
#include "publish/params.hpp"

namespace vaxo::publish::dispatch {

using Record = nlohmann::ordered_json;

// 确保平台已登录，未登录则触发登录流程
// Unknown key: false, nothing loaded. Otherwise the platform's module is loaded; unless `force`, an
// existing `account_file` (taken as given, relative to the working directory) is checked with
// cookie_auth and a true check gives true. Else warn_qr_login_pending, then the setup function with
// handle = true, whose result comes back unchanged.
aio::awaitable<Record> ensure_login(std::string platform, std::string account_file, bool force = false);
// ensure_login on resolve_path(account_file).
aio::awaitable<Record> ensure_account_login(std::string platform, std::string account_file, bool force = false);
// Only "bilibili" needs an account login.
bool platform_requires_account_login(const std::string& platform);

// 发布到指定平台. Unknown key: {success false, message "未知平台: <key>"}. With an `_account_verifier`
// other than none the call runs inside the account guard. Login errors become their to_result.
aio::awaitable<Record> publish_to_platform(std::string platform, Params params);

aio::awaitable<Record> publish_to_douyin(Params params);       // 发布到抖音
aio::awaitable<Record> publish_to_xiaohongshu(Params params);  // 发布到小红书
aio::awaitable<Record> publish_to_kuaishou(Params params);     // 发布到快手
aio::awaitable<Record> publish_to_tencent(Params params);      // 发布到微信视频号
aio::awaitable<Record> publish_to_baijiahao(Params params);    // 发布到百家号
aio::awaitable<Record> publish_to_bilibili(Params params);     // 发布到 B站 (via biliup CLI)
aio::awaitable<Record> publish_to_weibo(Params params);        // 发布到微博
aio::awaitable<Record> publish_to_tk(Params params);           // 发布到 TikTok

// Function kinds that uploader modules export for the login operations.
using CheckFunction = std::function<aio::awaitable<Record>(std::string account_file)>;
using SetupFunction = std::function<aio::awaitable<Record>(std::string account_file, bool handle)>;
using PublishOperation = aio::awaitable<Record> (*)(Params);

namespace detail {
struct LoginRow {
  std::string module_path;
  std::string check_name;
  std::string setup_name;
};
// The two platform tables, in their fixed order.
const std::vector<std::pair<std::string, LoginRow>>& PLATFORM_LOGIN();
const std::vector<std::pair<std::string, PublishOperation>>& PUBLISH_DISPATCH();
// The failure record: exactly success false and message.
Record failure(const std::string& message);
}  // namespace detail

// The module's load: binds its neighbours and exports its public names.
void load_module(loader::Module& module);

}  // namespace vaxo::publish::dispatch
