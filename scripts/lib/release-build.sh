# Sourced by the benchmarks: installs what is needed and builds the given targets in a
# release build folder ($build), configured here (benchmark programs included) unless
# BUILD_DIR named one already.
# Usage: release_build TARGET...
# shellcheck shell=bash
# shellcheck disable=SC2154 # root and build are the sourcing script's
release_build() {
    bash "$root/scripts/install-deps.sh"
    if [ -z "${BUILD_DIR:-}" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDUSKMERE_SANITIZE=OFF \
            -DDUSKMERE_TESTS=OFF -DDUSKMERE_BENCH=ON >/dev/null
    fi
    cmake --build "$build" -j "$(nproc)" --target "$@" >/dev/null
}
