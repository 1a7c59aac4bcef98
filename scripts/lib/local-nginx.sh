# A private nginx on 127.0.0.1:80 for the demo and the benchmarks, and the proxy that cuts a
# download in front of it (sourced, inside the sandbox).
# shellcheck shell=bash

# local_nginx_conf PREFIX ROOT HTTP_EXTRA [SERVER_EXTRA]: writes PREFIX/nginx.conf for one
# worker in the foreground that serves the folder ROOT; its pid, error log and temporary files
# go below PREFIX. HTTP_EXTRA goes into the http block (access_log, sendfile), SERVER_EXTRA
# into the server block.
local_nginx_conf() {
    local prefix="$1" web_root="$2" http_extra="$3" server_extra="${4:-}"
    mkdir -p "$prefix/logs" "$prefix/tmp"
    cat >"$prefix/nginx.conf" <<CONF
worker_processes 1; master_process off; daemon off; user root;
pid logs/nginx.pid; error_log logs/error.log warn;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types; default_type application/octet-stream;
  $http_extra
  client_body_temp_path tmp/body; proxy_temp_path tmp/proxy; fastcgi_temp_path tmp/fastcgi;
  uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;
  server {
    listen 127.0.0.1:80; root $web_root;
    $server_extra
  }
}
CONF
}

# local_nginx_start PREFIX: starts nginx with PREFIX/nginx.conf in the background, its pid in
# nginx_pid, and waits (5 s at most) until port 80 takes connections.
local_nginx_start() {
    local prefix="$1"
    nginx -p "$prefix/" -c nginx.conf -e "$prefix/logs/error.log" &
    # shellcheck disable=SC2034 # the sourcing script ends it
    nginx_pid=$!
    local_port_wait 127.0.0.1 80
}

# local_port_wait ADDRESS PORT: waits (5 s at most) until ADDRESS:PORT takes connections.
local_port_wait() {
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && break
        sleep 0.05
    done
}

# local_nginx_stop: ends the nginx that local_nginx_start started, if one runs, and waits for
# it (its access log is complete then).
local_nginx_stop() {
    if [ -n "${nginx_pid:-}" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    nginx_pid=""
}

# cut_proxy_start LISTEN_ADDRESS UPSTREAM_ADDRESS PATH_PART CUT_BYTES COUNT_FILE: ends the proxy
# that runs, if one does, and starts a fresh cut_proxy.py (see there) listening on port 80, its
# pid in proxy_pid; waits (5 s at most) until it takes connections.
cut_proxy_start() {
    cut_proxy_stop
    python3 "$(dirname "${BASH_SOURCE[0]}")/cut_proxy.py" "$@" &
    proxy_pid=$!
    local_port_wait "$1" 80
}

# cut_proxy_stop: ends the proxy that cut_proxy_start started, if one runs.
cut_proxy_stop() {
    if [ -n "${proxy_pid:-}" ]; then
        kill "$proxy_pid" 2>/dev/null || true
        wait "$proxy_pid" 2>/dev/null || true
    fi
    proxy_pid=""
}
