#!/usr/bin/env bash
# The demo: builds the launcher, publishes two stand-in client images on a local web server
# that answers for the launcher's built-in host name, and runs the launcher three times: the
# first run downloads the newest image and boots it, the second finds everything up to date,
# the third gets a next version published as a patch from the installed one, over HTTPS: the
# web server then sends the plain requests on to https:// with a certificate from a
# throw-away CA the demo makes under build/demo/tls/, which the launcher is told to trust.
# Unless a launcher is given, it is built with an update key the demo makes under
# build/demo/signing/ (kept between runs, never committed); the images are always published
# with a signed list, which a launcher built without keys simply does not check.
# Usage: demo.sh            (BUILD_DIR=... reuses another build folder;
#                           DUSKMERE_LAUNCHER=... and DUSKMERE_PUBLISH=... run given programs,
#                           e.g. installed ones, instead of building them)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
demo="$build/demo"
launcher="${DUSKMERE_LAUNCHER:-$build/duskmere-launcher}"
publish="${DUSKMERE_PUBLISH:-$build/duskmere-publish}"
# shellcheck source=scripts/lib/local-nginx.sh
. "$root/scripts/lib/local-nginx.sh"
# shellcheck source=scripts/lib/throwaway-ca.sh
. "$root/scripts/lib/throwaway-ca.sh"


