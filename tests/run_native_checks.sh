#!/usr/bin/env bash
# Native checks beyond the installed package: one build of the engine, the
# modules and the extension with AddressSanitizer and UndefinedBehaviorSanitizer,
# then the C++ tests (ctest) and the whole Python suite against that build;
# last, the Python suite again in a second environment with NumPy 1.26.
# Parts the machine cannot run (no sanitizer runtime, no GoogleTest) are
# skipped with one line on the standard error stream saying which.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MIRASK_NATIVE_BUILD_DIR:-$root/build/native-checks}
python=$(python -c 'import sys; print(sys.executable)')
cxx=${CXX:-g++}
mkdir -p "$build"

note() { echo "run_native_checks: $*" >&2; }

# The first dotted version number that `$1 --version` prints, or nothing.
tool_version() { "$1" --version 2>/dev/null | grep -oE '[0-9]+(\.[0-9]+)+' | head -n 1 || true; }
# Whether version $1 is at least $2.
at_least() { [ -n "$1" ] && printf '%s\n%s\n' "$2" "$1" | sort -V -C; }

# CMake >= 3.26 (the project's minimum) and Ninja. When the ones on PATH are
# missing or too old, the active Python environment's own are put first on
# PATH, installed from PyPI if it has none, as the wheel build's backend does
# for itself.
scripts=$("$python" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
wanted=()
use_scripts=no
for requirement in cmake:3.26 ninja:1.10; do
  tool=${requirement%%:*} minimum=${requirement#*:}
  at_least "$(tool_version "$tool")" "$minimum" && continue
  use_scripts=yes
  at_least "$(tool_version "$scripts/$tool")" "$minimum" || wanted+=("$tool>=$minimum")
done
if [ ${#wanted[@]} -gt 0 ]; then
  note "installing ${wanted[*]} into $("$python" -c 'import sys; print(sys.prefix)')"
  "$python" -m pip install -q "${wanted[@]}"
fi
if [ "$use_scripts" = yes ]; then
  export PATH="$scripts:$PATH"
  at_least "$(tool_version cmake)" 3.26 || { note "no CMake 3.26 or newer found after installing it"; exit 1; }
fi

# Sanitizer runtime: link and run a tiny instrumented program, and find the
# shared runtime that is preloaded into the uninstrumented interpreter below.
sanitize=ON
probe="$build/sanitizer-probe"
asan_runtime=$("$cxx" -print-file-name=libasan.so 2>/dev/null || true)
if ! printf 'int main() { return 0; }\n' | "$cxx" -x c++ -fsanitize=address,undefined -o "$probe" - 2>/dev/null ||
   ! "$probe" || [ ! -e "$asan_runtime" ]; then
  note "$cxx cannot build with -fsanitize=address,undefined (no sanitizer runtime); skipping the sanitizer build, the C++ tests run unsanitized and the Python suite is not rerun"
  sanitize=OFF
fi
rm -f "$probe"

cpp_tests=ON
if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
  if command -v apt-get >/dev/null && [ "$(id -u)" = 0 ] &&
     { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev; } >/dev/null 2>&1; then
    :
  else
    note "GoogleTest is not installed and cannot be (needs root and apt-get; Debian: libgtest-dev); skipping the C++ tests"
    cpp_tests=OFF
  fi
fi

if [ "$sanitize" = ON ] || [ "$cpp_tests" = ON ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
    -DMIRASK_SANITIZE=$sanitize -DMIRASK_BUILD_CPP_TESTS=$cpp_tests -DPython_EXECUTABLE="$python" >/dev/null
  cmake --build "$build" --parallel
fi

if [ "$cpp_tests" = ON ]; then
  ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
fi

if [ "$sanitize" = ON ]; then
  # The sanitized extension next to the package sources, found before any
  # installed copy. The interpreter itself is not instrumented, so the ASan
  # runtime is preloaded, together with libstdc++ so that ASan finds the C++
  # runtime's __cxa_throw to intercept; leak detection is off (Python never
  # frees everything at exit).
  stage="$build/stage"
  rm -rf "$stage" && mkdir -p "$stage/mirask"
  cp "$root"/python/mirask/*.py "$stage/mirask/"
  cp "$build"/_native*.so "$stage/mirask/"
  (
    cd "$root"
    LD_PRELOAD="$asan_runtime $("$cxx" -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}" \
      "$python" -m pytest -q tests
  )
fi

bash "$root/tests/run_numpy126_suite.sh"
