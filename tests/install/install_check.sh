#!/bin/sh
# Installs the build into a fresh prefix and runs it with the source and build trees hidden (a
# private mount namespace with an empty file system over them), so that everything the program uses
# must come from the prefix: `vaxo --help`, a validation error, and the probe's templates, engines,
# captioning attempt without a key and real saved-login check in Chromium.
#
#   install_check.sh <build dir> <source dir> <probe program>
# Exit status 77 (skipped) where no private mount namespace can be made.
set -eu
build=$1 source=$2 probe=$3
work=$(mktemp -d /tmp/vaxo-install-check-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cp "$probe" "$work/prefix/bin/install_probe"
mkdir -p "$work/home/.vaxo"
printf '{"chrome_path": "%s"}\n' "${VAXO_TEST_CHROMIUM:-/usr/bin/chromium}" >"$work/home/.vaxo/config.json"
ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -t 2 -pix_fmt yuv420p "$work/clip.mp4"

cat >"$work/inside.sh" <<'INSIDE'
set -eu
work=$1; shift
for tree in "$@"; do mount -t tmpfs none "$tree"; done
for tree in "$@"; do
  if [ -n "$(ls -A "$tree")" ]; then echo "could not hide $tree"; exit 1; fi
done
export HOME="$work/home"
vaxo="$work/prefix/bin/vaxo"
"$vaxo" --help >"$work/help.txt"
grep -q -- '--platforms' "$work/help.txt"
echo "vaxo --help: ok"
status=0
"$vaxo" --platforms douyin --video absent.mp4 2>"$work/validation.txt" || status=$?
[ "$status" -eq 2 ] || { echo "validation error gave exit status $status"; exit 1; }
grep -q 'CFG-003' "$work/validation.txt"
echo "validation error: ok"
"$work/prefix/bin/install_probe" "$work/clip.mp4"
INSIDE

hidden="$source"
case "$build" in "$source"/*) ;; *) hidden="$hidden $build" ;; esac
if [ "$(id -u)" -eq 0 ]; then
  isolate="unshare --mount --propagation private"
else
  isolate="unshare --map-root-user --mount --propagation private"
fi
if ! $isolate true 2>/dev/null; then
  echo "no private mount namespace here: skipped"
  exit 77
fi
# shellcheck disable=SC2086
$isolate sh "$work/inside.sh" "$work" $hidden
