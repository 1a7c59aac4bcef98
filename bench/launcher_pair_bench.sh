#!/usr/bin/env bash
# Two launcher builds on the same work, one after the other in each round: the install of a
# 200 MB image of random bytes into an empty folder from a local nginx, and the same install
# with its first download cut at 90 % by a proxy (the launcher resumes within the run). For
# weighing a change against the commit before it: build both (release) and name them.
# Each launcher is timed from its process start to its last write (its saved manifest) and
# over its install window (from its "One file to update." line to that save); the sides
# swap places every round. Printed: each side's median and the median and minimum of the
# per-round ratio (first over second).
# Usage: bench/launcher_pair_bench.sh FIRST_LAUNCHER SECOND_LAUNCHER
#        (BENCH_IMAGE_MB=200, BENCH_ROUNDS=5; PUBLISH=path of duskmere-publish, by default the
#        one beside SECOND_LAUNCHER)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
size_mb="${BENCH_IMAGE_MB:-200}"
# shellcheck source=scripts/lib/local-nginx.sh
. "$root/scripts/lib/local-nginx.sh"
# shellcheck source=scripts/lib/bench-timing.sh
. "$root/scripts/lib/bench-timing.sh"

if [ "${BENCH_INSIDE:-}" != 1 ]; then
    [ $# -eq 2 ] || {
        echo "usage: $0 FIRST_LAUNCHER SECOND_LAUNCHER" >&2
        exit 2
    }
    first="$(realpath "$1")" second="$(realpath "$2")"
    publish="${PUBLISH:-$(dirname "$second")/duskmere-publish}"
    bash "$root/scripts/install-deps.sh"
    work="$(mktemp -d /var/tmp/launcher-pair.XXXXXX)"
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/images" "$work/www"
    cp "$first" "$work/first" && cp "$second" "$work/second"
    make_image "$work/images/korvix_v9.00" "$size_mb"
    "$publish" "$work/images" "$work/www" >/dev/null
    chmod -R a+rX "$work"
    rm -rf "$work/images"
    BENCH_INSIDE=1 SANDBOX_KEEP="$work" bash "$root/scripts/sandbox.sh" bash "$0" "$work"
    exit $?
fi

work="$1"
cleanup() {
    cut_proxy_stop
    local_nginx_stop
}
trap cleanup EXIT
# Each response ends its connection, so a cut one is not followed on the same connection.
local_nginx_conf "$work/nginx" "$work/www" "access_log off; sendfile on; keepalive_timeout 0;"
local_nginx_start "$work/nginx"
# The update host leads to the proxy on 127.0.0.2 (for the cut runs) or to nginx.
hosts_direct=$'127.0.0.1 localhost\n127.0.0.1 updates.duskmere.example\n'
hosts_proxied=$'127.0.0.1 localhost\n127.0.0.2 updates.duskmere.example\n'
printf '%s' "$hosts_direct" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

file="$work/www/downloads/korvix_v3/korvix_v9.00"
size=$(stat -c %s "$file")
cut=$((size * 9 / 10))
home="$work/home"
exe="$home/.Duskmere/executables"
log="$work/launcher.log"
bench_samples_in "$work/samples"
: >"$log"

# start_proxy: a fresh proxy whose first image response is cut at 90 %.
start_proxy() {
    cut_proxy_start 127.0.0.2 127.0.0.1 korvix_v9.00 "$cut" "$work/proxy.count"
}

# one_install SIDE KIND: one install into an empty folder by launcher SIDE, direct or cut.
one_install() {
    rm -rf "$home"
    mkdir -p "$exe"
    if [ "$2" = cut ]; then
        printf '%s' "$hosts_proxied" >"$work/hosts"
        start_proxy
    else
        printf '%s' "$hosts_direct" >"$work/hosts"
    fi
    sync
    run_launcher "$home" "$log" "$work/$1"
    sample "$1-$2" "$(elapsed "$launcher_start" "$launcher_saved")"
    sample "$1-$2-window" "$(elapsed "$launcher_listed" "$launcher_saved")"
    cmp -s "$exe/korvix_v9.00" "$file" || echo "warning: $1 ($2): the installed image differs"
}

for round in $(seq 1 "$bench_rounds"); do
    if [ $((round % 2)) = 1 ]; then order="first second"; else order="second first"; fi
    for kind in whole cut; do
        for side in $order; do one_install "$side" "$kind"; done
    done
done

echo "image: $size bytes (${size_mb} MiB of random bytes) from nginx on 127.0.0.1 (sendfile);"
echo "  per round: each launcher installs into an empty folder, then again with its first"
echo "  download cut at 90 % by a proxy; the sides swap places every round"
report_ratio "install, first / second launcher (process start to last write):" \
    "first" first-whole "second" second-whole
report_ratio "install window, first / second (\"One file to update.\" to last write):" \
    "first" first-whole-window "second" second-whole-window
report_ratio "install with the download cut at 90 % and resumed, first / second:" \
    "first" first-cut "second" second-cut
report_ratio "install window with the cut, first / second:" \
    "first" first-cut-window "second" second-cut-window
grep -qE "Connection lost|resuming" "$log" || echo "warning: no resume line from the launchers"
