"""Scripts run in a fresh interpreter that report their peak RSS, for memory bounds that
hold for a whole process. Compare against a baseline run of the same script."""

import ast
import os
import subprocess
import sys


def environment() -> dict:
    env = dict(os.environ)
    if env.get("KORVEL_SANITIZE"):
        # ASan keeps freed blocks in a quarantine (256 MiB by default) to catch later use:
        # peak RSS would show the quarantine, not what the code holds. Red zones cost
        # little next to the bounds measured.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "")
                               + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
    return env


def run(script: str, *args) -> dict:
    """Runs `script` with `args` in sys.argv; it prints a dict literal, which is returned."""
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True,
                          text=True, env=environment(), timeout=120)
    assert done.returncode == 0, done.stderr
    return ast.literal_eval(done.stdout)
