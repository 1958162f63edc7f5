#include "utils/platform_roster.hpp"

#include "conf.hpp"

namespace vaxo::utils::platform_roster {

namespace {
// The roster stands on the configuration: using it makes sure the data directory exists.
void load() { static const bool loaded = (conf::BASE_DIR(), true); (void)loaded; }
}  // namespace

std::vector<std::string> get_supported_social_media() {
  load();
  return {std::string(SOCIAL_MEDIA_DOUYIN), std::string(SOCIAL_MEDIA_TENCENT), std::string(SOCIAL_MEDIA_TIKTOK),
          std::string(SOCIAL_MEDIA_KUAISHOU)};
}

std::vector<std::string> get_cli_action() {
  load();
  return {"upload", "login", "watch"};
}

aio::awaitable<std::shared_ptr<browser::BrowserContext>> set_init_script(
    std::shared_ptr<browser::BrowserContext> context) {
  load();
  co_return context;
}

}  // namespace vaxo::utils::platform_roster
