#!/usr/bin/env bash
# Delta update benchmark: a 200 MB image of random bytes and its next version with about 1 %
# of its bytes changed in a few places, published without and with a patch.
# 1. Time to updated (the launcher, v1 installed, from its process start to its last write)
#    through the patch and through the whole file, with nginx sending at 100 Mbit/s
#    (limit_rate 12500k) and at 10 Mbit/s (limit_rate 1250k), evenly in chunks of 128 KiB.
#    At 10 Mbit/s the patch is run for real; the whole file is not waited for: its time is
#    computed from that round's patch run up to its list line, curl's time for the file's
#    first MiB at that limit and the rest at the steady rate curl measured over
#    BENCH_RATE_MB MiB more (default 4). The same computation at 100 Mbit/s is printed
#    beside the whole file's run there, as a check of it.
# 2. The patch apply alone: the launcher's (bench program duskmere-delta-apply, the old file
#    mapped, the result hashed and put on the disk) against `zstd -d --patch-from` and
#    `xdelta3 -d` on the same old and new image, their patches made by `zstd --patch-from`
#    and `xdelta3 -e`; each timed from its process start to its exit.
# Every round runs each side once, one after the other; BENCH_ROUNDS rounds (default 5).
# Also printed: the bytes downloaded, peak memory, the publisher's time to make the patch.
# Goal: the update through the patch downloads <= 5 % of the image.
# Usage: bench/delta_bench.sh   (BENCH_IMAGE_MB=200, BENCH_ROUNDS=5; BUILD_DIR=... to reuse a
#                                release build folder configured with -DDUSKMERE_BENCH=ON)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="$build/delta-bench"
size_mb="${BENCH_IMAGE_MB:-200}"
rate_mb="${BENCH_RATE_MB:-4}"
# shellcheck source=scripts/lib/local-nginx.sh
. "$root/scripts/lib/local-nginx.sh"
# shellcheck source=scripts/lib/release-build.sh
. "$root/scripts/lib/release-build.sh"
# shellcheck source=scripts/lib/bench-timing.sh
. "$root/scripts/lib/bench-timing.sh"

# The source window xdelta3 keeps of the old file: all of it, so matches reach as far as
# the launcher's patches do.
xdelta_window() {
    echo $(($(stat -c %s "$1") + 1048576))
}

if [ "${BENCH_INSIDE:-}" != 1 ]; then
    release_build duskmere-publish duskmere-launcher duskmere-delta-apply
    bench_deps zstd xdelta3
    rm -rf "$work"
    mkdir -p "$work/v1" "$work/v2" "$work/anchors"
    # The next version rewrites four runs of 1/400 of the image each.
    v1="$work/v1/korvix_v9.00"
    v2="$work/v2/korvix_v9.01"
    make_image "$v1" "$size_mb"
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
    a=$EPOCHREALTIME
    "$build/duskmere-publish" "$work/v2" "$work/www-whole" >/dev/null
    b=$EPOCHREALTIME
    "$build/duskmere-publish" --previous "$work/www-delta" "$work/v2" "$work/www-delta" \
        >"$work/publish-delta.log"
    c=$EPOCHREALTIME
    # The same pair as patches of the two command-line tools.
    zstd -q -f --patch-from="$v1" "$v2" -o "$work/anchors/v2.zst" 2>/dev/null
    d=$EPOCHREALTIME
    xdelta3 -e -f -B "$(xdelta_window "$v1")" -s "$v1" "$v2" "$work/anchors/v2.xd3"
    e=$EPOCHREALTIME
    echo "$changed $a $b $c $d $e" >"$work/publish-times"
    chmod -R a+rX "$work"
    BENCH_INSIDE=1 BUILD_DIR="$build" bash "$root/scripts/sandbox.sh" bash "$0"
    exit $?
fi

trap local_nginx_stop EXIT

home="$work/home"
exe="$home/.Duskmere/executables"
log="$work/launcher.log"
v1="$work/v1/korvix_v9.00"
v2="$work/v2/korvix_v9.01"
full=$(stat -c %s "$v2")
bench_samples_in "$work/samples"
: >"$log"

# serve ROOT NAME [SERVER_EXTRA]: nginx serving ROOT with a fresh access log in $work/nginx-NAME.
serve() {
    local_nginx_stop
    rm -rf "$work/nginx-$2"
    local_nginx_conf "$work/nginx-$2" "$1" "access_log logs/access.log; sendfile on;" "${3:-}"
    local_nginx_start "$work/nginx-$2"
}

