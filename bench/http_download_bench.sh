#!/usr/bin/env bash
# Download benchmark: the same file of random bytes from a local nginx with the launcher's
# downloader (duskmere-http-get) and with `curl -o`, one after the other in each of
# BENCH_ROUNDS rounds (default 5), each timed from its process start to its exit. Prints
# each side's median time, the median and minimum of the per-round ratio, and the
# downloader's peak memory for the large file and a 16 MiB one (memory must not follow
# the size).
# Usage: bench/http_download_bench.sh [SIZE_MIB]   (default BENCH_IMAGE_MB, else 1024;
#                                                   BUILD_DIR=... to reuse a release build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
size_mib="${1:-${BENCH_IMAGE_MB:-1024}}"
# shellcheck source=scripts/lib/local-nginx.sh
. "$root/scripts/lib/local-nginx.sh"
# shellcheck source=scripts/lib/release-build.sh
. "$root/scripts/lib/release-build.sh"
# shellcheck source=scripts/lib/bench-timing.sh
. "$root/scripts/lib/bench-timing.sh"

if [ "${BENCH_INSIDE:-}" != 1 ]; then
    release_build duskmere-http-get
    exec env BENCH_INSIDE=1 SANDBOX_NO_DISPLAY=1 BUILD_DIR="$build" \
        "$root/scripts/sandbox.sh" "$0" "$size_mib"
fi

# In the sandbox's own /tmp: both sides write to memory, the downloader is what is timed.
work=/tmp/http-bench
mkdir -p "$work/www"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
head -c $((16 * 1024 * 1024)) /dev/urandom >"$work/www/small.bin"
local_nginx_conf "$work/nginx" "$work/www" "access_log off; sendfile on;"
local_nginx_start "$work/nginx"
trap local_nginx_stop EXIT

host=updates.duskmere.example
bytes=$(stat -c %s "$work/www/big.bin")
bench_samples_in "$work/samples"
rss_big=0
for round in $(seq 1 "$bench_rounds"); do
    rm -f "$work/out.bin" "$work/out.bin.note"
    run_timed "$build/duskmere-http-get" "$host" /big.bin "$work/out.bin" >"$work/line" 2>/dev/null
    if [ "$run_status" != 0 ] || [ "$(stat -c %s "$work/out.bin")" != "$bytes" ]; then
        echo "round $round: the downloader failed: $(cat "$work/line")"
        exit 1
    fi
    sample ours "$(elapsed "$run_start" "$run_end")"
    rss=$(sed -n 's/.*max_rss_kb=\([0-9]*\).*/\1/p' "$work/line")
    [ "$rss" -gt "$rss_big" ] && rss_big=$rss

    rm -f "$work/out.bin"
    run_timed curl -s -o "$work/out.bin" "http://$host/big.bin"
    if [ "$run_status" != 0 ] || [ "$(stat -c %s "$work/out.bin")" != "$bytes" ]; then
        echo "round $round: curl failed"
        exit 1
    fi
    sample curl "$(elapsed "$run_start" "$run_end")"
done
rm -f "$work/out.bin" "$work/out.bin.note"
small_line=$("$build/duskmere-http-get" "$host" /small.bin "$work/out.bin" 2>/dev/null)
rm -f "$work/out.bin" "$work/out.bin.note"
rss_small=$(sed -n 's/.*max_rss_kb=\([0-9]*\).*/\1/p' <<<"$small_line")

echo "file: ${size_mib} MiB of random bytes from nginx on 127.0.0.1 (sendfile), written to memory"
report_ratio "download, duskmere-http-get / curl -o, each from its process start to its exit:" \
    "duskmere-http-get" ours "curl -o" curl
for side in ours curl; do
    read -r median _ < <(median_min <"$bench_samples/$side")
    awk -v s="$side" -v t="$median" -v b="$bytes" \
        'BEGIN { printf "  %-42s %8.1f MB/s at the median time\n",
                 s == "ours" ? "duskmere-http-get" : "curl -o", b / t / 1e6 }'
done
echo "downloader peak RSS: ${rss_big} KiB for ${size_mib} MiB, ${rss_small} KiB for 16 MiB"
