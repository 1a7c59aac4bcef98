#!/usr/bin/env bash
# Update benchmark: the launcher installs a 200 MB image of random bytes from a local nginx,
# against `curl -o` of the same file; the launcher built without update keys and one built
# with a key (signed list, every file hashed as it is written). Then the start when
# everything is up to date, to the client's start (execv), for both.
# Each round runs curl, the launcher without keys (install, then the up-to-date start) and
# the launcher with a key (the same), one after the other; BENCH_ROUNDS rounds (default 5).
# The launcher is timed from its process start to its last write (the save of its local
# manifest) and, apart, its install window from its "One file to update." line to that save;
# curl from its process start to its exit.
# Goals: install within 10 % of curl; up-to-date start under 1.2 s.
# Usage: bench/update_bench.sh   (BENCH_IMAGE_MB=200, BENCH_ROUNDS=5; BUILD_DIR=... to reuse a
#                                 release build folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="$build/update-bench"
size_mb="${BENCH_IMAGE_MB:-200}"
# shellcheck source=scripts/lib/local-nginx.sh
. "$root/scripts/lib/local-nginx.sh"
# shellcheck source=scripts/lib/release-build.sh
. "$root/scripts/lib/release-build.sh"
# shellcheck source=scripts/lib/bench-timing.sh
. "$root/scripts/lib/bench-timing.sh"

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
    cp "$build/duskmere-launcher" "$work/launcher-without-keys"
    make_image "$work/images/korvix_v9.00" "$size_mb"
    # A signed list: the launcher without keys reads its serial line as a comment.
    "$build/duskmere-publish" --key "$work/bench-key.pem" "$work/images" "$work/www" >/dev/null
    chmod -R a+rX "$work/www"
    rm -rf "$work/images"
    BENCH_INSIDE=1 BUILD_DIR="$build" bash "$root/scripts/sandbox.sh" bash "$0"
    exit $?
fi

trap local_nginx_stop EXIT
local_nginx_conf "$work/nginx" "$work/www" "access_log logs/access.log; sendfile on;"
local_nginx_start "$work/nginx"

home="$work/home"
exe="$home/.Duskmere/executables"
log="$work/launcher.log"
file="$work/www/downloads/korvix_v3/korvix_v9.00"
size=$(stat -c %s "$file")
url="http://updates.duskmere.example/downloads/korvix_v3/korvix_v9.00"
# curl writes on the same file system as the launcher.
copy="$work/curl/korvix_v9.00"
mkdir -p "$work/curl"
bench_samples_in "$work/samples"
: >"$log"

for round in $(seq 1 "$bench_rounds"); do
    rm -f "$copy"
    sync
    run_timed curl -s -o "$copy" "$url"
    [ "$run_status" = 0 ] && [ "$(stat -c %s "$copy")" = "$size" ] ||
        echo "warning: round $round: curl did not get the whole file"
    sample curl "$(elapsed "$run_start" "$run_end")"
    rm -f "$copy"
    for kind in without-keys with-keys; do
        rm -rf "$home"
        mkdir -p "$exe"
        sync
        run_launcher "$home" "$log" "$work/launcher-$kind"
        sample "$kind" "$(elapsed "$launcher_start" "$launcher_saved")"
        sample "$kind-window" "$(elapsed "$launcher_listed" "$launcher_saved")"
        if [ "$round" = 1 ]; then
            cmp -s "$exe/korvix_v9.00" "$file" || echo "warning: $kind: the installed image differs"
        fi
        # Everything is up to date now: start to the image's start.
        sync
        run_launcher "$home" "$log" "$work/launcher-$kind"
        [ -n "$launcher_current" ] || echo "warning: round $round: $kind: not up to date"
        sample "$kind-current" "$(elapsed "$launcher_start" "$launcher_started")"
        sample "$kind-check" "$(elapsed "$launcher_start" "$launcher_current")"
    done
done

echo "image: $size bytes (${size_mb} MiB of random bytes) from nginx on 127.0.0.1 (sendfile);"
echo "  per round: curl -o, then each launcher installing into an empty folder and starting again"
echo "  up to date; launcher timed from its process start to its last write (manifest saved),"
echo "  curl from its process start to its exit"
report_ratio "install, launcher without keys / curl -o (goal: within 10 %):" \
    "launcher start to last write" without-keys "curl -o" curl
report_ratio "install window, launcher without keys / curl -o:" \
    "\"One file to update.\" to last write" without-keys-window "curl -o" curl
report_ratio "install, launcher with a key (signed list, SHA-256 while writing) / curl -o:" \
    "launcher start to last write" with-keys "curl -o" curl
report_ratio "install window, launcher with a key / curl -o:" \
    "\"One file to update.\" to last write" with-keys-window "curl -o" curl
report_ratio "install, launcher with a key / without keys:" \
    "with a key" with-keys "without keys" without-keys
report_ratio "up-to-date start to execv of the image, with a key / without keys (goal < 1.2 s):" \
    "with a key" with-keys-current "without keys" without-keys-current
echo "  (start to \"up to date\"; the rest to execv is the window's boot wait of > 1000 ms of ticks)"
report_median "without keys" without-keys-check
report_median "with a key" with-keys-check
grep -q "signature verified" "$log" ||
    echo "warning: the launcher with a key did not verify the list"
