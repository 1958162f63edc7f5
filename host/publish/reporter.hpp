#pragma once
// Host stand-in: the lines a person reads before and after a publish run.
#include <iostream>

#include <nlohmann/json.hpp>

#include "host/module_loader.hpp"
#include "publish/params.hpp"

namespace vaxo::publish::reporter {

// "[vaxo] 发布 N 个内容到: <display names>".
void print_header(const Params& params, std::size_t items, std::ostream& out = std::cout);
// One line per item and platform: "✅"/"❌", the platform's name and the record's message.
// `results` is a list of {platform key: result record} objects, one per item.
void print_results(const nlohmann::ordered_json& results, std::ostream& out = std::cout);

void load_module(loader::Module& module);

}  // namespace vaxo::publish::reporter
