"""Runs a Python script in a child interpreter, for cases that could crash,
hang or take more memory than the test process should."""

import os
import subprocess
import sys


def run_python(source, timeout):
    """Runs `source` with the running interpreter and returns the finished
    process; fails the test when the child does not exit with status 0."""
    # Sanitizer runs report an allocation the system refuses as an error of
    # their own unless told to hand it back to the caller.
    env = dict(os.environ)
    if sanitized():
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "allocator_may_return_null=1"]))
    completed = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=timeout,
                               env=env)
    output = completed.stdout + completed.stderr
    assert completed.returncode == 0, f"child exited with {completed.returncode}:\n{output[-4000:]}"
    return completed


def sanitized():
    """Whether children run against the AddressSanitizer build, whose shadow
    memory counts as resident."""
    return "ASAN_OPTIONS" in os.environ or "asan" in os.environ.get("LD_PRELOAD", "")
