"""Runs one call of a test module in a child process under an address-space cap and reports what
it took: a walk that keeps what it no longer needs fails there with a figure instead of taking
the machine down.

A test module names its calls in `CHILD_CALLS`: name -> a function of the child's argument giving
(the call, a check of its result or None: its repr is then the result).
"""

import importlib
import json
import subprocess
import sys
from pathlib import Path

import pytest

from kestrune import ValidationError, Validator

MB = 1 << 20


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise LookupError(field)


def listed(violations):
    return [[list(path), code, expected, value] for path, code, expected, value in violations]


def measure_in_child(module, name, argument, budget):
    """The child's side: prints one line of JSON with the outcome and the memory figures."""
    import resource

    call, check = importlib.import_module(module).CHILD_CALLS[name](argument)
    # The walk's thread-local state is allocated at its first use in a thread; past the cap that
    # allocation fails inside the C library, which aborts the child instead of raising.
    with pytest.raises(ValidationError):
        Validator(int).validate("x")
    base = _status("VmSize")
    if budget:
        resource.setrlimit(resource.RLIMIT_AS, (base + budget, resource.RLIM_INFINITY))
    outcome = {}
    try:
        result = call()
    except MemoryError:
        outcome["memory"] = True
    except ValidationError as error:
        outcome["errors"] = error.errors
    peak = _status("VmPeak")
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    if "errors" in outcome:
        outcome["errors"] = listed((e["path"], e["code"], e["expected"], e["value"]) for e in outcome["errors"])
    elif "memory" not in outcome:
        outcome["result"] = repr(result) if check is None else check(result)
    outcome["peak"] = (peak - base) / MB
    print(json.dumps(outcome))


TESTS = str(Path(__file__).resolve().parent)
CHILD = (
    "import sys; sys.path.insert(0, sys.argv[1]); import child_memory as c; "
    "c.measure_in_child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))"
)


def in_child(module, name, argument="", budget=None, seconds=60):
    """The outcome of the named call of `module` in a child whose address space may grow `budget`
    bytes past its baseline (None: no cap); the test fails, saying why, if the child does not end
    well."""
    where = f"{name} {argument}".strip()
    try:
        out = subprocess.run(
            [sys.executable, "-c", CHILD, TESTS, module, name, argument, str(budget or 0)],
            capture_output=True,
            text=True,
            timeout=seconds,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{where}: the child did not end within {seconds} s")
    if out.returncode != 0:
        # An allocation refused where nothing could raise MemoryError ends the child with a signal.
        pytest.fail(f"{where}: the child ended with status {out.returncode}:\n{out.stderr[-1500:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def assert_within(outcome, budget, what):
    assert not outcome.get("memory"), f"{what} ran out of {budget / MB:.0f} MB past its baseline"
