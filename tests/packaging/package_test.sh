#!/usr/bin/env bash
# The Debian packages from a clean checkout of HEAD: they build, lintian accepts them, the
# desktop entry and the AppStream metadata validate, and the launcher unpacked from its
# package prints its help and runs the demo.
# Usage: package_test.sh SOURCE_TREE   (runs inside scripts/sandbox.sh)
set -euo pipefail
source_tree="$(cd "$1" && pwd)"
scratch="$(mktemp -d /tmp/package-test.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# Only what is committed: the packages must build from what a fresh clone holds.
mkdir "$scratch/src"
git -c safe.directory='*' -C "$source_tree" archive HEAD | tar -x -C "$scratch/src"

# A host of the packager's choosing: the demo below only works when the launcher uses it.
update_host=updates.packaged.example

echo "== dpkg-buildpackage"
cmake_options=""
if command -v ccache >/dev/null; then
    cmake_options="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
(cd "$scratch/src" &&
    env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS \
        DEB_BUILD_OPTIONS="parallel=2 noddebs" DUSKMERE_CMAKE_OPTIONS="$cmake_options" \
        DUSKMERE_UPDATE_HOST="$update_host" \
        dpkg-buildpackage -us -uc -b) >"$scratch/build.log" 2>&1 ||
    { tail -60 "$scratch/build.log"; fail "dpkg-buildpackage"; }
launcher_deb=$(echo "$scratch"/duskmere-launcher_*.deb)
publish_deb=$(echo "$scratch"/duskmere-publish_*.deb)
[ -f "$launcher_deb" ] && [ -f "$publish_deb" ] || fail "packages missing: $(ls "$scratch")"

echo "== lintian"
lintian --fail-on error,warning "$scratch"/duskmere-launcher_*.changes || fail "lintian"

echo "== contents"
root="$scratch/root"
dpkg-deb -x "$launcher_deb" "$root"
dpkg-deb -x "$publish_deb" "$root"
for path in usr/games/duskmere-launcher usr/bin/duskmere-publish \
    usr/share/applications/duskmere-launcher.desktop \
    usr/share/metainfo/example.duskmere.launcher.metainfo.xml \
    usr/share/man/man6/duskmere-launcher.6.gz usr/share/man/man1/duskmere-publish.1.gz; do
    [ -f "$root/$path" ] || fail "not packaged: $path"
done
for size in 16 22 24 32 48 64 128 256; do
    icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/duskmere-launcher.png"
    [ "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x${size}" ] ||
        fail "icon ${size}x${size} missing or of another size"
done
[ -z "$(dpkg-deb -c "$launcher_deb" | grep -E 'demo|http-get|gtest|/tests?/')" ] ||
    fail "the launcher package carries test or demo files"

echo "== validators"
desktop-file-validate "$root/usr/share/applications/duskmere-launcher.desktop" ||
    fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/example.duskmere.launcher.metainfo.xml" ||
    fail "appstreamcli validate"

echo "== the packaged launcher's -h"
launcher="$root/usr/games/duskmere-launcher"
# Byte for byte, the blank line at its end included.
printf '%s\n' "Syntax:" "$launcher [-h] [-b] [-u] [-v]" "" "Options are:" \
    "  -h   - this help screen" "  -b   - switch to beta test mode" \
    "  -u   - switch out of beta test mode" "  -v   - more verbose debug printing" "" \
    >"$scratch/help-expected"
status=0
HOME="$scratch/home" "$launcher" -h >"$scratch/help-stdout" 2>"$scratch/help-stderr" || status=$?
[ "$status" = 0 ] || fail "-h ended with status $status"
cmp "$scratch/help-expected" "$scratch/help-stdout" || fail "-h printed: $(cat "$scratch/help-stdout")"
[ ! -s "$scratch/help-stderr" ] || fail "-h wrote to standard error: $(cat "$scratch/help-stderr")"
# The help again, and the version, where no display is to be had (a terminal over ssh).
printf '%s\n' "Duskmere launcher 1.095-gtk-rc4" >"$scratch/version-expected"
for option in -h --version; do
    expected="$scratch/version-expected"
    [ "$option" != -h ] || expected="$scratch/help-expected"
    status=0
    env -u DISPLAY HOME="$scratch/home" "$launcher" "$option" >"$scratch/bare-stdout" \
        2>"$scratch/bare-stderr" || status=$?
    [ "$status" = 0 ] || fail "$option without a display ended with status $status"
    cmp "$expected" "$scratch/bare-stdout" ||
        fail "$option without a display printed: $(cat "$scratch/bare-stdout")"
    [ ! -s "$scratch/bare-stderr" ] ||
        fail "$option without a display wrote to standard error: $(cat "$scratch/bare-stderr")"
done

echo "== the packaged publisher's -h"
usage=$("$root/usr/bin/duskmere-publish" -h) || fail "duskmere-publish -h ended with status $?"
[[ "${usage%%$'\n'*}" == "Usage: duskmere-publish "* && "$usage" == *"IMAGES_FOLDER WEB_ROOT"* ]] ||
    fail "duskmere-publish -h printed: $usage"

echo "== the demo with the packaged launcher and publisher"
# The demo makes its own sandbox, where the packager's host name resolves to its web server;
# it builds the stand-in client images in the package's build folder.
env -u SANDBOX_INSIDE SANDBOX_HOST="$update_host" DUSKMERE_LAUNCHER="$launcher" DUSKMERE_PUBLISH="$root/usr/bin/duskmere-publish" \
    BUILD_DIR="$(echo "$scratch"/src/obj-*)" bash "$scratch/src/scripts/demo.sh" ||
    fail "the demo"
echo "== all good"
