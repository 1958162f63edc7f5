// The test suites' main: the program's table of built-in modules goes into the loader first, as the
// `vaxo` executable does, so every suite loads the modules by their dotted paths.
#include <gtest/gtest.h>

#include "host/module_table.hpp"

int main(int argc, char** argv) {
  vaxo::loader::install_module_table(vaxo::loader::builtin_modules());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
