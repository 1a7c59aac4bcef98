#!/usr/bin/env bash
# Update benchmark: the launcher installs a 200 MB image from a local nginx, timed against
# `curl -o` of the same file in the same run; then the time from start to the client's
# start (execv) when everything is up to date. Both for the launcher built without update
# keys and for one built with a key (signed list, every file hashed as it is written).
# Goals: install within 10 % of curl; up-to-date start under 1.2 s.
# Usage: bench/update_bench.sh       (BUILD_DIR=... to reuse a release build folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="$build/update-bench"
size_mb="${BENCH_IMAGE_MB:-200}"
# shellcheck source=scripts/lib/local-nginx.sh
. "$root/scripts/lib/local-nginx.sh"
# shellcheck source=scripts/lib/release-build.sh
. "$root/scripts/lib/release-build.sh"

if [ "${BENCH_INSIDE:-}" != 1 ]; then
    release_build duskmere-publish
    rm -rf "$work"
    mkdir -p "$work/images" "$work/www"
    # The same launcher once with a key built in (only its main file is built again).
    "$build/duskmere-publish" keygen "$work/bench-key.pem" >/dev/null
    # The shared build folder goes back to no keys however this part ends: the other
    # benchmarks publish unsigned lists.
    trap 'cmake -S "$root" -B "$build" -DDUSKMERE_UPDATE_PUBLIC_KEYS= >/dev/null' EXIT
    cmake -S "$root" -B "$build" \
        -DDUSKMERE_UPDATE_PUBLIC_KEYS="$("$build/duskmere-publish" pubkey "$work/bench-key.pem")" \
        >/dev/null
    cmake --build "$build" -j "$(nproc)" --target duskmere-launcher >/dev/null
    cp "$build/duskmere-launcher" "$work/launcher-with-keys"
    cmake -S "$root" -B "$build" -DDUSKMERE_UPDATE_PUBLIC_KEYS= >/dev/null
    trap - EXIT
    cmake --build "$build" -j "$(nproc)" --target duskmere-launcher >/dev/null
    # The image is a script that notes when it was started, padded to the benchmark's size.
    image="$work/images/korvix_v9.00"
    printf '#!/bin/sh\ndate +%%s.%%N > "$HOME/started"\nexit 0\n' >"$image"
    head -c "$((size_mb * 1024 * 1024))" /dev/zero >>"$image"
    # A signed list: the launcher without keys reads its serial line as a comment.
    "$build/duskmere-publish" --key "$work/bench-key.pem" "$work/images" "$work/www" >/dev/null
    chmod -R a+rX "$work/www"
    rm -rf "$work/images"
    BENCH_INSIDE=1 BUILD_DIR="$build" bash "$root/scripts/sandbox.sh" bash "$0"
    exit $?
fi

cleanup() {
    [ -n "${nginx_pid:-}" ] && kill "$nginx_pid" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT

local_nginx_conf "$work/nginx" "$work/www" "access_log logs/access.log; sendfile on;"
local_nginx_start "$work/nginx"

now() { date +%s.%N; }
home="$work/home"
exe="$home/.Duskmere/executables"
url="http://updates.duskmere.example/downloads/korvix_v3/korvix_v9.00"

# Runs the launcher program $1 with an empty executables folder; prints the time its "One file to update." line appeared (or the start
# time when there was nothing to update), the start time, the time the image was started
# and the time the local manifest was last saved.
run_launcher() {
    local program="$1"
    rm -f "$home/started"
    local start marker=""
    start=$(now)
    while IFS= read -r line; do
        case "$line" in
            *"file to update"* | *"files to update"* | *"up to date already"*) marker=$(now) ;;
        esac
        echo "$line" >>"$work/launcher.log"
    done < <(HOME="$home" timeout 120 "$program" 2>&1)
    echo "${marker:-$start} $start $(cat "$home/started" 2>/dev/null || echo 0)" \
        "$(stat -c %.9Y "$exe/update_manifest.lst" 2>/dev/null || echo 0)"
}

mkdir -p "$exe"
time_curl() {
    sync
    local a b
    a=$(now)
    curl -s -o "$exe/curl-copy" "$url"
    b=$(now)
    rm -f "$exe/curl-copy"
    sync
    echo "$a $b"
}

read -r t0 t1 < <(time_curl)
read -r marker start started saved < <(run_launcher "$build/duskmere-launcher")
read -r checked start2 started2 _ < <(run_launcher "$build/duskmere-launcher")
rm -rf "$home"
mkdir -p "$exe"
read -r k_marker k_start k_started k_saved < <(run_launcher "$work/launcher-with-keys")
read -r k_checked k_start2 k_started2 _ < <(run_launcher "$work/launcher-with-keys")
read -r t2 t3 < <(time_curl)

# The install ends when the manifest naming the new image is saved; the boot after it
# waits for the window's first second of ticks, so execv comes later on its own.
awk -v c0="$t0" -v c1="$t1" -v c2="$t2" -v c3="$t3" -v mb="$size_mb" \
    -v m="$marker" -v s="$started" -v sv="$saved" -v s2start="$start2" -v s2="$started2" \
    -v chk="$checked" -v km="$k_marker" -v ks="$k_started" -v ksv="$k_saved" \
    -v ks2start="$k_start2" -v ks2="$k_started2" -v kchk="$k_checked" '
function report(title, m, s, sv, s2start, s2, chk,    install) {
    install = sv - m;
    printf "%s\n", title;
    printf "  install:                    %.3f s (%.0f MB/s), %+.1f %% against curl (goal <= +10 %%)\n",
        install, mb / install, (install / curl - 1) * 100;
    printf "    (its list line to execv:  %.3f s, held by the boot wait)\n", s - m;
    printf "  up-to-date start to execv:  %.3f s (goal < 1.2 s)\n", s2 - s2start;
    printf "    (start to \"up to date\":  %.3f s; the rest is the boot wait of > 1000 ms of ticks)\n",
        chk - s2start;
}
BEGIN {
    curl = c1 - c0; if (c3 - c2 < curl) curl = c3 - c2;
    printf "image size:                   %d MB\n", mb;
    printf "curl -o (best of 2):          %.3f s (%.0f MB/s); runs %.3f s, %.3f s\n", curl,
        mb / curl, c1 - c0, c3 - c2;
    report("launcher without update keys:", m, s, sv, s2start, s2, chk);
    report("launcher with an update key (signed list, SHA-256 while writing):", km, ks, ksv,
        ks2start, ks2, kchk);
}'
test "$(grep -c "Everything appears to be up to date already." "$work/launcher.log")" -ge 2 ||
    echo "warning: a second run did not find everything up to date"
grep -q "signature verified" "$work/launcher.log" ||
    echo "warning: the launcher with a key did not verify the list"
