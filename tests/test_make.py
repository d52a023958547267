"""The Makefile's own behaviour: make test's verdict, and how make demo stops."""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
MAKE = shutil.which("make")

pytestmark = pytest.mark.skipif(MAKE is None, reason="make is not installed")


def plain_env(**extra):
    """The environment without the sanitizer's settings (they are for this interpreter, not
    for make and what it runs) and without the make that runs this suite."""
    drop = ("LD_PRELOAD", "PYTHONMALLOC", "KORVEL_SANITIZE", "MAKEFLAGS", "MAKELEVEL", "MFLAGS")
    return {k: v for k, v in os.environ.items() if k not in drop} | extra

# Stands in for every step of make test (make test 'step=fake-$(1)'): says it ran, writes
# a suite log as pytest would, and fails where FAIL names it.
FAKE_STEPS = r"""
fake-%:
	@echo "step $*"
	@case "$*" in check|sanitize) mkdir -p build; \
		if [ "$(FAIL)" = "$*" ]; then printf '%s\n' "$(FAILLOG)" > build/$*.log; \
		else printf 'collected\n3 passed in 0.10s\n' > build/$*.log; fi;; esac
	@[ "$(FAIL)" != "$*" ]
"""

STEPS = ["deps", "build", "sanitize-build", "lint", "check", "sanitize"]
FAILED_SUITE = "1 failed, 2 passed in 0.10s"
PASSED_SUITE = "3 passed in 0.10s"


@pytest.mark.parametrize(
    "fail, faillog, verdict",
    [
        (None, "", f"PASSED. lint clean; suite: {PASSED_SUITE}; under ASan+UBSan: {PASSED_SUITE}"),
        ("deps", "", "FAILED installing the Debian packages (above)"),
        ("build", "", "FAILED in the build (above)"),
        ("lint", "", f"FAILED in lint (above). suite: {PASSED_SUITE}; under ASan+UBSan: {PASSED_SUITE}"),
        ("check", FAILED_SUITE, f"FAILED in the suite: {FAILED_SUITE}"),
        # pytest died before its summary line (a crash in native code, the run's time bound)
        ("check", "Fatal Python error: Segmentation fault",
         "FAILED in the suite: it stopped before its summary (above)"),
        ("sanitize-build", "", "FAILED in the sanitizer build (above)"),
        ("sanitize", FAILED_SUITE, f"FAILED in the suite under ASan+UBSan: {FAILED_SUITE}"),
    ],
)
def test_verdict_names_the_failed_step(tmp_path, fail, faillog, verdict):
    shutil.copy(REPO / "Makefile", tmp_path / "Makefile")
    (tmp_path / "fake.mk").write_text(FAKE_STEPS)
    # A previous run's logs must never be reported as this run's.
    (tmp_path / "build").mkdir()
    for log in ("check", "sanitize"):
        (tmp_path / "build" / f"{log}.log").write_text("99 passed in 9.99s\n")
    env = plain_env(MAKEFILES=str(tmp_path / "fake.mk"))
    run = subprocess.run(
        [MAKE, "--no-print-directory", "test", "step=fake-$(1)", f"FAIL={fail or ''}",
         f"FAILLOG={faillog}"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60,
    )
    lines = run.stdout.splitlines()
    assert lines[-1] == f"make test: {verdict}", run.stdout + run.stderr
    assert (run.returncode == 0) == (fail is None)
    assert "99 passed" not in run.stdout
    ran = [line.removeprefix("step ") for line in lines if line.startswith("step ")]
    # Every step up to the failed one ran, in order; after it only where lint or a suite
    # failed (the two suites run side by side, the sanitizer's output shown after).
    expected = STEPS if fail in (None, "lint", "check", "sanitize") else STEPS[: STEPS.index(fail) + 1]
    assert ran == expected


def test_verdict_of_a_failed_suite_also_names_failed_lint(tmp_path):
    shutil.copy(REPO / "Makefile", tmp_path / "Makefile")
    (tmp_path / "fake.mk").write_text(
        FAKE_STEPS.replace('[ "$(FAIL)" != "$*" ]', '[ "$*" != lint ] && [ "$(FAIL)" != "$*" ]')
    )
    env = plain_env(MAKEFILES=str(tmp_path / "fake.mk"))
    run = subprocess.run(
        [MAKE, "--no-print-directory", "test", "step=fake-$(1)", "FAIL=check", f"FAILLOG={FAILED_SUITE}"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60,
    )
    assert run.stdout.splitlines()[-1] == (
        f"make test: FAILED in the suite: {FAILED_SUITE} (lint failed too)"
    ), run.stdout + run.stderr


def missing_packages(tmp_path, target, built=False):
    """The packages `make TARGET` asks for on a machine that has none, as a non-root user
    (dpkg-query finds nothing, id says 1000): the list it prints to install."""
    shutil.copy(REPO / "Makefile", tmp_path / "Makefile")
    fake = tmp_path / "bin"
    fake.mkdir(exist_ok=True)
    for name, script in (("dpkg-query", "exit 1"), ("id", "echo 1000")):
        (fake / name).write_text(f"#!/bin/sh\n{script}\n")
        (fake / name).chmod(0o755)
    if built:  # the build's packages are there: the stamp is newer than the Makefile
        stamp = tmp_path / ".deps-build-ok"
        stamp.touch()
        os.utime(stamp, (time.time() + 5, time.time() + 5))
    env = plain_env(PATH=f"{fake}:{os.environ['PATH']}")
    run = subprocess.run([MAKE, "--no-print-directory", target], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode != 0
    lines = [line for line in run.stdout.splitlines() if "apt-get install" in line]
    assert len(lines) == 1, run.stdout + run.stderr
    return set(lines[0].split("--no-install-recommends")[1].split())


def test_make_demo_installs_what_building_and_serving_need_and_no_more(tmp_path):
    packages = missing_packages(tmp_path, "demo")
    assert {"g++", "meson", "node-llhttp", "libbrotli-dev", "python3-venv"} <= packages
    tools = {"chromium", "wrk", "curl", "nodejs", "python3-pytest", "python3-mypy", "clang-format",
             "python3-httptools", "python3-h11"}
    assert not packages & tools
    # make test (its first step) and make bench add the test and benchmark tools.
    for target in ("deps", "bench"):
        assert tools <= missing_packages(tmp_path, target, built=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def port_free(port):
    with socket.socket() as s:
        # A connection of ours left in TIME_WAIT is not a server still listening.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


@pytest.mark.parametrize(
    "stop",
    [
        pytest.param(lambda make: os.killpg(make.pid, signal.SIGINT), id="ctrl-c-to-the-group"),
        pytest.param(lambda make: os.kill(make.pid, signal.SIGTERM), id="sigterm-to-make"),
    ],
)
def test_make_demo_stops(stop):
    if not (REPO / ".venv" / "bin" / "python").exists():
        pytest.skip("make demo runs the release build in .venv, which is not built")
    port = free_port()
    # The demo as the README starts it, but without checking the build (-o build): this
    # test is about the processes, and make check has just built it.
    env = plain_env()
    make = subprocess.Popen(
        [MAKE, "--no-print-directory", "-o", "build", "demo", f"PORT={port}"],
        cwd=REPO, env=env, start_new_session=True,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        assert wait_for(lambda: accepting(port), 30), "the demo never listened"
        stop(make)
        make.wait(timeout=20)
        assert wait_for(lambda: not group_alive(make.pid), 20), "a process of make demo is left"
        assert port_free(port)
    finally:
        if group_alive(make.pid):
            os.killpg(make.pid, signal.SIGKILL)
        make.wait(timeout=10)
