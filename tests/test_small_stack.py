"""Deep values on a small thread stack: refused as too deep, never a crash (each case in a subprocess)."""

import subprocess
import sys
import textwrap

import pytest

# Runs `body` on a thread of 128 KiB (the default thread stack of some C libraries) and prints
# the name of what it raised, or "ok".
SCRIPT = """
import threading
import kestrune
from kestrune import Validator, recursive

threading.stack_size(128 * 1024)
TREE = recursive(lambda N: kestrune.union(int, dict[str, N]))
NESTED_LISTS = recursive(lambda N: kestrune.union(int, list[N]))

def nested_dict(levels, leaf):
    value = leaf
    for _ in range(levels):
        value = {{"a": value}}
    return value

def run():
    try:
{body}
        print("ok")
    except BaseException as exc:
        print(type(exc).__name__)

thread = threading.Thread(target=run)
thread.start()
thread.join()
"""

CASES = [
    ("validate_bad_leaf", "TREE.validate(nested_dict(100, 'x'))", {"ValidationError", "RecursionError"}),
    ("validate_fail_fast", "TREE.validate(nested_dict(100, 'x'), fail_fast=True)", {"ValidationError", "RecursionError"}),
    # Shallow enough to fit even the larger frames of a sanitizer build.
    ("is_valid_member", "assert TREE.is_valid(nested_dict(12, 1))", {"ok"}),
    ("is_valid_deep", "TREE.is_valid(nested_dict(400, 1))", {"ok", "RecursionError"}),
    ("load_document", "NESTED_LISTS.load('[' * 150 + '1' + ']' * 150)", {"ok", "ValidationError", "RecursionError"}),
    ("is_valid_json_document", "NESTED_LISTS.is_valid_json('[' * 199 + '1' + ']' * 199)", {"ok", "RecursionError"}),
    ("validate_json_bad_leaf", "NESTED_LISTS.validate_json('[' * 150 + '\"x\"' + ']' * 150)", {"ValidationError", "RecursionError"}),
]


@pytest.mark.parametrize("body, outcomes", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_deep_values_on_a_small_thread_stack(body, outcomes):
    script = SCRIPT.format(body=textwrap.indent(body, " " * 8))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() in outcomes, (done.stdout, done.stderr[-2000:])
