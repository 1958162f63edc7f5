/*
 * Drives one publish job. run_publish turns overrides into params, a video list and an account
 * map. run_publish_with_params validates these, expands the params into items, and records the
 * item snapshots through a HistoryWriter. It then publishes item by item and prints the results.
 * publish_one_item walks an item's enabled platforms in order. Each dispatch call gets a copy of
 * the item with its account file and a fresh verifier, and history hooks run around each
 * submission. The Value-to-JSON helpers shape the snapshot that the history stores.
 */
#include "host/publish/orchestrator.hpp"

#include <memory>
#include <mutex>

#include "publish/content.hpp"
#include "publish/dispatch.hpp"
#include "host/publish/history.hpp"
#include "publish/owner_proof.hpp"
#include "host/publish/reporter.hpp"
#include "publish/validation.hpp"
#include "utils/slideshow_maker.hpp"

namespace vaxo::publish::orchestrator {

namespace {

// Returns text values as they are and renders any other kind through str().
std::string text_of(const Value& value) { return value.is_text() ? value.as_text() : value.str(); }

std::vector<std::string> texts_of(const Value& value) {
  std::vector<std::string> out;
  if (value.is_list())
    for (const auto& item : value.as_list()) out.push_back(text_of(item));
  return out;
}

Json json_of(const Value& value) {
  if (value.is_none()) return nullptr;
  if (value.is_bool()) return value.as_bool();
  if (value.is_int()) return value.as_int();
  if (value.is_float()) return value.as_float();
  if (value.is_datetime()) {
    // Overwrites index 10, the character that follows a ten-character date, with T.
    std::string iso = value.as_datetime().to_string();  // ISO 8601 wants "T" between date and time
    iso[10] = 'T';
    return iso;
  }
  if (value.is_list()) {
    Json list = Json::array();
    for (const auto& item : value.as_list()) list.push_back(json_of(item));
    return list;
  }
  // Any remaining kind, including text, becomes its str() form.
  return value.str();
}

// A platform missing from the map falls back to the relative path cookies/<platform>.json.
// publish_one_item uses the same fallback, so the snapshot (after resolve_path) and the upload
// name the same file.
std::string account_of(const Accounts& accounts, const std::string& platform) {
  auto it = accounts.find(platform);
  return it != accounts.end() ? it->second : "cookies/" + platform + ".json";
}

// The history's snapshot of one item: media and account paths absolute.
Json snapshot(const Params& item, const Accounts& accounts) {
  Json s = Json::object();
  s["content_type"] = text_of(item.at("content_type"));
  s["enabled_platforms"] = json_of(item.at("enabled_platforms"));
  Json platforms = Json::object();
  // Keys take the form "<platform>_account", which is what start_run reads back to find each
  // entry's account.
  for (const auto& platform : texts_of(item.at("enabled_platforms")))
    platforms[platform + "_account"] = content::resolve_path(account_of(accounts, platform));
  s["platforms"] = platforms;
  s["title"] = text_of(item.get("title", Value("")));
  s["desc"] = text_of(item.get("desc", Value("")));
  s["tags"] = json_of(item.get("tags", Value(List{})));
  s["publish_time"] = item.get("publish_time").truthy() ? json_of(item.at("publish_time")) : Json(nullptr);
  if (item.get("video_file").truthy()) s["video_file"] = content::resolve_path(text_of(item.at("video_file")));
  if (item.get("images").truthy()) {
    Json images = Json::array();
    for (const auto& image : texts_of(item.at("images"))) images.push_back(content::resolve_path(image));
    s["images"] = images;
  }
  return s;
}

// The items of the job, with their texts chosen.
std::vector<Params> build_items(const Params& params, const std::vector<std::string>& video_files) {
  // For video jobs, start_from counts from 1. With five files, start_from 3 yields items for files
  // 3, 4 and 5, and a start_from beyond the list yields none.
  std::vector<Params> items;
  const std::string title = text_of(params.get("title", Value("")));
  const std::string desc = text_of(params.get("desc", Value("")));
  if (text_of(params.at("content_type")) == "video") {
    const std::int64_t start = params.get("start_from", Value(1)).as_int();
    for (std::size_t i = static_cast<std::size_t>(start - 1); i < video_files.size(); ++i) {
      auto [t, d] = content::get_video_content(video_files[i], title, desc);
      // Each item copies the whole params record, then overrides the video, title and desc that
      // belong to it.
      Params item = params;
      item.set("video_file", video_files[i]);
      item.set("title", t);
      item.set("desc", d);
      items.push_back(std::move(item));
    }
    return items;
  }
  // Every non-video job yields exactly one item, with empty texts filled in.
  auto [t, d] = content::fill_empty_content(title, desc);
  Params item = params;
  item.set("title", t);
  item.set("desc", d);
  // Conversion replaces the image set with one generated video. The item becomes a video item and
  // its images are set to an empty Value.
  if (params.get("convert_to_video").truthy()) {
    const double duration = params.get("video_duration", Value(5)).as_number();
    std::vector<std::string> images;
    for (const auto& image : texts_of(params.at("images"))) images.push_back(content::resolve_path(image));
    item.set("video_file", utils::slideshow_maker::convert_images_to_video_for_publish(images, t, duration));
    item.set("content_type", "video");
    item.set("images", Value());
  }
  items.push_back(std::move(item));
  return items;
}

}  // namespace

// Platform and account are unused. The binding lives in the shared Bound that the returned closure
// captures, and its mutex serialises concurrent checks. An absent identity is ignored. The first
// present identity is kept, and a later different one throws OwnerProofError(true).
// publish_one_item makes a new verifier for every submission.
AccountVerifier run_verifier(const std::string& platform, const std::string& account_file) {
  struct Bound {
    std::mutex mutex;
    std::optional<std::string> identity;
  };
  auto bound = std::make_shared<Bound>();
  (void)platform;
  (void)account_file;
  return [bound](const std::optional<std::string>& identity) {
    if (!identity) return;  // nothing to compare in a fresh run
    std::lock_guard lock(bound->mutex);
    if (!bound->identity) {
      bound->identity = identity;
    } else if (*bound->identity != *identity) {
      throw owner_proof::OwnerProofError(true);
    }
  };
}

aio::awaitable<Json> publish_one_item(Params item, Accounts accounts, std::function<void(const std::string&)> on_start,
                                      std::function<void(const std::string&, const Json&)> on_result) {
  Json results = Json::object();
  for (const auto& platform : texts_of(item.get("enabled_platforms", Value(List{})))) {
    // A fresh copy for each platform keeps one platform's account_file and verifier out of the
    // next.
    Params one = item;
    const std::string account = account_of(accounts, platform);
    one.set("account_file", account);
    one.set("_account_verifier", Value(run_verifier(platform, account)));
    // on_start runs before the dispatch and on_result after it. If the dispatch throws, the
    // remaining platforms are not attempted and on_result is not called for this one.
    if (on_start) on_start(platform);
    Json record = co_await dispatch::publish_to_platform(platform, std::move(one));
    if (on_result) on_result(platform, record);
    results[platform] = record;
  }
  co_return results;
}

aio::awaitable<Json> run_publish_with_params(Params params, std::vector<std::string> video_files, Accounts accounts,
                                             std::ostream& out) {
  validation::validate_inputs(params, video_files);
  std::vector<Params> items = build_items(params, video_files);
  reporter::print_header(params, items.size(), out);

  // All snapshots are built, and start_run writes them, before any upload. A content or record
  // error therefore stops the run with nothing published.
  Json snapshots = Json::array();
  for (const auto& item : items) snapshots.push_back(snapshot(item, accounts));
  history::HistoryWriter writer;
  const std::string run_id = writer.start_run(snapshots);
  out << "[vaxo] 任务编号: " << run_id << "\n";

  Json results = Json::array();
  for (std::size_t index = 0; index < items.size(); ++index) {
    // The hooks capture writer and run_id by reference. Both live in this coroutine's frame, so
    // they outlive every co_await below.
    auto on_start = [&writer, &run_id, index](const std::string& platform) { writer.mark_running(run_id, index, platform); };
    auto on_result = [&writer, &run_id, index](const std::string& platform, const Json& record) {
      writer.record_result(run_id, index, platform, record);
    };
    Json item_results = co_await publish_one_item(items[index], accounts, on_start, on_result);
    results.push_back(item_results);
  }
  // Reached only when every item finished without throwing.
  writer.finish_run(run_id);
  reporter::print_results(results, out);
  co_return results;
}

aio::awaitable<Json> run_publish(config::PublishOverrides overrides, std::ostream& out) {
  Params params = config::default_params_from_overrides(overrides);
  std::vector<std::string> video_files;
  // Only a video job with a video source gets a file list; otherwise the list stays empty.
  if (overrides.content_type == "video" && !overrides.video.empty()) video_files = content::get_video_files(overrides.video);
  Accounts accounts;
  // Each overridden platform gets its account file here; every other platform falls back to the
  // cookies/ default.
  for (const auto& platform : overrides.platforms) accounts[platform] = config::account_file_for(overrides, platform);
  Json results = co_await run_publish_with_params(std::move(params), std::move(video_files), std::move(accounts), out);
  co_return results;
}

Json run_publish_sync(config::PublishOverrides overrides, std::ostream& out) {
  // Runs the coroutine through aio::run and returns its JSON result.
  return aio::run(run_publish(std::move(overrides), out));
}

// Registers each entry point under its own name with an explicit std::function type, so the module
// records fixed signatures. Default arguments do not carry over to these functions.
void load_module(loader::Module& module) {
  using Start = std::function<void(const std::string&)>;
  using Result = std::function<void(const std::string&, const Json&)>;
  module.set("publish_one_item", std::function<aio::awaitable<Json>(Params, Accounts, Start, Result)>(&publish_one_item));
  module.set("run_publish", std::function<aio::awaitable<Json>(config::PublishOverrides, std::ostream&)>(&run_publish));
  module.set("run_publish_sync", std::function<Json(config::PublishOverrides, std::ostream&)>(&run_publish_sync));
  module.set("run_publish_with_params",
             std::function<aio::awaitable<Json>(Params, std::vector<std::string>, Accounts, std::ostream&)>(
                 &run_publish_with_params));
}

}  // namespace vaxo::publish::orchestrator
