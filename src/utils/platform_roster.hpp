#pragma once
// Platform keys, the platforms and actions offered to the host's command line, and the hook that every
// new browser context passes through.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aio/aio.hpp"
#include "browser/api.hpp"

namespace vaxo::utils::platform_roster {

inline constexpr std::string_view SOCIAL_MEDIA_DOUYIN = "douyin";
inline constexpr std::string_view SOCIAL_MEDIA_TENCENT = "tencent";
// The roster spells TikTok in full; its platform key elsewhere is "tk".
inline constexpr std::string_view SOCIAL_MEDIA_TIKTOK = "tiktok";
inline constexpr std::string_view SOCIAL_MEDIA_BILIBILI = "bilibili";
inline constexpr std::string_view SOCIAL_MEDIA_KUAISHOU = "kuaishou";

// "douyin", "tencent", "tiktok", "kuaishou": a new list on every call (Bilibili is not offered).
std::vector<std::string> get_supported_social_media();

// "upload", "login", "watch": a new list on every call.
std::vector<std::string> get_cli_action();

// Gives back the very context it was given, untouched: no script is registered. It completes without
// suspending, so awaiting it lets no other task run in between.
aio::awaitable<std::shared_ptr<browser::BrowserContext>> set_init_script(
    std::shared_ptr<browser::BrowserContext> context);

}  // namespace vaxo::utils::platform_roster
