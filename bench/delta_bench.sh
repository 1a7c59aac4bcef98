#!/usr/bin/env bash
# Delta update benchmark: a 200 MB image and its next version with about 1 % of its bytes
# changed in a few places. Publishes the next version without and with patches, then has the
# launcher (v1 installed) update from a local nginx each way, and reports the bytes it
# downloaded, the install times and the publisher's time to make the patch.
# Goals: the update through the patch downloads <= 5 % of the image; installing through the
# patch is no slower than downloading the whole image from local nginx.
# Usage: bench/delta_bench.sh       (BUILD_DIR=... to reuse a release build folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="$build/delta-bench"
size_mb="${BENCH_IMAGE_MB:-200}"
# shellcheck source=scripts/lib/local-nginx.sh
. "$root/scripts/lib/local-nginx.sh"
# shellcheck source=scripts/lib/release-build.sh
. "$root/scripts/lib/release-build.sh"

now() { date +%s.%N; }

if [ "${BENCH_INSIDE:-}" != 1 ]; then
    release_build duskmere-publish duskmere-launcher
    rm -rf "$work"
    mkdir -p "$work/v1" "$work/v2"
    # The image is a script that notes when it was started, then random bytes (a real client
    # does not compress well either). The next version rewrites four runs of 1/400 of it each.
    v1="$work/v1/korvix_v9.00"
    v2="$work/v2/korvix_v9.01"
    printf '#!/bin/sh\ndate +%%s.%%N > "$HOME/started"\nexit 0\n' >"$v1"
    head -c "$((size_mb * 1024 * 1024))" /dev/urandom >>"$v1"
    cp "$v1" "$v2"
    run=$((size_mb * 1024 * 1024 / 400))
    for at in 1 3 5 7; do
        head -c "$run" /dev/urandom |
            dd of="$v2" bs=1M seek="$((size_mb * 1024 * 1024 * at / 8))" oflag=seek_bytes \
                conv=notrunc status=none
    done
    changed=$( (cmp -l "$v1" "$v2" || true) | wc -l)
    # Two web roots that both first had v1: one gets v2 whole only, the other with patches.
    for kind in whole delta; do
        "$build/duskmere-publish" "$work/v1" "$work/www-$kind" >/dev/null
    done
    a=$(now)
    "$build/duskmere-publish" "$work/v2" "$work/www-whole" >/dev/null
    b=$(now)
    "$build/duskmere-publish" --previous "$work/www-delta" "$work/v2" "$work/www-delta" \
        >"$work/publish-delta.log"
    c=$(now)
    echo "$changed $a $b $c" >"$work/publish-times"
    chmod -R a+rX "$work"
    BENCH_INSIDE=1 BUILD_DIR="$build" bash "$root/scripts/sandbox.sh" bash "$0"
    exit $?
fi

trap local_nginx_stop EXIT

home="$work/home"
exe="$home/.Duskmere/executables"

# Serves web root $1 with a fresh access log in $work/nginx-$2.
serve() {
    local_nginx_stop
    local_nginx_conf "$work/nginx-$2" "$1" "access_log logs/access.log; sendfile on;"
    local_nginx_start "$work/nginx-$2"
}

# Runs the launcher; prints the time its "One file to update." line appeared and the time the
# local manifest was last saved (the install's end), and its peak memory in KiB.
run_launcher() {
    local marker="" line
    while IFS= read -r line; do
        case "$line" in
            *"file to update"*) marker=$(now) ;;
        esac
        echo "$line" >>"$work/launcher.log"
    done < <(HOME="$home" timeout 300 /usr/bin/time -f "peak-kib %M" "$build/duskmere-launcher" 2>&1)
    echo "${marker:-0} $(stat -c %.9Y "$exe/update_manifest.lst" 2>/dev/null || echo 0)" \
        "$(grep -o 'peak-kib [0-9]*' "$work/launcher.log" | tail -1 | cut -d' ' -f2)"
}

# v1 installed the launcher's own way, kept as the starting point of each run.
mkdir -p "$work/www-v1"
"$build/duskmere-publish" "$work/v1" "$work/www-v1" >/dev/null
serve "$work/www-v1" v1
run_launcher >/dev/null
cp -a "$home" "$work/home-v1"

served_bytes() { # body bytes of everything but the list
    awk '$7 !~ /manifest_linux32_executables/ { n += $10 } END { print n + 0 }' "$1/logs/access.log"
}

# Each way is run BENCH_RUNS times (default 3), alternating, from the same start; the best
# install time of each counts, since a loaded machine only ever makes a run slower.
runs="${BENCH_RUNS:-3}"
declare -A best_time served peak_kib
for _ in $(seq 1 "$runs"); do
    for kind in whole delta; do
        rm -rf "$home"
        cp -a "$work/home-v1" "$home"
        sync
        rm -rf "$work/nginx-$kind" # a fresh access log for each run
        serve "$work/www-$kind" "$kind"
        read -r marker saved peak < <(run_launcher)
        cmp -s "$exe/korvix_v9.01" "$work/v2/korvix_v9.01" ||
            echo "warning: $kind: installed v2 differs"
        local_nginx_stop # the access log is complete once nginx has stopped
        took=$(awk -v a="$marker" -v b="$saved" 'BEGIN { printf "%.6f", b - a }')
        if [ -z "${best_time[$kind]:-}" ] ||
            awk -v t="$took" -v b="${best_time[$kind]}" 'BEGIN { exit !(t < b) }'; then
            best_time[$kind]=$took
        fi
        served[$kind]=$(served_bytes "$work/nginx-$kind")
        peak_kib[$kind]=$peak
    done
done

read -r changed pa pb pc <"$work/publish-times"
full=$(stat -c %s "$work/v2/korvix_v9.01")
awk -v full="$full" -v changed="$changed" -v wb="${served[whole]}" -v db="${served[delta]}" \
    -v wt="${best_time[whole]}" -v dt="${best_time[delta]}" -v wp="${peak_kib[whole]}" \
    -v dp="${peak_kib[delta]}" -v pa="$pa" -v pb="$pb" -v pc="$pc" -v runs="$runs" '
BEGIN {
    printf "image size:                    %.0f bytes; %.0f bytes differ in v2 (%.2f %%)\n",
        full, changed, changed * 100 / full;
    printf "install times:                 best of %d runs each\n", runs;
    printf "update without a patch:        %.0f bytes downloaded, install %.3f s, peak %d KiB\n",
        wb, wt, wp;
    printf "update through the patch:      %.0f bytes downloaded (%.2f %% of the image, goal <= 5 %%),\n",
        db, db * 100 / full;
    printf "                               install %.3f s (%+.1f %% against the whole file, goal <= 0), peak %d KiB\n",
        dt, (dt / wt - 1) * 100, dp;
    printf "publishing v2 without patches: %.3f s\n", pb - pa;
    printf "publishing v2 with --previous: %.3f s (making the patch: about %.3f s)\n",
        pc - pb, (pc - pb) - (pb - pa);
}'
grep -h "^patch for" "$work/publish-delta.log" | sed 's/^/  publisher: /'
grep -q "Unable to patch" "$work/launcher.log" && echo "warning: a patch was not used" || true
