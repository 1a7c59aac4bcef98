#!/usr/bin/env bash
# Up-to-date start over HTTPS: the launcher built with its update host as https://HOST against
# the same launcher over plain HTTP, each with a 20 MiB image installed and nothing to update,
# one after the other in each of BENCH_ROUNDS rounds (default 5). Timed from each process's
# start to its "up to date" line and to the image's start (its execv). Goal: the start over
# HTTPS within 0.2 s of the start over plain HTTP.
# Usage: bench/https_start_bench.sh       (BUILD_DIR=... to reuse a release build folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="$build/https-start-bench"
# shellcheck source=scripts/lib/local-nginx.sh
. "$root/scripts/lib/local-nginx.sh"
# shellcheck source=scripts/lib/release-build.sh
. "$root/scripts/lib/release-build.sh"
# shellcheck source=scripts/lib/bench-timing.sh
. "$root/scripts/lib/bench-timing.sh"
# shellcheck source=scripts/lib/throwaway-ca.sh
. "$root/scripts/lib/throwaway-ca.sh"

host=updates.duskmere.example
if [ "${BENCH_INSIDE:-}" != 1 ]; then
    release_build duskmere-publish duskmere-launcher duskmere-launcher-https-bench
    rm -rf "$work"
    mkdir -p "$work/images" "$work/www" "$work/ca"
    make_image "$work/images/korvix_v9.00" 20
    "$build/duskmere-publish" "$work/images" "$work/www" >/dev/null
    make_throwaway_certificate "$work/ca" "$host" 2
    chmod -R a+rX "$work"
    BENCH_INSIDE=1 BUILD_DIR="$build" bash "$root/scripts/sandbox.sh" bash "$0"
    exit $?
fi

trap local_nginx_stop EXIT
# The same web root over plain HTTP on port 80 and over TLS on 443.
local_nginx_conf "$work/nginx" "$work/www" "access_log off; sendfile on;
  server {
    listen 127.0.0.1:443 ssl; server_name $host; root $work/www;
    ssl_certificate $work/ca/server.pem; ssl_certificate_key $work/ca/server.key;
  }"
local_nginx_start "$work/nginx"
for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null && break
    sleep 0.05
done
export SSL_CERT_FILE="$work/ca/ca.pem" NO_AT_BRIDGE=1 GDK_BACKEND=x11

plain="$build/duskmere-launcher"
secure="$build/duskmere-launcher-https-bench"
log="$work/launcher.log"
: >"$log"
# Each launcher installs the image into its own home once.
run_launcher "$work/home-plain" "$log" "$plain"
run_launcher "$work/home-https" "$log" "$secure"
bench_samples_in "$work/samples"
for _ in $(seq 1 "$bench_rounds"); do
    run_launcher "$work/home-https" "$log" "$secure"
    sample https-current "$(elapsed "$launcher_start" "$launcher_current")"
    sample https-started "$(elapsed "$launcher_start" "$launcher_started")"
    run_launcher "$work/home-plain" "$log" "$plain"
    sample plain-current "$(elapsed "$launcher_start" "$launcher_current")"
    sample plain-started "$(elapsed "$launcher_start" "$launcher_started")"
done

echo "up-to-date start, 20 MiB image installed, over HTTPS (TLS from a local CA) / plain HTTP:"
report_ratio "start to \"up to date\", HTTPS / plain HTTP (goal: within 0.2 s):" \
    "over HTTPS" https-current "over plain HTTP" plain-current
report_ratio "start to execv of the image, HTTPS / plain HTTP:" \
    "over HTTPS" https-started "over plain HTTP" plain-started
read -r diff_median diff_min _ < <(paste "$bench_samples/https-current" "$bench_samples/plain-current" |
    awk '$1 != "-" && $2 != "-" { printf "%.6f\n", $1 - $2 }' | median_min)
awk -v m="$diff_median" -v n="$diff_min" 'BEGIN {
    printf "  difference per round, HTTPS - plain HTTP: median %.0f ms, min %.0f ms\n", m * 1000, n * 1000 }'
test "$(grep -c "Everything appears to be up to date already." "$log")" -ge $((2 * bench_rounds)) ||
    echo "warning: a run did not find everything up to date"
