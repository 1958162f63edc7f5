#pragma once
// The modules compiled into the program, by dotted path. Listing them here (rather than letting each
// register itself) keeps every module linked in from the static libraries.
#include <map>
#include <string>

#include "host/module_loader.hpp"

namespace vaxo::loader {

const std::map<std::string, Initialiser>& builtin_modules();

}  // namespace vaxo::loader
