// One stored run turned into its run record, or into the summary a run list shows. Both walk the
// run's rows through the same checks in the same order, so a run fails the list exactly as it
// fails on its own; the summary only leaves out the records nobody reads.
#include <algorithm>
#include <map>
#include <tuple>

#include "publish/ledger_reader.hpp"

namespace vaxo::publish::ledger_reader {

namespace {

using EntryKey = std::pair<std::int64_t, std::string>;

// The rows of one run after the checks that come before any record is built.
struct CheckedRun {
  // items is the run's item array from the snapshot; fingerprints is looked up by material path in
  // project.
  Json items;
  Json fingerprints;
  int version = 0;
  // The key is (item index, platform), so at most one row is kept per platform of each item.
  std::map<EntryKey, Row> entries;
  detail::AccountsMap accounts;
};

// The checks run in a fixed order: snapshot, then each entry row's type and duplicate checks, then
// the match against the enabled platforms, and last the account rows. Account rows are read only
// for version 2 when the accounts table exists.
CheckedRun check_rows(Connection& connection, const Row& row, bool accounts_present) {
  CheckedRun run;
  std::tie(run.items, run.fingerprints) = detail::snapshot(row);
  const SqlValue& run_id = row["run_id"];
  const SqlValue& version = row["version"];
  // A real version is truncated, so 2.0 counts as version 2.
  run.version = version.is_integer() ? static_cast<int>(version.integer) : static_cast<int>(version.real);

  for (auto& entry : connection.query("SELECT * FROM entries WHERE run_id=?", {run_id.bytes})) {
    const SqlValue& index = entry["item_index"];
    const SqlValue& platform = entry["platform"];
    if (!index.is_integer() || index.integer < 0 || !platform.is_text()) throw detail::invalid("发布记录条目无效");
    EntryKey key(index.integer, platform.bytes);
    if (run.entries.count(key)) throw detail::invalid("发布记录条目重复");
    run.entries.emplace(std::move(key), std::move(entry));
  }
  // Both sides hold distinct pairs (enabled platforms never repeat, entries were just checked for
  // repeats): they are the same set when they are as many and every expected pair has its row.
  std::size_t expected = 0;
  bool same = true;
  // Traced for items enabled for [a, b] and [a]: expected is 3 and the rows (0,a), (0,b), (1,a)
  // match. An extra row (1,b) makes 4 rows against 3 and throws. The loop stops as soon as one
  // pair is missing.
  for (std::size_t i = 0; same && i < run.items.size(); ++i) {
    for (const auto& p : run.items[i]["enabled_platforms"]) {
      ++expected;
      same = same && run.entries.count({static_cast<std::int64_t>(i), p.get_ref<const std::string&>()}) > 0;
    }
  }
  if (!same || expected != run.entries.size()) throw detail::invalid("发布记录与原素材或平台不一致");
  if (run.version == 2 && accounts_present) {
    for (auto& account : connection.query("SELECT * FROM accounts WHERE run_id=?", {run_id.bytes})) {
      auto key = detail::account_key(account["platform"], account["account_file"]);
      // Account rows are keyed by platform and account file, and a repeated key throws.
      if (run.accounts.find(key)) throw detail::invalid("发布记录中的账号身份重复");
      run.accounts.rows.emplace_back(std::move(key), std::move(account));
    }
  }
  return run;
}

// One platform entry as the checks see it.
struct EntryFacts {
  const Row& row;
  const std::string& state;
  std::int64_t retryable;
  bool runnable;
};

// check_rows has already shown that the row exists, so the at lookup finds it. The returned
// references point into run, so run must outlive the facts.
EntryFacts facts_of(const CheckedRun& run, std::size_t item, const std::string& platform) {
  const Row& row = run.entries.at({static_cast<std::int64_t>(item), platform});
  const std::string& state = row["state"].bytes;
  const std::int64_t retryable = row["retryable"].integer;
  // An entry is runnable when it is pending, or when it failed with retryable equal to 1.
  return {row, state, retryable, state == "pending" || (state == "failed" && retryable == 1)};
}

// Every key in the list starts at zero, so the output lists all known states even when their count
// is zero.
Json counts(const std::vector<std::string>& keys) {
  Json c = Json::object();
  for (const auto& k : keys) c[k] = 0;
  return c;
}

// The key is expected to be one of those seeded by counts; an absent key would be created as null,
// and get<int> on null throws.
void count(Json& counts, const std::string& key) { counts[key] = counts[key].get<int>() + 1; }

// The value is returned as a copy. Only an absent key uses the fallback; a stored null stays null.
Json optional_member(const Json& item, const char* key, Json fallback) {
  auto it = item.find(key);
  return it == item.end() ? fallback : *it;
}

}  // namespace

Json HistoryReader::project(Connection& connection, const Row& row, bool accounts_present) const {
  CheckedRun run = check_rows(connection, row, accounts_present);
  const SqlValue& version_v = row["version"];

  Json record = Json::object();
  record["database_present"] = true;
  record["run_id"] = row["run_id"].bytes;
  record["version"] = version_v.is_integer() ? Json(version_v.integer) : Json(version_v.real);
  record["created_at"] = nullptr;
  record["items"] = Json::array();
  record["states"] = counts(detail::STATES());
  record["resume"] = counts(detail::RESUME());
  for (std::size_t i = 0; i < run.items.size(); ++i) {
    const Json& item = run.items[i];
    const bool video = item["content_type"] == "video";
    Json projected = Json::object();
    projected["item_index"] = i;
    projected["content_type"] = item["content_type"];
    // A video item shows its video path; any other content type shows its image list.
    projected["material"] = video ? optional_member(item, "video_file", nullptr) : optional_member(item, "images", Json::array());
    projected["title"] = optional_member(item, "title", "");
    projected["desc"] = optional_member(item, "desc", "");
    projected["tags"] = optional_member(item, "tags", Json::array());
    projected["publish_time"] = optional_member(item, "publish_time", nullptr);
    Json material = Json::object();
    // An empty or non-text video path is skipped. operator[] gives null for a path that has no
    // stored fingerprint.
    if (auto v = item.find("video_file"); v != item.end() && v->is_string() && *v != "") {
      material[v->get<std::string>()] = run.fingerprints[v->get<std::string>()];
    }
    for (const auto& image : optional_member(item, "images", Json::array())) {
      material[image.get<std::string>()] = run.fingerprints[image.get<std::string>()];
    }
    projected["material_fingerprints"] = std::move(material);
    projected["platforms"] = Json::array();

    for (const auto& p : item["enabled_platforms"]) {
      const std::string platform = p.get<std::string>();
      const EntryFacts entry = facts_of(run, i, platform);
      std::optional<Json> stored = detail::result(entry.row);
      auto [account_file, identity_status] = detail::identity(item, platform, run.version, run.accounts, entry.runnable);
      Json resume = detail::decision(entry.state, entry.retryable, identity_status);
      // Attribution is decided only for a success with a stored result; every other case stays
      // not_confirmed.
      std::string attribution = "not_confirmed";
      if (stored) {
        const Json link = (*stored)["result_url"];
        if (entry.state == "success") {
          if (link.is_null() || link == "") attribution = "missing_link";
          else attribution = detail::valid_link(platform, link) ? "recorded_link" : "invalid_link";
        }
        // The stored link is kept only when it passes valid_link, so an invalid or unconfirmed
        // link is never passed on.
        if (attribution != "recorded_link") (*stored)["result_url"] = nullptr;
      }
      Json evidence = Json::object();
      evidence["source"] = "local_history";
      evidence["submission"] = entry.state == "success"   ? "recorded_success"
                               : entry.state == "pending" ? "not_started"
                                                          : "not_confirmed";
      evidence["attribution"] = attribution;
      evidence["public_access"] = "not_checked";
      evidence["checks"] = detail::EVIDENCE_CHECKS();

      Json out = Json::object();
      out["platform"] = platform;
      out["state"] = entry.state;
      out["account_file"] = std::move(account_file);
      out["identity_status"] = identity_status;
      out["result"] = stored ? std::move(*stored) : Json(nullptr);
      // The status is copied before resume is moved out of.
      const std::string status = resume["status"].get<std::string>();
      out["resume"] = std::move(resume);
      out["evidence"] = std::move(evidence);
      projected["platforms"].push_back(std::move(out));
      count(record["states"], entry.state);
      count(record["resume"], status);
    }
    record["items"].push_back(std::move(projected));
  }
  return record;
}

// This walks the same entries in the same order as project, calling check_result where project
// calls result and decision_status where it calls decision, and it counts in plain vectors instead
// of building records.
Json HistoryReader::summarize(Connection& connection, const Row& row, bool accounts_present) const {
  const CheckedRun run = check_rows(connection, row, accounts_present);
  // Counts in the order of the state and status lists; the walk keeps the calls of project
  // (result, identity, decision) so the first failing entry is the same.
  const auto& state_keys = detail::STATES();
  const auto& status_keys = detail::RESUME();
  std::vector<std::int64_t> states(state_keys.size(), 0);
  std::vector<std::int64_t> statuses(status_keys.size(), 0);
  auto bump = [](const std::vector<std::string>& keys, std::vector<std::int64_t>& n, std::string_view key) {
    // The counter bumped is the one at the key's position in its list, which gives the output
    // order at 719 and 721.
    ++n[static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin())];
  };
  std::int64_t entry_count = 0;
  for (std::size_t i = 0; i < run.items.size(); ++i) {
    const Json& item = run.items[i];
    for (const auto& p : item["enabled_platforms"]) {
      const std::string& platform = p.get_ref<const std::string&>();
      const EntryFacts entry = facts_of(run, i, platform);
      detail::check_result(entry.row);
      const auto identity = detail::identity(item, platform, run.version, run.accounts, entry.runnable);
      bump(state_keys, states, entry.state);
      bump(status_keys, statuses, detail::decision_status(entry.state, entry.retryable, identity.second));
      ++entry_count;
    }
  }
  const SqlValue& version = row["version"];
  Json summary = Json::object();
  summary["run_id"] = row["run_id"].bytes;
  summary["version"] = version.is_integer() ? Json(version.integer) : Json(version.real);
  summary["created_at"] = nullptr;
  // The listed title is the first item's title, or "" when it has none.
  summary["title"] = optional_member(run.items[0], "title", "");
  summary["item_count"] = run.items.size();
  summary["entry_count"] = entry_count;
  Json& state_counts = summary["states"] = Json::object();
  for (std::size_t k = 0; k < state_keys.size(); ++k) state_counts[state_keys[k]] = states[k];
  Json& status_counts = summary["resume"] = Json::object();
  for (std::size_t k = 0; k < status_keys.size(); ++k) status_counts[status_keys[k]] = statuses[k];
  return summary;
}

}  // namespace vaxo::publish::ledger_reader
