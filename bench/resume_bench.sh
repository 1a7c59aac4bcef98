#!/usr/bin/env bash
# Resume benchmark: a 200 MB image download cut at 90 % by a proxy in front of a local nginx.
# The launcher (which resumes within the run) and `curl -C - --retry 5 --retry-all-errors`
# each get the same cut; printed are the body bytes the proxy passed and the time to a
# complete copy (the launcher: to its saved manifest naming the image).
# Goals: bytes no more than 10 % above the file's size; time within 10 % of curl's.
# (curl's retry waits 1 s first and asks again from where its -C - began, here the start.)
# Usage: bench/resume_bench.sh       (BUILD_DIR=... to reuse a release build folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="$build/resume-bench"
size_mb="${BENCH_IMAGE_MB:-200}"
# shellcheck source=scripts/lib/local-nginx.sh
. "$root/scripts/lib/local-nginx.sh"
# shellcheck source=scripts/lib/release-build.sh
. "$root/scripts/lib/release-build.sh"

if [ "${BENCH_INSIDE:-}" != 1 ]; then
    release_build duskmere-launcher duskmere-publish
    rm -rf "$work"
    mkdir -p "$work/images" "$work/www"
    image="$work/images/korvix_v9.00"
    printf '#!/bin/sh\nexit 0\n' >"$image"
    head -c "$((size_mb * 1024 * 1024))" /dev/urandom >>"$image"
    "$build/duskmere-publish" "$work/images" "$work/www" >/dev/null
    chmod -R a+rX "$work/www"
    rm -rf "$work/images"
    BENCH_INSIDE=1 BUILD_DIR="$build" bash "$root/scripts/sandbox.sh" bash "$0"
    exit $?
fi

cleanup() {
    [ -n "${proxy_pid:-}" ] && kill "$proxy_pid" 2>/dev/null || true
    [ -n "${nginx_pid:-}" ] && kill "$nginx_pid" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT

# Each response ends its connection, so the proxy's count is complete when the client is done.
local_nginx_conf "$work/nginx" "$work/www" \
    "access_log logs/access.log; sendfile on; keepalive_timeout 0;"
local_nginx_start "$work/nginx"
# The update host leads to the proxy on 127.0.0.2, the proxy to nginx on 127.0.0.1.
printf '127.0.0.1 localhost\n127.0.0.2 updates.duskmere.example\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

file="$work/www/downloads/korvix_v3/korvix_v9.00"
size=$(stat -c %s "$file")
cut=$((size * 9 / 10))
now() { date +%s.%N; }

# start_proxy COUNT_FILE: a fresh proxy whose first image response is cut at 90 %.
start_proxy() {
    [ -n "${proxy_pid:-}" ] && { kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true; }
    echo 0 >"$1"
    python3 "$root/bench/cut_proxy.py" 127.0.0.2 127.0.0.1 korvix_v9.00 "$cut" "$1" &
    proxy_pid=$!
    for _ in $(seq 1 100); do
        (exec 3<>/dev/tcp/127.0.0.2/80) 2>/dev/null && break
        sleep 0.05
    done
}

home="$work/home"
exe="$home/.Duskmere/executables"
mkdir -p "$exe"
url="http://updates.duskmere.example/downloads/korvix_v3/korvix_v9.00"

start_proxy "$work/curl.count"
sync
c0=$(now)
curl -s -C - --retry 5 --retry-all-errors -o "$work/curl-copy" "$url" || true
c1=$(now)
cmp -s "$work/curl-copy" "$file" && curl_ok=whole || curl_ok=broken
rm -f "$work/curl-copy"
sleep 0.5

start_proxy "$work/launcher.count"
sync
marker=""
l0=$(now)
while IFS= read -r line; do
    case "$line" in *"file to update"*) marker=$(now) ;; esac
    echo "$line" >>"$work/launcher.log"
done < <(HOME="$home" timeout 300 "$build/duskmere-launcher" 2>&1)
saved=$(stat -c %.9Y "$exe/update_manifest.lst" 2>/dev/null || echo 0)
cmp -s "$exe/korvix_v9.00" "$file" && launcher_ok=whole || launcher_ok=broken
sleep 0.5

awk -v size="$size" -v cut="$cut" -v c0="$c0" -v c1="$c1" -v m="$marker" -v sv="$saved" \
    -v cb="$(cat "$work/curl.count")" -v lb="$(cat "$work/launcher.count")" \
    -v cok="$curl_ok" -v lok="$launcher_ok" -v l0="$l0" 'BEGIN {
    curl = c1 - c0; launcher = sv - m;
    printf "image size:            %d bytes, cut after %d body bytes (90 %%)\n", size, cut;
    printf "curl -C - --retry 5:   %.3f s, %d body bytes (%+.2f %% of the size), copy %s\n",
        curl, cb, (cb / size - 1) * 100, cok;
    printf "launcher:              %.3f s, %d body bytes (%+.2f %% of the size), image %s\n",
        launcher, lb, (lb / size - 1) * 100, lok;
    printf "  (launcher start to saved manifest, window start included: %.3f s)\n", sv - l0;
    printf "launcher against curl: %+.1f %% time (goal <= +10 %%), bytes goal <= +10 %%\n",
        (launcher / curl - 1) * 100;
}'
grep -E "Connection lost|resuming" "$work/launcher.log" || echo "warning: no resume line from the launcher"
