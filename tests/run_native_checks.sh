#!/usr/bin/env bash
# Native checks beyond the installed package: one build of the engine, the
# modules and the extension with AddressSanitizer and UndefinedBehaviorSanitizer,
# then the C++ tests (ctest) and the whole Python suite against that build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MIRASK_NATIVE_BUILD_DIR:-$root/build/native-checks}
python=$(python -c 'import sys; print(sys.executable)')

command -v cmake >/dev/null && command -v ninja >/dev/null || "$python" -m pip install cmake ninja

cpp_tests=ON
if [ ! -f /usr/include/gtest/gtest.h ]; then
  if command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
  else
    echo "GoogleTest headers are missing (Debian: libgtest-dev); skipping the C++ tests" >&2
    cpp_tests=OFF
  fi
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRASK_SANITIZE=ON \
  -DMIRASK_BUILD_CPP_TESTS=$cpp_tests -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" --parallel

if [ "$cpp_tests" = ON ]; then
  ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
fi

# The sanitized extension next to the package sources, found before any
# installed copy. The interpreter itself is not instrumented, so the ASan
# runtime is preloaded, together with libstdc++ so that ASan finds the C++
# runtime's __cxa_throw to intercept; leak detection is off (Python never
# frees everything at exit).
stage="$build/stage"
rm -rf "$stage" && mkdir -p "$stage/mirask"
cp "$root"/python/mirask/*.py "$stage/mirask/"
cp "$build"/_native*.so "$stage/mirask/"
cd "$root"
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
ASAN_OPTIONS=detect_leaks=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}" \
  "$python" -m pytest -q tests
