#!/usr/bin/env bash
# Resume benchmark: a 200 MB image of random bytes, its first download cut at 90 % by a proxy
# in front of a local nginx. The launcher (which resumes within the run) against
# `curl -C - --retry 5 --retry-all-errors`, each through a fresh proxy with the same cut, one
# after the other in each of BENCH_ROUNDS rounds (default 5). Printed: the body bytes the
# proxy passed, and the time to a complete copy: curl from its process start to its exit,
# the launcher from its process start to its last write (its saved manifest naming the
# image) and, apart, from its "One file to update." line to that save.
# Goals: bytes no more than 10 % above the file's size; time within 10 % of curl's.
# (curl's retry waits 1 s first and asks again from where its -C - began, here the start.)
# Usage: bench/resume_bench.sh   (BENCH_IMAGE_MB=200, BENCH_ROUNDS=5; BUILD_DIR=... to reuse a
#                                 release build folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="$build/resume-bench"
size_mb="${BENCH_IMAGE_MB:-200}"
# shellcheck source=scripts/lib/local-nginx.sh
. "$root/scripts/lib/local-nginx.sh"
# shellcheck source=scripts/lib/release-build.sh
. "$root/scripts/lib/release-build.sh"
# shellcheck source=scripts/lib/bench-timing.sh
. "$root/scripts/lib/bench-timing.sh"

if [ "${BENCH_INSIDE:-}" != 1 ]; then
    release_build duskmere-launcher duskmere-publish
    rm -rf "$work"
    mkdir -p "$work/images" "$work/www"
    image="$work/images/korvix_v9.00"
    make_image "$image" "$size_mb"
    "$build/duskmere-publish" "$work/images" "$work/www" >/dev/null
    chmod -R a+rX "$work/www"
    rm -rf "$work/images"
    BENCH_INSIDE=1 BUILD_DIR="$build" bash "$root/scripts/sandbox.sh" bash "$0"
    exit $?
fi

cleanup() {
    cut_proxy_stop
    local_nginx_stop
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

# start_proxy COUNT_FILE: a fresh proxy whose first image response is cut at 90 %.
start_proxy() {
    cut_proxy_start 127.0.0.2 127.0.0.1 korvix_v9.00 "$cut" "$1"
}

home="$work/home"
exe="$home/.Duskmere/executables"
log="$work/launcher.log"
url="http://updates.duskmere.example/downloads/korvix_v3/korvix_v9.00"
# curl writes on the same file system as the launcher.
copy="$work/curl/korvix_v9.00"
mkdir -p "$work/curl"
bench_samples_in "$work/samples"
: >"$log"

for round in $(seq 1 "$bench_rounds"); do
    rm -f "$copy"
    start_proxy "$work/curl.count"
    sync
    run_timed curl -s -C - --retry 5 --retry-all-errors -o "$copy" "$url"
    sample curl "$(elapsed "$run_start" "$run_end")"
    cmp -s "$copy" "$file" || echo "warning: round $round: curl's copy is not whole"
    rm -f "$copy"
    sleep 0.5 # the proxy writes its count after the connection ends
    sample curl-bytes "$(cat "$work/curl.count")"

    rm -rf "$home"
    mkdir -p "$exe"
    start_proxy "$work/launcher.count"
    sync
    run_launcher "$home" "$log" "$build/duskmere-launcher"
    sample launcher "$(elapsed "$launcher_start" "$launcher_saved")"
    sample launcher-window "$(elapsed "$launcher_listed" "$launcher_saved")"
    cmp -s "$exe/korvix_v9.00" "$file" ||
        echo "warning: round $round: the launcher's image is not whole"
    sleep 0.5
    sample launcher-bytes "$(cat "$work/launcher.count")"
done

echo "image: $size bytes (${size_mb} MiB of random bytes), its first download cut after $cut body"
echo "  bytes (90 %) by a proxy in front of nginx on 127.0.0.1; per round: curl, then the launcher"
for side in curl launcher; do
    read -r bytes _ < <(median_min <"$bench_samples/$side-bytes")
    awk -v side="$side" -v b="$bytes" -v size="$size" 'BEGIN {
        printf "  %-8s body bytes passed, median: %d (%+.2f %% of the size%s)\n", side, b,
            (b / size - 1) * 100, side == "launcher" ? ", goal <= +10 %" : "" }'
done
report_ratio "time to a whole copy, launcher / curl -C - --retry 5 --retry-all-errors (goal: within 10 %):" \
    "launcher start to last write" launcher "curl start to exit" curl
report_ratio "the launcher's install window / curl:" \
    "\"One file to update.\" to last write" launcher-window "curl start to exit" curl
grep -qE "Connection lost|resuming" "$log" || echo "warning: no resume line from the launcher"
