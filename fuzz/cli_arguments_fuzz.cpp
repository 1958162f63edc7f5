// The command line of `vaxo`: any words (the input split at NUL bytes) either parse or are refused
// with a usage error; a refusal's text and every parsed value print as one valid JSON line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/output_json.hpp"
#include "host/publish/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  nlohmann::ordered_json record;
  try {
    const auto a = vaxo::publish::cli::build_parser().parse(words);
    record["video"] = a.job.video;
    record["platforms"] = a.job.platforms;
    record["images"] = a.job.images;
    record["title"] = a.job.title;
    for (const auto& [platform, file] : a.job.accounts) record["accounts"][platform] = file;
  } catch (const vaxo::publish::cli::UsageError& e) {
    record["message"] = e.what();
  }
  const std::string line = vaxo::common::output_json::dump_line(record);
  if (!nlohmann::ordered_json::accept(line)) std::abort();
  return 0;
}
