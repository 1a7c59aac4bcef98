#!/usr/bin/env bash
# HTTPS download benchmark: the same file of random bytes from a local nginx over TLS with a
# throw-away CA, with the launcher's downloader (duskmere-http-get https://...) and with
# `curl -o` over the same TLS (TLS 1.2, one cipher pinned in nginx, ECDSA P-256 key), one
# after the other in each of BENCH_ROUNDS rounds (default 5), each timed from its process
# start to its exit. Prints each side's median time and the median and minimum of the
# per-round ratio, and the same two sides over plain HTTP for reference.
# Usage: bench/https_download_bench.sh [SIZE_MIB]   (default BENCH_IMAGE_MB, else 1024;
#                                                    BUILD_DIR=... to reuse a release build)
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
# shellcheck source=scripts/lib/throwaway-ca.sh
. "$root/scripts/lib/throwaway-ca.sh"

if [ "${BENCH_INSIDE:-}" != 1 ]; then
    release_build duskmere-http-get
    exec env BENCH_INSIDE=1 SANDBOX_NO_DISPLAY=1 BUILD_DIR="$build" \
        "$root/scripts/sandbox.sh" "$0" "$size_mib"
fi

host=updates.duskmere.example
cipher=ECDHE-ECDSA-AES128-GCM-SHA256
work=/tmp/https-bench
mkdir -p "$work/www" "$work/ca"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"

# A CA of the run's own, and the server's certificate for the update host from it.
make_throwaway_certificate "$work/ca" "$host" 2
export SSL_CERT_FILE="$work/ca/ca.pem" SSL_CERT_DIR="$work/ca/none"
local_nginx_conf "$work/nginx" "$work/www" "access_log off; sendfile on;" \
    "listen 127.0.0.1:443 ssl; ssl_certificate $work/ca/server.pem;
     ssl_certificate_key $work/ca/server.key; ssl_protocols TLSv1.2; ssl_ciphers $cipher;"
local_nginx_start "$work/nginx"
trap local_nginx_stop EXIT

bytes=$(stat -c %s "$work/www/big.bin")
bench_samples_in "$work/samples"
# One round of one scheme: the downloader, then curl, each into the sandbox's /tmp.
round() {
    local scheme="$1" tag="$2"
    rm -f "$work/out.bin" "$work/out.bin.note"
    run_timed "$build/duskmere-http-get" "$scheme://$host" /big.bin "$work/out.bin" \
        >"$work/line" 2>"$work/err"
    if [ "$run_status" != 0 ] || [ "$(stat -c %s "$work/out.bin")" != "$bytes" ]; then
        echo "the downloader failed over $scheme: $(cat "$work/line" "$work/err")"
        exit 1
    fi
    sample "ours_$tag" "$(elapsed "$run_start" "$run_end")"
    rm -f "$work/out.bin"
    run_timed curl -s --cacert "$work/ca/ca.pem" -o "$work/out.bin" "$scheme://$host/big.bin"
    if [ "$run_status" != 0 ] || [ "$(stat -c %s "$work/out.bin")" != "$bytes" ]; then
        echo "curl failed over $scheme"
        exit 1
    fi
    sample "curl_$tag" "$(elapsed "$run_start" "$run_end")"
}
for _ in $(seq 1 "$bench_rounds"); do
    round https tls
    round http plain
done
rm -f "$work/out.bin" "$work/out.bin.note"
negotiated=$(curl -sv --cacert "$work/ca/ca.pem" -o /dev/null "https://$host/big.bin" -r 0-0 2>&1 |
    sed -n 's/^\* SSL connection using \(.*\)$/\1/p')

echo "file: ${size_mib} MiB of random bytes from nginx on 127.0.0.1 (sendfile), written to memory"
echo "TLS: ${negotiated:-unknown} (pinned in nginx), ECDSA P-256 certificate"
report_ratio "download over HTTPS, duskmere-http-get / curl -o, each from its process start to its exit:" \
    "duskmere-http-get https://" ours_tls "curl -o https://" curl_tls
report_ratio "the same over plain HTTP, for reference:" \
    "duskmere-http-get" ours_plain "curl -o" curl_plain