served_bytes() { # body bytes of everything but the list
    awk '$7 !~ /manifest_linux32_executables/ { n += $10 } END { print n + 0 }' "$1/logs/access.log"
}

# v1 installed the launcher's own way, kept as the starting point of each update.
mkdir -p "$work/www-v1"
"$build/duskmere-publish" "$work/v1" "$work/www-v1" >/dev/null
serve "$work/www-v1" v1
run_launcher "$home" "$log" "$build/duskmere-launcher"
rm -rf "$work/home-v1"
cp -a "$home" "$work/home-v1"

# limit RATE: the server lines that send at RATE as a link would, evenly: in chunks of 128 KiB
# (nginx otherwise sends up to 2 MiB at once and then waits, a rate in steps of a second).
limit() {
    echo "limit_rate $1; sendfile_max_chunk 128k;"
}

# update KIND NAME LIMIT: the launcher from v1 to v2 from web root www-KIND sent at LIMIT;
# adds its time to updated to series NAME and its install window to NAME-window, and keeps
# the bytes served and its peak memory in served[NAME] and peak[NAME].
declare -A served peak
update() {
    local kind="$1" name="$2" limit="$3"
    rm -rf "$home"
    cp -a "$work/home-v1" "$home"
    sync
    serve "$work/www-$kind" "$name" "$(limit "$limit")"
    run_launcher "$home" "$log" /usr/bin/time -f "peak-kib %M" "$build/duskmere-launcher"
    local_nginx_stop # the access log is complete once nginx has stopped
    sample "$name" "$(elapsed "$launcher_start" "$launcher_saved")"
    sample "$name-window" "$(elapsed "$launcher_listed" "$launcher_saved")"
    sample "$name-to-list" "$(elapsed "$launcher_start" "$launcher_listed")"
    cmp -s "$exe/korvix_v9.01" "$v2" || echo "warning: $name: the installed v2 differs"
    served[$name]=$(served_bytes "$work/nginx-$name")
    peak[$name]=$(grep -o 'peak-kib [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
}

# computed_whole LIMIT SERIES RUN: the whole file's time to updated at LIMIT, computed: run
# RUN's time from its start to its list line, plus curl's time for the file's first MiB at
# LIMIT (connection and nginx's first burst included), plus the rest of the image at the
# steady rate, BENCH_RATE_MB MiB over the time a download of that much more took. The
# launcher's work after the last byte is left out. The rate goes to SERIES-rate.
computed_whole() {
    local first more rate
    serve "$work/www-whole" "rate-$1" "$(limit "$1")"
    first=$(probe 1)
    more=$(probe $((1 + rate_mb)))
    local_nginx_stop
    rate=$(awk -v a="$first" -v b="$more" -v m="$rate_mb" \
        'BEGIN { if (b > a) printf "%.0f", m * 1048576 / (b - a) }')
    sample "$2-rate" "$rate"
    sample "$2" "$(awk -v t="$(last_sample "$3-to-list")" -v f="$first" -v n="$full" \
        -v r="$rate" 'BEGIN { if (t != "-" && r > 0) printf "%.6f", t + f + (n - 1048576) / r }')"
}

# probe N: curl's seconds for the first N MiB of v2 from the nginx that runs.
probe() {
    curl -s -o /dev/null -r "0-$(($1 * 1048576 - 1))" -w '%{time_total}' \
        "http://updates.duskmere.example/downloads/korvix_v3/korvix_v9.01"
}

patch=$(find "$work/www-delta" -name '*.zst' -path '*patches*' | head -1)
out="$work/anchors/out"
# apply NAME COMMAND...: one apply into $out, timed; NAME-synced adds the time to put the
# result on the disk afterwards (the launcher's apply does that itself).
apply() {
    local name="$1"
    shift
    rm -f "$out"
    sync
    run_timed "$@" >/dev/null
    [ "$run_status" = 0 ] || echo "warning: $name: exit status $run_status"
    sample "$name" "$(elapsed "$run_start" "$run_end")"
    local took
    took=$(last_sample "$name")
    run_timed sync --data "$out"
    sample_add "$name-synced" "$took" "$(elapsed "$run_start" "$run_end")"
    if [ "$round" = 1 ]; then
        cmp -s "$out" "$v2" || echo "warning: $name: the result differs from v2"
    fi
}

for round in $(seq 1 "$bench_rounds"); do
    update whole whole-100 12500k
    update delta delta-100 12500k
    update delta delta-10 1250k
    # The whole file at 10 Mbit/s, computed from the patch run; the same at 100 Mbit/s from
    # the whole file's own run, to set beside what it measured.
    computed_whole 1250k whole-10 delta-10
    computed_whole 12500k whole-100-computed whole-100
    apply launcher "$build/duskmere-delta-apply" "$v1" "$patch" "$out" "$full"
    apply zstd zstd -q -d -f --long=31 --patch-from="$v1" "$work/anchors/v2.zst" -o "$out"
    apply xdelta3 xdelta3 -d -f -B "$(xdelta_window "$v1")" -s "$v1" "$work/anchors/v2.xd3" "$out"
done
rm -f "$out"

read -r changed pa pb pc pd pe <"$work/publish-times"
awk -v full="$full" -v changed="$changed" -v wb="${served[whole-100]}" \
    -v db="${served[delta-100]}" -v wp="${peak[whole-100]}" -v dp="${peak[delta-100]}" '
BEGIN {
    printf "image: %.0f bytes of random bytes; %.0f bytes differ in v2 (%.2f %%)\n",
        full, changed, changed * 100 / full;
    printf "downloaded through the patch: %.0f bytes (%.2f %% of the image, goal <= 5 %%), peak %d KiB\n",
        db, db * 100 / full, dp;
    printf "downloaded without a patch:   %.0f bytes, peak %d KiB\n", wb, wp;
}'
echo "time to updated: the launcher from its process start to its last write (manifest saved)"
report_ratio "at 100 Mbit/s (nginx limit_rate 12500k), through the patch / the whole file:" \
    "through the patch" delta-100 "the whole file" whole-100
report_median "  install window through the patch" delta-100-window
report_median "  install window of the whole file" whole-100-window
read -r rate _ < <(median_min <"$bench_samples/whole-10-rate")
report_ratio "at 10 Mbit/s (nginx limit_rate 1250k), through the patch / the whole file COMPUTED:" \
    "through the patch (run)" delta-10 "the whole file (computed)" whole-10
awk -v r="$rate" -v m="$rate_mb" 'BEGIN {
    printf "  (whole file computed, not run: the patch run'"'"'s start to its list line + curl'"'"'s time\n";
    printf "   for the first MiB at that limit + the rest at the steady rate curl measured over\n";
    printf "   %d MiB more, median %.3f MB/s; the launcher'"'"'s work after the last byte left out)\n", m, r / 1e6 }'
