// The host's publish run: validation first, texts chosen, each platform through the dispatch with
// an account verifier, and the run recorded in the publish history.
#include "host/publish/orchestrator.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "host/module_loader.hpp"
#include "publish/dispatch.hpp"
#include "publish/ledger_reader.hpp"
#include "publish/owner_guard.hpp"
#include "publish/validation.hpp"
#include "support/temp_home.hpp"
#include "host/uploader/uploader_class.hpp"

namespace {

using vaxo::publish::List;
using vaxo::publish::Params;
using Record = nlohmann::ordered_json;

// Records, once per upload call, whether the douyin owner guard was active at that moment. The
// vector is static and lives for the whole test process, so expecting exactly one true entry also
// proves upload ran only once.
std::vector<bool>& guard_seen() {
  static std::vector<bool> seen;
  return seen;
}

class Instance : public vaxo::uploader::UploaderInstance {
 public:
  // Always answers with a failed result marked safe to retry, so the run has a message to print
  // and record without any browser work.
  vaxo::aio::awaitable<Record> upload() override {
    guard_seen().push_back(vaxo::publish::owner_guard::guard_active("douyin"));
    co_return Record{{"success", false}, {"message", "页面未填写"}, {"safe_to_retry", true}};
  }
};

vaxo::uploader::UploaderClass fake_class() {
  vaxo::uploader::UploaderClass cls;
  // An empty optional lets the base arguments through, so the run goes on to construct the
  // uploader.
  cls.validate_base_args = [](const Params&) { return std::optional<Record>(); };
  cls.construct = [](const Params&) -> std::unique_ptr<vaxo::uploader::UploaderInstance> {
    return std::make_unique<Instance>();
  };
  return cls;
}

TEST(Orchestrator, PublishesEachItemUnderTheGuardAndRecordsTheRun) {
  vaxo::testing::TempHome home;
  // For this scope, the douyin module's video and note classes are the fake above, so no real
  // uploader is built.
  vaxo::loader::testing::ModuleOverride douyin("uploader.douyin_uploader.main", [](vaxo::loader::Module& m) {
    m.set("DouYinVideo", fake_class());
    m.set("DouYinNote", fake_class());
  });
  vaxo::testing::write_file(home.data_dir() / "videos" / "a.mp4", "a");
  vaxo::testing::write_file(home.data_dir() / "videos" / "b.mp4", "b");
  vaxo::publish::config::PublishOverrides job;
  job.platforms = {"douyin"};
  job.video = "videos";
  job.title = "标题";
  job.desc = "描述";
  // With two files and start_from 2, one item remains, and the output check shows it printed with
  // index 1.
  job.start_from = 2;
  std::ostringstream out;
  Record results = vaxo::publish::orchestrator::run_publish_sync(job, out);
  ASSERT_EQ(results.size(), 1u);  // the run starts at the second video
  EXPECT_EQ(results[0]["douyin"]["message"], "页面未填写");
  EXPECT_EQ(guard_seen(), std::vector<bool>{true});
  EXPECT_NE(out.str().find("❌ [1] 抖音: 页面未填写"), std::string::npos);

  vaxo::publish::ledger_reader::HistoryReader reader;
  auto runs = reader.list_runs();
  EXPECT_EQ(runs["total"], 1);
}

TEST(Orchestrator, ValidationStopsTheRunBeforeAnyHistory) {
  vaxo::testing::TempHome home;
  vaxo::publish::config::PublishOverrides job;
  job.platforms = {"douyin"};
  job.video = "absent.mp4";
  std::ostringstream out;
  EXPECT_THROW(vaxo::publish::orchestrator::run_publish_sync(job, out), vaxo::publish::validation::ValidationError);
  // Neither the history database nor the platform module exists afterwards, so validation fails
  // before either is touched.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "publish-history.sqlite3"));
  EXPECT_FALSE(vaxo::loader::is_loaded("uploader.douyin_uploader.main"));
}

}  // namespace
