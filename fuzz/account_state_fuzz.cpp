// An account file's text as the system reads it: into the saved state a new browser context starts
// from, and into the account's identity on every platform. Either gives a value or refuses it; a
// refusal names the file and the byte, never the cookies the text holds.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "browser/private_file.hpp"
#include "publish/owner_proof.hpp"

namespace {

constexpr const char* PLATFORMS[] = {"bilibili", "kuaishou", "tencent", "douyin", "weibo", "xiaohongshu", "baijiahao", "tk"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto state = vaxo::browser::parse_storage_state(text, "account.json");
    (void)state.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::invalid_argument& e) {
    // The seeds carry this marker in their cookie values; no error may repeat it.
    if (std::string_view(e.what()).find("SECRET") != std::string_view::npos) std::abort();
  }
  if (const auto state = vaxo::publish::owner_proof::parse_json_exact(text)) {
    for (const char* platform : PLATFORMS) (void)vaxo::publish::owner_proof::identity_from_state(platform, *state);
  }
  return 0;
}
