#!/usr/bin/env bash
# A machine without wxWidgets: asking for the launcher stops on the missing toolkit, and
# DUSKMERE_GUI=OFF builds the client library, the launcher's toolkit-free logic and the
# operators' tools, none of which links the toolkit.
# Usage: headless_build_test.sh SOURCE_TREE   (runs inside scripts/sandbox.sh)
set -euo pipefail
source_tree="$(cd "$1" && pwd)"
scratch="$(mktemp -d /tmp/headless-build.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# wx-config is where the build looks for the toolkit; pointing it nowhere hides the toolkit.
configure() {
    local build="$1"
    shift
    local launchers=()
    if command -v ccache >/dev/null; then
        launchers=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS \
        timeout 120 cmake -S "$source_tree" -B "$build" "${launchers[@]}" \
        -DwxWidgets_CONFIG_EXECUTABLE=/nonexistent/wx-config "$@" >"$build.log" 2>&1
}

echo "== the launcher asked for, no toolkit"
if configure "$scratch/gui" -DDUSKMERE_GUI=ON; then
    fail "configured with DUSKMERE_GUI=ON although wxWidgets cannot be found"
fi
grep -q "Could NOT find wxWidgets" "$scratch/gui.log" ||
    { cat "$scratch/gui.log"; fail "the configuration stopped, but not on wxWidgets"; }

echo "== DUSKMERE_GUI=OFF, no toolkit"
configure "$scratch/off" -DDUSKMERE_GUI=OFF || { cat "$scratch/off.log"; fail "configure"; }
targets="$(cmake --build "$scratch/off" --target help)"
for target in duskmere-launcher launcher_core qorl_graphics test_support; do
    ! grep -qx "\.\.\. $target" <<<"$targets" || fail "$target is configured without the toolkit"
done
timeout 600 cmake --build "$scratch/off" -j2 \
    --target qorl launcher_logic duskmere-publish duskmere-http-get >"$scratch/build.log" 2>&1 ||
    { tail -60 "$scratch/build.log"; fail "build"; }

echo "== the tools"
for tool in duskmere-publish duskmere-http-get; do
    [ -x "$scratch/off/$tool" ] || fail "$tool not built"
    ! ldd "$scratch/off/$tool" | grep -Ei 'libwx|libgtk|libgdk' || fail "$tool links the toolkit"
done
"$scratch/off/duskmere-publish" --help | grep -q '^Usage: duskmere-publish' ||
    fail "duskmere-publish --help"
echo "ok"
