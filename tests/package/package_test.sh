#!/usr/bin/env bash
# Builds the Debian package from the build folder, installs it with dpkg,
# runs the installed Velora as an ordinary user (nothing may be written under
# /usr; its data and compiled shaders go to that user's folders) and removes
# the package again. Needs root (or passwordless sudo): skipped otherwise.
#   package_test.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
skip=77

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then sudo_cmd=(sudo -n); else echo "SKIP: needs root for dpkg"; exit $skip; fi
fi
as_root() { "${sudo_cmd[@]}" "$@"; }

work=$(mktemp -d /tmp/velora_package.XXXXXX)
chmod 755 "$work"
installed=0
user=nobody
cleanup() {
  if [ $installed = 1 ]; then as_root dpkg -r velora >/dev/null 2>&1 || true; fi
  as_root rm -rf "$work" "/dev/shm/BeautyFrameBus.$(id -u "$user")"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# dpkg waits for nobody: another package manager run on this machine holds
# its lock for a while, so retry for up to two minutes.
dpkg_retry() {
  local out
  for _ in $(seq 1 60); do
    if out=$(as_root dpkg "$@" 2>&1); then echo "$out"; return 0; fi
    echo "$out" | grep -q 'lock' || { echo "$out"; return 1; }
    sleep 2
  done
  echo "$out"; return 1
}

echo "== build the package"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/velora_*.deb)
info=$(dpkg-deb -I "$deb")
echo "$info" | grep -E '^ (Package|Version|Depends|Recommends):'
echo "$info" | grep -q '^ Depends:.*libgstreamer1.0-0' || fail "Depends lacks the GStreamer library"
echo "$info" | grep -q '^ Depends:.*gstreamer1.0-plugins-good' || fail "Depends lacks the camera plugins"
echo "$info" | grep -qE '^ +[0-9]+ bytes, +[0-9]+ lines +\*? *(preinst|postinst|prerm|postrm)' &&
  fail "maintainer scripts: dpkg -r would leave a record behind"
contents=$(dpkg-deb -c "$deb")
for f in ./usr/libexec/velora/Velora ./usr/libexec/velora/glowlens.so ./usr/libexec/velora/regsvr32 \
    ./usr/libexec/velora/beauty_bench ./usr/libexec/velora/color_check ./usr/libexec/velora/framebus_dump \
    ./usr/share/applications/velora.desktop ./usr/share/icons/hicolor/scalable/apps/velora.svg \
    ./usr/share/doc/velora/README.md; do
  echo "$contents" | grep -q " $f\$" || fail "missing $f"
done
echo "$contents" | grep -q ' ./usr/bin/Velora -> ../libexec/velora/Velora$' || fail "no /usr/bin/Velora link"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$(dirname "$0")/../../packaging/velora.desktop"; fi

echo "== install"
if dpkg-query -W -f='${Status}' velora 2>/dev/null | grep -q 'install ok installed'; then dpkg_retry -r velora >/dev/null; fi
dpkg_retry -i "$deb" >/dev/null || fail "dpkg -i"
installed=1
[ "$(command -v Velora)" = /usr/bin/Velora ] || fail "Velora is not on the PATH"
expected=$("$build/bin/Velora" --version)
[ "$(/usr/bin/Velora --version)" = "$expected" ] || fail "installed --version differs from the build's: $expected"

echo "== a short run as an ordinary user"
home="$work/home"
mkdir -p "$home"
chown "$user" "$home"
stamp="$work/stamp"
touch "$stamp"
sleep 1
# Without the PipeWire camera: velora-pwcam outlives Velora and would outlive the test.
run_as_user() {
  as_root setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$home" BEAUTY_TEST_CAMERA=builtin BEAUTY_NOOPEN=1 GLOWLENS_NOASK=1 BEAUTY_NOPWCAM=1 \
    BEAUTY_GPU=cpu "$@"
}
set +e
# --foreground: without it timeout signals Velora and then its whole process
# group, and a second TERM that lands after the first was handled counts as
# the user insisting, so Velora dies of it (exit 143) on a busy machine.
run_as_user timeout --foreground --preserve-status -s TERM 8 Velora 2 0 320x240 >"$work/run.txt" 2>&1
rc=$?
set -e
cat "$work/run.txt"
[ $rc = 0 ] || fail "the installed Velora ended with $rc"
grep -q '^\[i\] 控制台：http://127.0.0.1:' "$work/run.txt" || fail "no console"
grep -q '^\[i\] 美颜已启用' "$work/run.txt" || fail "the filter did not start"
# Started through the /usr/bin link, Velora still finds glowlens.so beside its real file.
grep -q '找不到 glowlens.so' "$work/run.txt" && fail "Velora looked for glowlens.so beside the link"
grep -q '^\[!\] 虚拟摄像头未注册（已跳过自动注册）' "$work/run.txt" || fail "no registration check"
data="$home/.local/share/Velora"
[ -f "$data/Velora.log" ] || fail "no log in the user's data folder"
ls "$data/shaders" | grep -q . || fail "no compiled shaders in the user's data folder"
written=$(find /usr/libexec/velora /usr/bin /usr/share/doc/velora -newer "$stamp" 2>/dev/null || true)
[ -z "$written" ] || fail "written under /usr: $written"

echo "== the installed regsvr32 registers the installed filter for that user"
run_as_user XDG_CONFIG_HOME="$home/.config" /usr/libexec/velora/regsvr32 /s /usr/libexec/velora/glowlens.so ||
  fail "regsvr32 on the installed glowlens.so"

echo "== remove"
dpkg_retry -r velora >/dev/null || fail "dpkg -r"
installed=0
dpkg-query -W velora >/dev/null 2>&1 && fail "dpkg still keeps a record of velora"
for f in /usr/libexec/velora /usr/bin/Velora /usr/share/applications/velora.desktop /usr/share/doc/velora; do
  [ ! -e "$f" ] || fail "$f left behind"
done
echo "PASS"
