#!/usr/bin/env bash
# Every test of the project, from any folder, in the active Python
# environment: install the package with its test dependencies and run the
# Python suite; build the engine, the modules and the extension once more with
# AddressSanitizer and UndefinedBehaviorSanitizer and run the C++ tests
# (ctest) and the whole Python suite against that build; last, the Python
# suite again in a second environment with NumPy 1.26.
# The sanitizer build and the making of the NumPy 1.26 environment start
# first, in the background, so that they use the cores the install leaves
# idle (resolving, unpacking and byte-compiling run on one core); the Python
# suite starts once the build is done, so that no suite shares the machine.
# Parts the machine cannot run (no sanitizer runtime, no GoogleTest, no
# NumPy 1.26 for this Python) are skipped with one line on the standard error
# stream saying which. The last line names each stage and whether it passed,
# failed, was skipped or was not reached. With CI=true in the environment a
# skipped stage fails the run, so that CI never loses a stage silently.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MIRASK_NATIVE_BUILD_DIR:-$root/build/native-checks}
python=$(python -c 'import sys; print(sys.executable)')
cxx=${CXX:-g++}
mkdir -p "$build"

note() { echo "run_checks: $*" >&2; }

stages=("install" "Python suite" "sanitizer build" "C++ tests" "sanitized Python suite" "NumPy 1.26 suite")
declare -A outcome
for stage in "${stages[@]}"; do outcome[$stage]="not reached"; done
# The stage under way: it failed when the script ends without finishing it.
current=
begin() { current=$1; }
finish() { outcome[$current]=${2:-passed}; current=; }
skip() { outcome[$1]="skipped ($2)"; }

# Background jobs, each in a session of its own so that an early exit can
# end it together with its compilers or its pip.
native_build= native_build_log="$build/native-build.log"
numpy126_env= numpy126_log="$build/venv-numpy126-prepare.log"
stop_job() { if [ -n "$1" ]; then kill -- "-$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi; }

summarise() {
  local status=$? line= stage skipped=no
  stop_job "$native_build"
  stop_job "$numpy126_env"
  if [ -n "$current" ]; then outcome[$current]=failed; fi
  for stage in "${stages[@]}"; do
    line+="${line:+, }$stage ${outcome[$stage]}"
    case ${outcome[$stage]} in skipped*) skipped=yes ;; esac
  done
  if [ "$status" = 0 ] && [ "$skipped" = yes ] && [ "${CI:-}" = true ]; then
    note "CI=true: a skipped stage fails the run"
    status=1
  fi
  note "$line"
  exit "$status"
}
trap summarise EXIT

# The first dotted version number that `$1 --version` prints, or nothing.
tool_version() { "$1" --version 2>/dev/null | grep -oE '[0-9]+(\.[0-9]+)+' | head -n 1 || true; }
# Whether version $1 is at least $2.
at_least() { [ -n "$1" ] && printf '%s\n%s\n' "$2" "$1" | sort -V -C; }

# Sanitizer runtime: link and run a tiny instrumented program, and find the
# shared runtime that is preloaded into the uninstrumented interpreter below.
sanitize=ON
probe="$build/sanitizer-probe"
asan_runtime=$("$cxx" -print-file-name=libasan.so 2>/dev/null || true)
if ! printf 'int main() { return 0; }\n' | "$cxx" -x c++ -fsanitize=address,undefined -o "$probe" - 2>/dev/null ||
   ! "$probe" || [ ! -e "$asan_runtime" ]; then
  note "$cxx cannot build with -fsanitize=address,undefined (no sanitizer runtime); skipping the sanitizer build, the C++ tests run unsanitized and the Python suite is not rerun"
  sanitize=OFF
  skip "sanitizer build" "no sanitizer runtime"
  skip "sanitized Python suite" "no sanitizer runtime"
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
    skip "C++ tests" "no GoogleTest"
  fi
fi

# CMake >= 3.26 (the project's minimum) and Ninja for the build. When the
# ones on PATH are missing or too old, the active Python environment's own are
# put first on PATH, installed from PyPI if it has none, as the wheel build's
# backend does for itself. This runs before the install below, never beside
# it: two pips must not change one environment at once.
build_tools() {
  local scripts requirement tool minimum wanted=() use_scripts=no
  scripts=$("$python" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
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
    at_least "$(tool_version cmake)" 3.26 || { note "no CMake 3.26 or newer found after installing it"; return 1; }
  fi
}

# One build serves the stages that run: sanitized when the runtime is there,
# otherwise a plain build for the C++ tests. Its output goes to a log that is
# shown when it fails.
build_stage=
if [ "$sanitize" = ON ]; then build_stage="sanitizer build"; elif [ "$cpp_tests" = ON ]; then build_stage="C++ tests"; fi
if [ -n "$build_stage" ]; then
  # Tools that cannot be found or installed fail the build's stage.
  begin "$build_stage"
  build_tools
  current=
  setsid bash -c 'cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$3" \
      -DMIRASK_SANITIZE="$4" -DMIRASK_BUILD_CPP_TESTS="$5" -DMIRASK_CPP_TEST_UNITS="$(nproc)" \
      -DMIRASK_TEST_SEAMS=ON -DPython_EXECUTABLE="$6" && cmake --build "$2" --parallel "$(nproc)"' \
    native-build "$root" "$build" "$cxx" "$sanitize" "$cpp_tests" "$python" >"$native_build_log" 2>&1 &
  native_build=$!
fi
setsid bash "$root/tests/run_numpy126_suite.sh" --prepare >"$numpy126_log" 2>&1 &
numpy126_env=$!

cd "$root"
begin "install"
"$python" -m pip install '.[test]'
finish

if [ -n "$build_stage" ]; then
  begin "$build_stage"
  if ! wait "$native_build"; then
    native_build=
    note "the native build failed; its log ($native_build_log) ends:"
    tail -n 60 "$native_build_log" >&2
    exit 1
  fi
  native_build=
  if [ "$sanitize" = ON ]; then finish; else current=; fi
fi

begin "Python suite"
"$python" -m pytest -q -n auto tests
finish

if [ "$cpp_tests" = ON ]; then
  begin "C++ tests"
  ctest --test-dir "$build" --output-on-failure --no-tests=error --parallel "$(nproc)"
  if [ "$sanitize" = ON ]; then finish; else finish "C++ tests" "passed (unsanitized)"; fi
fi

if [ "$sanitize" = ON ]; then
  begin "sanitized Python suite"
  # The sanitized extension next to the package sources, found before any
  # installed copy. The interpreter itself is not instrumented, so the ASan
  # runtime is preloaded, together with libstdc++ so that ASan finds the C++
  # runtime's __cxa_throw to intercept; leak detection is off (Python never
  # frees everything at exit).
  stage="$build/stage"
  rm -rf "$stage" && mkdir -p "$stage/mirask"
  cp "$root"/python/mirask/*.py "$stage/mirask/"
  cp "$build"/_native*.so "$stage/mirask/"
  LD_PRELOAD="$asan_runtime $("$cxx" -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}" \
    "$python" -m pytest -q -n auto tests
  finish
fi

begin "NumPy 1.26 suite"
wait "$numpy126_env" || true
numpy126_env=
numpy126=0
bash "$root/tests/run_numpy126_suite.sh" || numpy126=$?
case $numpy126 in
  0) finish ;;
  # The suite's exit status for a skip; its own line says why.
  77) current=; skip "NumPy 1.26 suite" "no NumPy 1.26 for this Python" ;;
  *) exit "$numpy126" ;;
esac
