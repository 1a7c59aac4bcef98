#!/usr/bin/env bash
# Reaching the host benchmark: duskmere-http-get against curl on the same work, one after the
# other in each of BENCH_ROUNDS rounds (default 3), each timed from its process start to its
# exit:
#  - a name with two addresses whose first drops every packet (a node that is down), a
#    16 MiB file (goal: under 0.5 s; curl waits out its connect on the first address);
#  - the same file over https:// through squid (CONNECT, TLS end to end), both given the
#    same https_proxy (goal: within 10 % of curl);
# Usage: bench/reach_bench.sh   (BENCH_ROUNDS=3; BUILD_DIR=... to reuse a release build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
# shellcheck source=scripts/lib/local-nginx.sh
. "$root/scripts/lib/local-nginx.sh"
# shellcheck source=scripts/lib/release-build.sh
. "$root/scripts/lib/release-build.sh"
# shellcheck source=scripts/lib/bench-timing.sh
. "$root/scripts/lib/bench-timing.sh"
# shellcheck source=scripts/lib/throwaway-ca.sh
. "$root/scripts/lib/throwaway-ca.sh"
bench_rounds="${BENCH_ROUNDS:-3}"

if [ "${BENCH_INSIDE:-}" != 1 ]; then
    release_build duskmere-http-get
    exec env BENCH_INSIDE=1 SANDBOX_NO_DISPLAY=1 BUILD_DIR="$build" \
        "$root/scripts/sandbox.sh" "$0"
fi

host=updates.duskmere.example
work=/tmp/reach-bench
mkdir -p "$work/www" "$work/ca" "$work/squid"
head -c $((16 * 1024 * 1024)) /dev/urandom >"$work/www/file.bin"
bytes=$(stat -c %s "$work/www/file.bin")
make_throwaway_certificate "$work/ca" "$host" 2
export SSL_CERT_FILE="$work/ca/ca.pem" SSL_CERT_DIR="$work/ca/none"
local_nginx_conf "$work/nginx" "$work/www" "access_log off; sendfile on;" \
    "listen 127.0.0.2:80; listen 127.0.0.1:443 ssl; ssl_certificate $work/ca/server.pem;
     ssl_certificate_key $work/ca/server.key;"
local_nginx_start "$work/nginx"

# squid as a forward proxy on 127.0.0.1:3128, caching nothing.
cat >"$work/squid/squid.conf" <<CONF
http_port 127.0.0.1:3128
visible_hostname localhost
pid_filename $work/squid/squid.pid
cache_log $work/squid/cache.log
access_log none
cache deny all
acl SSL_ports port 443
acl CONNECT method CONNECT
http_access allow all
coredump_dir $work/squid
shutdown_lifetime 0 seconds
CONF
chown -R proxy "$work/squid" 2>/dev/null || true
squid -N -f "$work/squid/squid.conf" &
squid_pid=$!
cleanup() {
    kill "$squid_pid" 2>/dev/null || true
    local_nginx_stop
}
trap cleanup EXIT
local_port_wait 127.0.0.1 3128

# The name gets two addresses; the first the system gives is made to drop every packet.
printf '127.0.0.1 localhost\n127.0.0.2 %s\n127.0.0.1 %s\n' "$host" "$host" >/tmp/.sandbox/hosts
first=$(getent ahosts "$host" | awk '$2 == "STREAM" { print $1; exit }')
iptables -A INPUT -d "$first" -p tcp --dport 80 -j DROP
echo "addresses of $host: $(getent ahosts "$host" | awk '$2 == "STREAM" { printf "%s ", $1 }')(dropping $first)"

bench_samples_in "$work/samples"
check() {
    if [ "$run_status" != 0 ] || [ "$(stat -c %s "$work/out.bin" 2>/dev/null || echo 0)" != "$bytes" ]; then
        echo "$1 failed (status $run_status)"
        exit 1
    fi
}
# rounds TAG SCHEME: BENCH_ROUNDS rounds of the downloader, then curl, fetching SCHEME://host.
rounds() {
    local tag="$1" scheme="$2" entry="$host"
    [ "$scheme" = https ] && entry="https://$host"
    for _ in $(seq 1 "$bench_rounds"); do
        rm -f "$work/out.bin" "$work/out.bin.note"
        run_timed "$build/duskmere-http-get" "$entry" /file.bin "$work/out.bin" >/dev/null 2>&1
        check "duskmere-http-get ($tag)"
        sample "ours_$tag" "$(elapsed "$run_start" "$run_end")"
        rm -f "$work/out.bin"
        run_timed curl -s --cacert "$work/ca/ca.pem" -o "$work/out.bin" "$scheme://$host/file.bin"
        check "curl ($tag)"
        sample "curl_$tag" "$(elapsed "$run_start" "$run_end")"
    done
}
rounds two http
# Through the proxy only the proxy needs the name: both reach it on 127.0.0.1.
iptables -D INPUT -d "$first" -p tcp --dport 80 -j DROP
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host" >/tmp/.sandbox/hosts
export https_proxy=http://127.0.0.1:3128
rounds proxy https
unset https_proxy

echo "file: 16 MiB of random bytes from nginx on 127.0.0.1"
report_ratio "two addresses, the first dropping packets, duskmere-http-get / curl -o:" \
    "duskmere-http-get" ours_two "curl -o" curl_two
report_ratio "https:// through squid (CONNECT), duskmere-http-get / curl -o:" \
    "duskmere-http-get" ours_proxy "curl -o" curl_proxy
