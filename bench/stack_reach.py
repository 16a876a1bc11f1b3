"""The thread stack that deep values and small calls need: the figures the README gives, measured.

    python bench/stack_reach.py              # every figure, with the interpreter that runs it
    python bench/stack_reach.py -k load      # only the figures whose names hold this text

Run it with the interpreter whose build is measured (build/venv-3.11/bin/python for the work
tree, or any environment that has kestrune installed). Nothing here is timed.

Each probe runs in a fresh child process, which makes one call with room first (the lookup
tables a validator builds at its first call are not the depth's to pay for) and then starts one
thread of the size probed. A fresh process matters: where a thread's frames begin depends a
little on what ran in the process before (threads started and ended, libraries loaded), and
near the edge a few hundred bytes decide.

A figure is one of two kinds. A reach is the deepest value a call takes on a thread of a given
size: on the one thread, the child finds by bisection the most records of a chain that the call
answers without `RecursionError` (a call that fits N levels fits fewer), up to the recursion
limit, where the chain stops being a member. A need is the least stack a call takes, in steps
of 4 KiB (the page size): the size on which it answers as with room, found by bisection over
sizes, with what it answered a step below. A relation question never raises on a small thread:
it answers "undecided" at the floor, so its need is the least size on which it answers "subset".

Beside those, the smallest threads: on which sizes from 32 KiB each call of a few plain kinds
raises `RecursionError`. The figures depend on the compiler and its inlining as much as on the
code: compare builds made with the same toolchain.
"""

import argparse
import subprocess
import sys

STEP = 4
LARGEST = 1024

# The schemas and values of the figures, made in every child. The scripts after it are formatted
# with their parameters; this one is taken as it stands.
PRELUDE = """
import re
import threading
from typing import Annotated

import kestrune
from kestrune import Validator, recursive, union

RECORDS = recursive(lambda T: {"value": int, "next?": T})
JSON = recursive(lambda j: union(None, bool, int, float, str, list[j], dict[str, j]))

def chain(records):
    value = {"value": records - 1}
    for i in range(records - 2, -1, -1):
        value = {"value": i, "next": value}
    return value

def nested_list(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value

INTS = Validator(list[int])

def document(levels):
    return "[" * levels + "1" + "]" * levels

deep = int
for _ in range(120):
    deep = list[deep]
DEEP_LIST = Validator(deep)

def on_thread(kib, call):
    outcome = []

    def body():
        try:
            outcome.append(call())
        except BaseException as error:
            outcome.append(error)

    threading.stack_size(kib * 1024)
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome[0]
"""

# Reach: the most records the call takes on a thread of `kib`, once a call with room has built
# the validator's lookup tables.
REACH = """
def fits(records):
    try:
        answer = CALL(chain(records))
    except (RecursionError, kestrune.ValidationError):
        return False
    # Past the recursion limit the chain is no member: the reach is the limit's there.
    return answer is True or answer is None

def reach():
    low, high = 0, 1
    while fits(high):
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        if fits(middle):
            low = middle
        else:
            high = middle
    return low

CALL = {call}
CALL(chain(2))
reached = on_thread({kib}, reach)
if isinstance(reached, BaseException):
    raise reached
print(reached)
"""

# One call on a thread of `kib`, after one with room: prints "fits" when it answered as with
# room, else what it answered (a relation question answers "undecided" at the floor).
ONCE = """
def outcome(call):
    try:
        return call()
    except BaseException as error:
        return error

def same(answer, with_room):
    if isinstance(with_room, BaseException):
        return type(answer) is type(with_room) and str(answer) == str(with_room)
    return answer == with_room

CALL = {call}
with_room = outcome(CALL)
answer = on_thread({kib}, CALL)
if not isinstance(answer, RecursionError) and same(answer, with_room):
    print("fits")
else:
    print(type(answer).__name__ if isinstance(answer, BaseException) else repr(answer)[:60])
"""

# The plain calls of the smallest threads: each a kind of work that keeps the floor.
SMALL_CALLS = {
    "is_valid": "lambda: INTS.is_valid([1, 2])",
    "validate": "lambda: INTS.validate([1, 2])",
    "validate of a non-member": "lambda: INTS.validate([1, 'x'])",
    "is_valid of a record": "lambda: RECORDS.is_valid(chain(2))",
    "load": "lambda: INTS.load('[1, 2]')",
    "is_valid_json": "lambda: INTS.is_valid_json('[1, 2]')",
    "validate_json": "lambda: INTS.validate_json('[1, 2]')",
    "pattern compile": "lambda: Validator(Annotated[str, re.compile('[a-z]+[0-9]*')])",
    "is_empty": "lambda: INTS.is_empty()",
    "relation_to": "lambda: INTS.relation_to(list[object])",
}
SMALL_SIZES = range(32, 53, STEP)

REACHES = [
    ("is_valid records on 48 KiB", 48, "RECORDS.is_valid"),
    ("is_valid records on 64 KiB", 64, "RECORDS.is_valid"),
    ("is_valid records on 128 KiB", 128, "RECORDS.is_valid"),
    ("validate records on 132 KiB", 132, "RECORDS.validate"),
]

NEEDS = [
    ("validate of 128 records", "lambda: RECORDS.validate(chain(128))"),
    ("is_valid of 128 records", "lambda: RECORDS.is_valid(chain(128))"),
    ("validate_json of a document 200 deep", "lambda: JSON.validate_json(document(200))"),
    ("load of a document 200 deep", "lambda: JSON.load(document(200))"),
    ("is_valid_json of a document 200 deep", "lambda: JSON.is_valid_json(document(200))"),
    ("relation_to of a list 120 deep in the JSON type", "lambda: DEEP_LIST.relation_to(JSON)"),
]


def run_child(script: str) -> str:
    done = subprocess.run([sys.executable, "-c", PRELUDE + script], capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        return "failed: " + done.stderr.strip().splitlines()[-1]
    return done.stdout.strip()


def once(call: str, kib: int) -> str:
    return run_child(ONCE.format(call=call, kib=kib))


def need(call: str) -> str:
    """The least size, in steps of STEP KiB, on which the call fits, and what it answered a step
    below: each size probed in a fresh child, by bisection (a call that fits a size fits every
    larger one)."""
    low, high = 32 - STEP, LARGEST  # low does not fit (or is below what a thread may have)
    if once(call, high) != "fits":
        return f"over {LARGEST} KiB"
    while high - low > STEP:
        middle = (low + high) // 2 // STEP * STEP
        if once(call, middle) == "fits":
            high = middle
        else:
            low = middle
    below = once(call, high - STEP) if high - STEP >= 32 else "(no smaller thread)"
    return f"{high} KiB; on {high - STEP} KiB: {below}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", default="", help="only the figures whose names hold this text")
    wanted = parser.parse_args().k
    for name, kib, call in REACHES:
        if wanted in name:
            print(f"{name}: {run_child(REACH.format(kib=kib, call=call))} records")
    for name, call in NEEDS:
        if wanted in name:
            print(f"{name} needs: {need(call)}")
    if wanted in "small threads":
        print("small threads (KiB: the calls that raised RecursionError):")
        for kib in SMALL_SIZES:
            raised = [name for name, call in SMALL_CALLS.items() if once(call, kib) == "RecursionError"]
            print(f"  {kib}: {', '.join(raised) if raised else '-'}")


if __name__ == "__main__":
    main()
