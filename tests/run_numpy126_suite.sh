#!/usr/bin/env bash
# The Python suite in a second virtual environment with NumPy 1.26, the last
# 1.x release: the extension finds NumPy's C API at run time under the 1.x
# module names there, and array handling must not depend on NumPy 2 rules.
# The environment is kept in the build folder and reused, so a second run
# only rebuilds the package; downloads come from pip's cache.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MIRASK_NATIVE_BUILD_DIR:-$root/build/native-checks}
python=$(python -c 'import sys; print(sys.executable)')

if ! "$python" -c 'import sys; sys.exit(sys.version_info >= (3, 13))'; then
  echo "run_numpy126_suite: NumPy 1.26 has no release for Python 3.13 or newer; skipping the suite against NumPy 1.26" >&2
  exit 0
fi

venv="$build/venv-numpy126"
mkdir -p "$build"
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade 'numpy==1.26.*' "$root[test]"
"$venv/bin/python" - <<'EOF'
import sys
import numpy
if not numpy.__version__.startswith("1.26."):
    sys.exit(f"run_numpy126_suite: expected NumPy 1.26, the environment has {numpy.__version__}")
EOF
cd "$root"
"$venv/bin/python" -m pytest -q tests
