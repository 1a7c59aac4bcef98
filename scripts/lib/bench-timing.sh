# Shared pieces of the benchmarks (sourced): the image they serve, timing a process, the
# launcher's own timestamps, per-round figures and the median and minimum of their ratios.
#
# Every comparison runs its sides one after the other within a round (A B A B ...), so a
# machine that slows down for a while slows both; what counts is the ratio of the two within
# each round, of which the median and the minimum are printed.
# shellcheck shell=bash
# shellcheck disable=SC2034 # the figures set here are read by the sourcing script

export LC_NUMERIC=C # a decimal point in EPOCHREALTIME and awk's figures

# The rounds each benchmark runs (BENCH_ROUNDS, 5 by default).
bench_rounds="${BENCH_ROUNDS:-5}"
# Any one timed process is stopped after this many seconds.
bench_timeout="${BENCH_TIMEOUT:-600}"

# bench_deps PACKAGE...: installs the Debian packages that only the benchmarks use, when missing.
bench_deps() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# make_image PATH MB: a client image that notes the time it was started in $HOME/started,
# padded with MB MiB of random bytes (a real client does not compress well either).
make_image() {
    # shellcheck disable=SC2016 # $HOME is the image's, when it starts
    printf '#!/bin/sh\ndate +%%s.%%N > "$HOME/started"\nexit 0\n' >"$1"
    head -c "$(($2 * 1024 * 1024))" /dev/urandom >>"$1"
}

# run_timed COMMAND...: runs COMMAND. run_start is the time just before its process was
# started, run_end just after it exited (seconds since the epoch), run_status its exit status.
# Every side of a comparison is started the same way (a fork, timeout, the program).
run_timed() {
    run_status=0
    run_start=$EPOCHREALTIME
    timeout "$bench_timeout" "$@" || run_status=$?
    run_end=$EPOCHREALTIME
}

# run_launcher HOME LOG COMMAND...: runs the launcher COMMAND with HOME as its home folder,
# its output appended to LOG, until it and the image it starts are gone. Sets (seconds since
# the epoch, empty when the event did not happen):
#   launcher_start   just before its process was started
#   launcher_listed  when its "One file to update." (or "N files") line came
#   launcher_current when its "up to date already" line came
#   launcher_saved   the last change of its local manifest, the last thing it writes (the
#                    file's time stamp, taken from the kernel's clock tick: within a few ms)
#   launcher_started when the image noted its start (after the launcher's execv)
run_launcher() {
    local home="$1" log="$2" line
    shift 2
    rm -f "$home/started"
    launcher_listed="" launcher_current=""
    launcher_start=$EPOCHREALTIME
    while IFS= read -r line; do
        case "$line" in
            *"file to update."* | *"files to update."*) launcher_listed=$EPOCHREALTIME ;;
            *"up to date already"*) launcher_current=$EPOCHREALTIME ;;
        esac
        printf '%s\n' "$line" >>"$log"
    done < <(HOME="$home" timeout "$bench_timeout" "$@" 2>&1)
    launcher_saved=$(stat -c %.9Y "$home/.Duskmere/executables/update_manifest.lst" \
        2>/dev/null || true)
    launcher_started=$(cat "$home/started" 2>/dev/null || true)
}

# elapsed FROM TO: TO - FROM in seconds, or nothing when either is missing.
elapsed() {
    [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'
}

# bench_samples_in FOLDER: keeps the per-round figures in FOLDER (emptied).
bench_samples_in() {
    bench_samples="$1"
    rm -rf "$bench_samples"
    mkdir -p "$bench_samples"
}

# sample SERIES SECONDS: adds one round's figure to SERIES ("-" when it is missing, so the
# rounds of two series stay paired line by line).
sample() {
    printf '%s\n' "${2:--}" >>"$bench_samples/$1"
}

# sample_add SERIES A B: adds A + B (seconds) to SERIES, "-" when either is missing.
sample_add() {
    if [ -n "$2" ] && [ -n "$3" ] && [ "$2" != - ] && [ "$3" != - ]; then
        sample "$1" "$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.6f", a + b }')"
    else
        sample "$1" -
    fi
}

# last_sample SERIES: the figure the latest round added to SERIES.
last_sample() {
    tail -n 1 "$bench_samples/$1"
}

# median_min: reads one figure a line ("-" for none) and prints "MEDIAN MIN COUNT"
# (nothing when there is no figure).
median_min() {
    grep -v '^-$' | sort -g | awk '
        { v[NR] = $1 }
        END {
            if (NR == 0) exit;
            m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
            printf "%.6f %.6f %d\n", m, v[1], NR;
        }'
}

# report_median LABEL SERIES: "LABEL median X s, min Y s (N rounds)".
report_median() {
    local median min count
    read -r median min count < <(median_min <"$bench_samples/$2") || true
    if [ -z "${median:-}" ]; then
        printf '  %-42s no figure\n' "$1"
    else
        printf '  %-42s median %8.3f s, min %8.3f s (%d rounds)\n' "$1" "$median" "$min" "$count"
    fi
}

# report_ratio TITLE LABEL_A SERIES_A LABEL_B SERIES_B: each side's median time, then the
# ratio A/B of every round (below 1: A took less time) with its median and minimum. Only
# rounds where both sides have a figure count.
report_ratio() {
    local pairs ratios median min count
    pairs=$(paste "$bench_samples/$3" "$bench_samples/$5" | awk '$1 != "-" && $2 != "-" && $2 > 0')
    printf '%s\n' "$1"
    if [ -z "$pairs" ]; then
        echo "  no round with both figures"
        return
    fi
    read -r median _ < <(cut -f1 <<<"$pairs" | median_min)
    printf '  %-42s median %8.3f s\n' "$2" "$median"
    read -r median _ < <(cut -f2 <<<"$pairs" | median_min)
    printf '  %-42s median %8.3f s\n' "$4" "$median"
    ratios=$(awk '{ printf "%.3f\n", $1 / $2 }' <<<"$pairs")
    read -r median min count < <(median_min <<<"$ratios")
    printf '  %-42s median %6.3fx, min %6.3fx  (%d rounds: %s)\n' "ratio, first over second" \
        "$median" "$min" "$count" "$(tr '\n' ' ' <<<"$ratios" | sed 's/ $//')"
}
