#pragma once
// Host stand-in: one publish run. Validates the whole job, fills empty titles and descriptions,
// turns an image set into a video when asked, publishes each item on each platform through the
// platform dispatch (with an account verifier, so the account guard watches every upload) and
// records the run in the publish history.
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aio/aio.hpp"
#include "host/module_loader.hpp"
#include "host/publish/config.hpp"
#include "publish/params.hpp"

namespace vaxo::publish::orchestrator {

using Json = nlohmann::ordered_json;
// Platform key -> account file of the job.
using Accounts = std::map<std::string, std::string>;

// The account verifier of one run: the first identity seen for an account binds it; a later,
// different identity for that account is refused (OwnerProofError with mismatch).
AccountVerifier run_verifier(const std::string& platform, const std::string& account_file);

// Publishes one item on each of its enabled platforms, one after another: {platform: result}.
// `on_start(platform)` / `on_result(platform, record)` let the caller keep its history.
aio::awaitable<Json> publish_one_item(Params item, Accounts accounts,
                                      std::function<void(const std::string&)> on_start = {},
                                      std::function<void(const std::string&, const Json&)> on_result = {});

// The whole run on a params record and its video list; returns the list of per-item results.
// ValidationError, content and conversion errors and HistoryError reach the caller.
aio::awaitable<Json> run_publish_with_params(Params params, std::vector<std::string> video_files, Accounts accounts,
                                             std::ostream& out = std::cout);
// The run of a job given as overrides (the video list comes from `overrides.video`).
aio::awaitable<Json> run_publish(config::PublishOverrides overrides, std::ostream& out = std::cout);
Json run_publish_sync(config::PublishOverrides overrides, std::ostream& out = std::cout);

void load_module(loader::Module& module);

}  // namespace vaxo::publish::orchestrator
