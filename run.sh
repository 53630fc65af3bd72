#!/usr/bin/env bash
# Sets everything up and runs Velora. Without a webcam it runs on the
# built-in test camera; extra arguments go to Velora.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/setup.sh"
if ! ls /dev/video* >/dev/null 2>&1 && [ -z "${BEAUTY_TEST_CAMERA:-}" ]; then
  export BEAUTY_TEST_CAMERA=builtin
  echo "[run] no webcam found: using the built-in test camera"
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  export BEAUTY_NOOPEN=${BEAUTY_NOOPEN:-1}
fi
export GLOWLENS_NOASK=${GLOWLENS_NOASK:-1}
exec "$root/build/bin/Velora" "$@"
