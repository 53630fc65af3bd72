#!/usr/bin/env bash
# Tests the Windows build of the camera filter under Wine, in a fresh private
# prefix without a display: regsvr32 writes exactly the registration keys,
# the capturing application finds "Velora" and runs real capture graphs, and
# regsvr32 /u removes the keys again. Wine cuts exit codes to 8 bits, so the
# test programs print "N passed, N failed" and this script reads that line.
# Usage: run_wine_tests.sh <Windows build folder>
set -uo pipefail
build=$(cd "${1:?usage: run_wine_tests.sh <Windows build folder>}" && pwd)

work=$(mktemp -d /tmp/velora_wine_XXXXXX)
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  # Ends this prefix's wine server and the processes it runs, nothing else.
  timeout 30 wineserver -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then
    echo "[ok]   $what"
    passed=$((passed + 1))
  else
    echo "[FAIL] $what"
    failed=$((failed + 1))
  fi
}

echo "[wine] creating a fresh prefix"
if ! timeout 180 wine wineboot -i >"$work/wineboot.log" 2>&1; then
  echo "[FAIL] wineboot"; cat "$work/wineboot.log"; exit 1
fi
# The programs live in a folder of their own on C:, never in the prefix's
# Desktop or Documents (those lead into the Linux home).
mkdir -p "$WINEPREFIX/drive_c/velora"
cp "$build/bin/glowlens.dll" "$build/bin/capture_graph_test.exe" "$build/bin/filter_unit_tests.exe" \
  "$WINEPREFIX/drive_c/velora/"
dll='C:\velora\glowlens.dll'
clsid='{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}'
class_key="HKCR\\CLSID\\$clsid"
instance_key="HKCR\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\$clsid"

# The values under a key and its subkeys, one "key|name|type|data" line each.
values_of() {
  timeout 60 wine reg query "$1" /s 2>/dev/null | tr -d '\r' | awk '
    /^HKEY_/ { key = $0; next }
    /^    / { sub(/^    /, ""); n = split($0, f, /    /); print key "|" f[1] "|" f[2] "|" f[3] }'
}

expected_class="HKEY_CLASSES_ROOT\\CLSID\\$clsid|(Default)|REG_SZ|Velora
HKEY_CLASSES_ROOT\\CLSID\\$clsid\\InprocServer32|(Default)|REG_SZ|$dll
HKEY_CLASSES_ROOT\\CLSID\\$clsid\\InprocServer32|ThreadingModel|REG_SZ|Both"
expected_instance="HKEY_CLASSES_ROOT\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\$clsid|(Default)|REG_SZ|$clsid
HKEY_CLASSES_ROOT\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\$clsid|CLSID|REG_SZ|$clsid
HKEY_CLASSES_ROOT\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\$clsid|FilterData|REG_BINARY|109C3A7F442B8A4E9D315C0E6A1F8B22
HKEY_CLASSES_ROOT\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\$clsid|FriendlyName|REG_SZ|Velora"

same() { [ "$(sort <<<"$1")" = "$(sort <<<"$2")" ] || { echo "expected:"; echo "$2"; echo "found:"; echo "$1"; false; }; }

none_failed() { [ -n "$1" ] && [ "${1#* passed, }" = "0 failed" ]; }
# Runs a test program; its summary line decides.
run_program() {  # run_program <name> <Windows path>
  timeout 300 wine "$2" 2>&1 | tr -d '\r' | tee "$work/$1.log"
  local summary
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/$1.log" | tail -1)
  check "$1: ${summary:-no summary line}" none_failed "$summary"
}

echo "[wine] the filter's unit tests"
run_program "filter unit tests" 'C:\velora\filter_unit_tests.exe'

check "regsvr32 glowlens.dll" timeout 60 wine regsvr32 /s "$dll"
check "class keys hold exactly the registration values" same "$(values_of "$class_key")" "$expected_class"
check "device category entry holds exactly the registration values" \
  same "$(values_of "$instance_key")" "$expected_instance"

echo "[wine] capture graphs"
run_program "capture graph test" 'C:\velora\capture_graph_test.exe'

check "regsvr32 /u glowlens.dll" timeout 60 wine regsvr32 /u /s "$dll"
check "class keys removed" [ -z "$(values_of "$class_key")" ]
check "device category entry removed" [ -z "$(values_of "$instance_key")" ]

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
