"""A first load of the parser module that runs out of memory part way leaves nothing
half set up: the next load in the same process either sets everything up (and the
module parses) or fails with an exception, never hands out a module with missing
names."""

import os
import subprocess
import sys

# Every third allocation in turn; the sanitized interpreter starts slowly, so a sparser sample.
STEP = 11 if os.environ.get("KORVEL_SANITIZE") else 3

CHILD = r"""
import sys, _testcapi
import plurimap, tessel, korvel.fieldnames, korvel.wirefaults, korvel.brooklet, korvel.ravelin, korvel.quillet
start = int(sys.argv[1])
_testcapi.set_nomemory(start, start + 1)  # one allocation fails
try:
    import korvel._ravelin
except BaseException:
    failed = True
else:
    failed = False
finally:
    _testcapi.remove_mem_hooks()
sys.modules.pop("korvel._ravelin", None)
try:
    from korvel import _ravelin
except ImportError:
    sys.exit(3)  # refused: sound
p = _ravelin.HttpRequestParser(None, None, 2**16)
messages, _, _ = p.feed_data(b"POST /a?b HTTP/1.1\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
record = messages[0][0]
assert (record.method, record.path, record.compression, record.chunked) == ("POST", "/a?b", "gzip", True)
try:
    p.feed_data(b"GET / HTTP/1.1\r\nHo st: x\r\n\r\n")
except Exception as exc:
    assert exc.messages == [], exc
sys.exit(0 if failed else 4)
"""

outcomes = {}
quiet = 0  # loads in a row that no longer ran out of memory
for start in range(0, 5000, STEP):
    done = subprocess.run([sys.executable, "-c", CHILD, str(start)], capture_output=True, text=True,
                          timeout=60)
    if done.returncode not in (0, 3, 4):
        raise AssertionError(f"start {start}: exit {done.returncode}\n{done.stderr[-3000:]}")
    outcomes[done.returncode] = outcomes.get(done.returncode, 0) + 1
    quiet = quiet + 1 if done.returncode == 4 else 0
    if quiet == 20:
        break  # past the load's last allocation
assert outcomes.get(0, 0) > 0, outcomes