if [ "${DEMO_INSIDE:-}" != 1 ]; then
    bash "$root/scripts/install-deps.sh"
    if [ -z "${BUILD_DIR:-}" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDUSKMERE_SANITIZE=OFF \
            -DDUSKMERE_TESTS=OFF >/dev/null
    fi
    [ -n "${DUSKMERE_PUBLISH:-}" ] || cmake --build "$build" -j "$(nproc)" --target duskmere-publish

    # Everything of an earlier demo goes but its key.
    mkdir -p "$demo/signing"
    find "$demo" -mindepth 1 -maxdepth 1 ! -name signing -exec rm -rf {} +
    key="$demo/signing/update-key.pem"
    [ -f "$key" ] || "$publish" keygen "$key" >/dev/null
    targets=(demo-client-korvix_v1.00 demo-client-korvix_v1.01 demo-client-korvix_v1.02)
    if [ -z "${DUSKMERE_LAUNCHER:-}" ]; then
        # The launcher is built with the demo's key.
        cmake -S "$root" -B "$build" \
            -DDUSKMERE_UPDATE_PUBLIC_KEYS="$("$publish" pubkey "$key")" >/dev/null
        targets+=(duskmere-launcher)
    fi
    cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

    mkdir -p "$demo/images" "$demo/images-next" "$demo/www" "$demo/home"
    # The images are padded so that the download lasts long enough to be seen.
    add_image() {
        cp "$build/demo-images/$1" "$2/$1"
        head -c 400000 /dev/zero >>"$2/$1"
    }
    add_image korvix_v1.00 "$demo/images"
    add_image korvix_v1.01 "$demo/images"
    "$publish" --key "$key" --expires-days 30 "$demo/images" "$demo/www"
    # The next version, korvix_v1.02, is the same program built with its own name: it differs
    # from korvix_v1.01 in a few bytes. It is published into a copy of the web root with
    # patches from the images listed there, and that copy is served from the third run on.
    cp "$demo/images/korvix_v1.01" "$demo/images-next/korvix_v1.01"
    add_image korvix_v1.02 "$demo/images-next"
    cp -a "$demo/www" "$demo/www-next"
    "$publish" --key "$key" --expires-days 30 --previous "$demo/www-next" "$demo/images-next" \
        "$demo/www-next"
    chmod -R a+rX "$demo/www" "$demo/www-next"
    chmod a+x "$build" "$demo"
    # The third run's certificate names the launcher's host (the sandbox's: SANDBOX_HOST when
    # a packaged launcher was built for another).
    make_throwaway_certificate "$demo/tls" "${SANDBOX_HOST:-updates.duskmere.example}" 7

    # The user's own X display is reachable through its socket file; the sandbox's private
    # /tmp would hide it, so that folder is carried into it.
    display_note="the sandbox's own Xvfb (screenshots below)"
    keep=""
    if [[ "${DISPLAY:-}" =~ ^:([0-9]+)(\.[0-9]+)?$ ]] && [ -S "/tmp/.X11-unix/X${BASH_REMATCH[1]}" ]; then
        keep=/tmp/.X11-unix
        export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
        display_note="your display $DISPLAY"
    else
        unset DISPLAY
    fi
    # A given launcher may live under /tmp too, which the sandbox would hide otherwise.
    keep="$keep $(cd "$(dirname "$launcher")" && pwd)"
    echo "== Running $launcher on $display_note"
    # A launcher built here has the demo's key: its first run must check the list's signature.
    demo_signed=0
    [ -n "${DUSKMERE_LAUNCHER:-}" ] || demo_signed=1
    DEMO_INSIDE=1 DEMO_SIGNED="$demo_signed" BUILD_DIR="$build" DUSKMERE_LAUNCHER="$launcher" \
        SANDBOX_NO_DISPLAY=1 \
        SANDBOX_KEEP="$keep" \
        bash "$root/scripts/sandbox.sh" bash "$0"
    exit $?
fi

# Inside the sandbox: private network where the built-in host name is 127.0.0.1.
cleanup() {
    [ -n "${launcher_pid:-}" ] && kill "$launcher_pid" 2>/dev/null || true
    local_nginx_stop
    [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
    Xvfb :77 -screen 0 1024x768x24 -nolisten tcp >"$demo/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
        [ -S /tmp/.X11-unix/X77 ] && break
        sleep 0.05
    done
    export DISPLAY=:77
fi

# Images at a modem's pace, so the progress bar has something to show.
slow_images="location /downloads/korvix_v3/korvix_ { limit_rate 150k; }"
local_nginx_conf "$demo/nginx" "$demo/www" "access_log logs/access.log;" "$slow_images"
local_nginx_start "$demo/nginx"

# From the third run on: plain requests are sent on to https://, served with the demo's
# certificate (TLS 1.2 or later); that server's requests go to logs/tls_access.log.
serve_over_tls() {
    local_nginx_stop
    local tls="$demo/tls"
    local_nginx_conf "$demo/nginx" "$demo/www" "access_log logs/access.log;
  server {
    listen 127.0.0.1:443 ssl; root $demo/www;
    ssl_certificate $tls/server.pem; ssl_certificate_key $tls/server.key;
    ssl_protocols TLSv1.2 TLSv1.3; access_log logs/tls_access.log;
    $slow_images
  }" "return 301 https://\$host\$request_uri;"
    local_nginx_start "$demo/nginx"
    for _ in $(seq 1 100); do
        (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null && break
        sleep 0.05
    done
}

# One launcher run with a scratch HOME; its console (and the client's line) goes to a log.
run_launcher() {
    local log="$1" shot="$2"
    HOME="$demo/home" NO_AT_BRIDGE=1 GDK_BACKEND=x11 SSL_CERT_FILE="$demo/tls/ca.pem" \
        "$launcher" >"$log" 2>&1 &
    launcher_pid=$!
    if [ -n "$shot" ]; then
        for _ in $(seq 1 200); do
            grep -q "file to update\|files to update\|up to date" "$log" && break
            sleep 0.05
        done
        sleep 1.2
        import -window root "$shot" 2>/dev/null || true
    fi
    for _ in $(seq 1 600); do
        kill -0 "$launcher_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
    launcher_pid=""
}

echo "== First run: nothing installed"
run_launcher "$demo/run1.log" "$demo/screenshot-download.png"
grep -v '^\.*$' "$demo/run1.log" | sed 's/^/   | /'
echo "== Second run: everything installed"
run_launcher "$demo/run2.log" ""
grep -v '^\.*$' "$demo/run2.log" | sed 's/^/   | /'
echo "== Third run: korvix_v1.02 published with a patch from korvix_v1.01, served over HTTPS"
cp -a "$demo/www-next/." "$demo/www/"
serve_over_tls
run_launcher "$demo/run3.log" ""
grep -v '^\.*$' "$demo/run3.log" | sed 's/^/   | /'

cp /tmp/duskmere_korvix_launcher.txt "$demo/debug-log.txt" 2>/dev/null || true
echo "== What happened"
echo "Installed images:    $(cd "$demo/home/.Duskmere/executables" && ls korvix_* | tr '\n' ' ')"
crash_file="$demo/home/.Duskmere/bootname.txt"
if [ -s "$crash_file" ]; then
    echo "Crash-detection file: $(cat "$crash_file") (that start has not been marked good)"
else
    echo "Crash-detection file: empty (the client marked its start good)"
fi
if grep -q "signature verified" "$demo/run1.log"; then
    echo "Signature check:      $(grep -h -m1 "signature verified" "$demo/run1.log")" \
        "(on $(cat "$demo/run1.log" "$demo/run2.log" "$demo/run3.log" | grep -c "signature verified") of 3 runs)"
    # The kept file holds the serial and the hash of the list that carried it.
    echo "Accepted serial:      $(cut -d' ' -f1 "$demo/home/.Duskmere/executables/update_serial.txt" 2>/dev/null)"
else
    echo "Signature check:      not made (this launcher was built without update keys)"
fi
tls_log="$demo/nginx/logs/tls_access.log"
touch "$tls_log"
full_size=$(stat -c %s "$demo/images-next/korvix_v1.02")
patch_bytes=$(awk '$7 ~ "^/downloads/korvix_v3/patches/" && $9 == 200 { n += $10 } END { print n + 0 }' \
    "$demo/nginx/logs/access.log" "$tls_log")
if [ "$patch_bytes" -gt 0 ] &&
    ! grep -q "GET /downloads/korvix_v3/korvix_v1.02 " "$demo/nginx/logs/access.log" "$tls_log"; then
    echo "Delta update:         korvix_v1.02 came as a patch of $patch_bytes bytes instead of" \
        "$full_size ($((full_size - patch_bytes)) bytes saved," \
        "$(((full_size - patch_bytes) * 100 / full_size)) %)"
else
    echo "Delta update:         not used (korvix_v1.02 was downloaded whole, $full_size bytes)"
fi
tls_served=$(awk '$9 == 200 || $9 == 206 { n++ } END { print n + 0 }' "$tls_log")
if [ "$tls_served" -gt 0 ] && ! grep -q " refused - " "$demo/run3.log"; then
    echo "Transport, third run: verified TLS (each plain request redirected to https://, the" \
        "server's certificate and name checked against the demo's CA; $tls_served answers over TLS)"
else
    echo "Transport, third run: not TLS (no request reached the HTTPS server)"
fi
echo "Requests to the web server (plain HTTP):"
sed 's/^/   | /' "$demo/nginx/logs/access.log"
echo "Requests to the web server (HTTPS, third run):"
sed 's/^/   | /' "$tls_log"
echo "Screenshot during the download: $demo/screenshot-download.png"
echo "Launcher debug log: $demo/debug-log.txt"
signed_ok=1
[ "${DEMO_SIGNED:-0}" != 1 ] || grep -q "signature verified" "$demo/run1.log" || signed_ok=0
[ "$signed_ok" = 1 ] &&
    grep -q "Duskmere client korvix_v1.01 started as 'korvix_v1.01' with: -l 1.095-gtk-rc4" \
        "$demo/run1.log" &&
    grep -q "Everything appears to be up to date already." "$demo/run2.log" &&
    grep -q "Duskmere client korvix_v1.01" "$demo/run2.log" &&
    grep -q "Duskmere client korvix_v1.02 started as 'korvix_v1.02'" "$demo/run3.log" &&
    [ "$tls_served" -gt 0 ]
