#!/usr/bin/env bash
# The Python suite in a second virtual environment with NumPy 1.26, the last
# 1.x release: the extension finds NumPy's C API at run time under the 1.x
# module names there, and array handling must not depend on NumPy 2 rules.
# It tests the package installed in the active environment (the test command
# installs it first), copied onto the path: the extension is one abi3 file
# that reads NumPy's C API at run time, so no second build is needed. The
# environment is kept in the build folder and reused; downloads come from
# pip's cache. Exits with status 77 when this Python has no NumPy 1.26, so
# that a caller can tell a skipped suite from a passed one. With --prepare it
# only makes the environment, so that a caller can have that done while it
# builds; the run then finds it ready.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MIRASK_NATIVE_BUILD_DIR:-$root/build/native-checks}
python=$(python -c 'import sys; print(sys.executable)')

if ! "$python" -c 'import sys; sys.exit(sys.version_info >= (3, 13))'; then
  echo "run_numpy126_suite: NumPy 1.26 has no release for Python 3.13 or newer; skipping the suite against NumPy 1.26" >&2
  exit 77
fi

venv="$build/venv-numpy126"
mkdir -p "$build"
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
test_requirements=$("$python" - "$root/pyproject.toml" <<'EOF'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)["project"]
print(" ".join(project["dependencies"] + project["optional-dependencies"]["test"]))
EOF
)
# Installed without compiling byte code: only the modules the suite imports
# are compiled (after the install, and by the suite for any others), which is
# a part of what compiling every installed file costs.
install() {
  # shellcheck disable=SC2086
  "$venv/bin/python" -m pip install -q --no-compile --upgrade 'numpy==1.26.*' $test_requirements
}
# --prepare leaves a note of what it installed, and the run that follows it
# takes that environment as it is instead of asking pip again (which reads
# the index for every package); a run without one installs for itself.
prepared="$venv/prepared-for-next-run"
if [ "${1:-}" = --prepare ]; then
  rm -f "$prepared"
  install
  # Byte code for the modules the suite imports, written while the caller
  # builds rather than at the suite's start, where each of its workers would
  # compile the same files at once.
  env -u PYTHONDONTWRITEBYTECODE "$venv/bin/python" -c 'import numpy, pytest, xdist, scipy.sparse, sklearn.datasets, sklearn.ensemble, sklearn.model_selection, shap' || true
  printf '%s\n' "$test_requirements" >"$prepared"
  exit 0
fi
if [ ! -f "$prepared" ] || [ "$(cat "$prepared")" != "$test_requirements" ]; then install; fi
rm -f "$prepared"
installed=$("$python" -c 'import os, mirask; print(os.path.dirname(mirask.__file__))')
stage="$build/stage-numpy126"
rm -rf "$stage" && mkdir -p "$stage"
cp -r "$installed" "$stage/mirask"
"$venv/bin/python" - <<'EOF'
import sys
import numpy
if not numpy.__version__.startswith("1.26."):
    sys.exit(f"run_numpy126_suite: expected NumPy 1.26, the environment has {numpy.__version__}")
EOF
cd "$root"
# Byte code is written even where interpreters are told not to write it
# (PYTHONDONTWRITEBYTECODE): otherwise every child interpreter of the suite
# would compile NumPy again on import.
PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}" env -u PYTHONDONTWRITEBYTECODE "$venv/bin/python" -m pytest -q -n auto tests