report_ratio "check of that computation at 100 Mbit/s, whole file computed / run:" \
    "computed" whole-100-computed "run" whole-100
echo "patch apply alone, old image to new, each from its process start to its exit:"
report_ratio "the launcher's apply / zstd -d --patch-from:" \
    "launcher (duskmere-delta-apply)" launcher "zstd -d --patch-from" zstd
report_ratio "the launcher's apply / xdelta3 -d:" \
    "launcher (duskmere-delta-apply)" launcher "xdelta3 -d" xdelta3
echo "  (the launcher's apply also hashes the result and puts it on the disk; with sync -d of"
echo "   the result after each tool:)"
report_ratio "the launcher's apply / zstd -d --patch-from, then sync -d:" \
    "launcher (duskmere-delta-apply)" launcher "zstd -d --patch-from + sync" zstd-synced
report_ratio "the launcher's apply / xdelta3 -d, then sync -d:" \
    "launcher (duskmere-delta-apply)" launcher "xdelta3 -d + sync" xdelta3-synced
awk -v pa="$pa" -v pb="$pb" -v pc="$pc" -v pd="$pd" -v pe="$pe" \
    -v lp="$(stat -c %s "$patch")" -v zp="$(stat -c %s "$work/anchors/v2.zst")" \
    -v xp="$(stat -c %s "$work/anchors/v2.xd3")" 'BEGIN {
    printf "patch sizes: launcher %d bytes, zstd --patch-from %d bytes, xdelta3 -e %d bytes\n",
        lp, zp, xp;
    printf "publishing v2 without patches: %.3f s\n", pb - pa;
    printf "publishing v2 with --previous: %.3f s (making the patch: about %.3f s)\n",
        pc - pb, (pc - pb) - (pb - pa);
    printf "making the anchors'"'"' patches: zstd --patch-from %.3f s, xdelta3 -e %.3f s\n",
        pd - pc, pe - pd;
}'
grep -h "^patch for" "$work/publish-delta.log" | sed 's/^/  publisher: /'
if grep -q "Unable to patch" "$log"; then echo "warning: a patch was not used"; fi
