# Sourced by the benchmarks: installs what is needed and builds the given targets in a
# release build folder ($build), configured here unless BUILD_DIR named one already.
# Usage: release_build TARGET...
release_build() {
    bash "$root/scripts/install-deps.sh"
    if [ -z "${BUILD_DIR:-}" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDUSKMERE_SANITIZE=OFF \
            -DDUSKMERE_TESTS=OFF >/dev/null
    fi
    cmake --build "$build" -j "$(nproc)" --target "$@" >/dev/null
}
