#!/usr/bin/env bash
# Configures, builds and runs every test suite. This is the README's test command.
set -euo pipefail
cd "$(dirname "$0")/.."
# VAXO_SANITIZE=address,undefined (or thread) builds and tests an instrumented copy in build-asan
# (build-tsan); unset, this is the normal build.
configure_args=()
if [ -n "${VAXO_SANITIZE:-}" ]; then
  case "$VAXO_SANITIZE" in
    *thread*) BUILD_DIR=${BUILD_DIR:-build-tsan} ;;
    *) BUILD_DIR=${BUILD_DIR:-build-asan} ;;
  esac
  configure_args=(-DVAXO_SANITIZE="$VAXO_SANITIZE")
fi
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAXO_BUILD_TESTS=ON "${configure_args[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS"
# Browser tests need a display for the visible QR window; give them a virtual one.
ctest_args=(--test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@")
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
  xvfb-run -a -s "-screen 0 1280x800x24" ctest "${ctest_args[@]}"
else
  ctest "${ctest_args[@]}"
fi
