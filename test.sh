#!/usr/bin/env bash
# Sets everything up, builds, and runs every test; cross-builds the Windows
# camera filter and tests it under Wine; then runs the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -uo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
"$root/scripts/setup.sh" || exit 1

status=0
echo "==== tests ===="
ctest --test-dir build -j "$(nproc)" --output-on-failure || status=1

if [ "${VELORA_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "==== Windows camera filter: mingw-w64 build, tests under Wine ===="
  if cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=Release -DVELORA_WERROR=ON ${VELORA_CMAKE_ARGS:-} &&
      cmake --build build-win -j "$(nproc)"; then
    timeout 900 tests/windows/run_wine_tests.sh build-win || status=1
  else
    status=1
  fi
fi

if [ "${VELORA_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "==== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer ===="
  if VELORA_BUILD_DIR=build-asan VELORA_CMAKE_ARGS="-DVELORA_SANITIZE=address,undefined" \
      "$root/scripts/setup.sh"; then
    ctest --test-dir build-asan -L unit -j "$(nproc)" --output-on-failure || status=1
  else
    status=1
  fi
fi
exit $status
