"""Deep values and deep schemas on a small thread stack: refused as too deep, never a crash, and how deep a value each entry point takes there (each case in a subprocess)."""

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


# How deep a value each entry point takes on a thread of a given size: the frames between two
# levels of a walk set it, and a frame that grows (an argument passed on the stack, a message
# built in a hot function, a call kept in the frame of `check_node`) costs levels on every small
# thread. Each row must answer on the small thread as with room: `is_valid` of a chain of
# records, `validate` of one, and documents nested past the recursion limit, which the JSON
# entry points refuse with a report. The sizes lie a little below the figures the README gives
# (bench/stack_reach.py measures those), on x86-64 Linux; a sanitizer build's frames are several
# times larger, and another platform's differ, so there only a crash or a wrong answer fails.
REACH_SCRIPT = """
import platform
import sys
import threading
import kestrune
from kestrune import ValidationError, recursive, union

RECORDS = recursive(lambda T: {{"value": int, "next?": T}})
JSON = recursive(lambda j: union(None, bool, int, float, str, list[j], dict[str, j]))

def chain(records):
    value = {{"value": records - 1}}
    for i in range(records - 2, -1, -1):
        value = {{"value": i, "next": value}}
    return value

def document(levels):
    return "[" * levels + "1" + "]" * levels

def run():
    try:
        print(repr({call}))
    except ValidationError as error:
        print("ValidationError", [e["code"] for e in error.errors])
    except BaseException as error:
        print(type(error).__name__)

with open("/proc/self/maps") as maps:
    sanitized = "libasan" in maps.read()
print("measured" if sys.platform == "linux" and platform.machine() == "x86_64" and not sanitized else "elsewhere")
# Once with room first: the lookup tables a validator builds at its first call are not the
# depth's to pay for.
try:
    {call}
except ValidationError:
    pass
threading.stack_size({kib} * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""

RECURSION_LIMIT_REPORT = "ValidationError ['recursion_limit']"
REACH_CASES = [
    ("is_valid_36_records_on_64_KiB", 64, "RECORDS.is_valid(chain(36))", "True"),
    ("is_valid_125_records_on_128_KiB", 128, "RECORDS.is_valid(chain(125))", "True"),
    ("validate_128_records_on_132_KiB", 132, "RECORDS.validate(chain(128))", "None"),
    ("validate_json_200_levels_on_136_KiB", 136, "JSON.validate_json(document(200))", RECURSION_LIMIT_REPORT),
    ("load_200_levels_on_164_KiB", 164, "JSON.load(document(200))", RECURSION_LIMIT_REPORT),
]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")
@pytest.mark.parametrize("kib, call, answer", [c[1:] for c in REACH_CASES], ids=[c[0] for c in REACH_CASES])
def test_deep_values_reach_as_far_on_small_threads(kib, call, answer):
    script = REACH_SCRIPT.format(kib=kib, call=call)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    where, outcome = done.stdout.strip().split("\n")
    allowed = {answer} if where == "measured" else {answer, "RecursionError"}
    assert outcome in allowed, (where, outcome)

# Deep schemas and the operations a schema's depth drives, each run twice: on the main thread,
# where there is room, and on a thread of the given size. Each line printed is the operation's
# name and a verdict: "same" when both runs gave the same result (validators compared with ==),
# the name of what the small thread raised, "undecided" or "gave-up" when a relation answered
# there with less than with room, and "WRONG ..." for anything else. The queries that meet the
# floor are also timed, each the best of three runs on either side, and a line "cost NAME RATIO"
# gives the small thread's time over the time with room.
DEEP_SCRIPT = """
import re
import sys
import threading
import time
import warnings
from typing import Annotated

from kestrune import Validator, complement, intersection, recursive, union

warnings.simplefilter("ignore", DeprecationWarning)

def chain(levels, wrap):
    v = Validator(int)
    for _ in range(levels):
        v = Validator(wrap(v))
    return v

def lists(levels, leaf):
    for _ in range(levels):
        leaf = list[leaf]
    return leaf

LISTS = chain(100, lambda v: list[v])
RECORDS = chain(100, lambda v: {{"a": v, "b?": int}})
TUPLES = chain(100, lambda v: tuple[v, int])
MIXED = Validator(int)
for _ in range(33):
    MIXED = union(str, complement(intersection(MIXED, list[int])), None)

# Type aliases naming each other, 60 deep: the `type` statement where Python has it.
if sys.version_info >= (3, 12):
    namespace = {{}}
    exec("type A0 = int\\n" + "".join(f"type A{{i}} = list[A{{i - 1}}]\\n" for i in range(1, 61)), namespace)
    ALIASES = namespace["A60"]
else:
    from typing_extensions import TypeAliasType
    ALIASES = TypeAliasType("A0", int)
    for i in range(1, 61):
        ALIASES = TypeAliasType(f"A{{i}}", list[ALIASES])

# A list nested 120 deep and a recursive JSON type: on a small thread the query meets the floor
# deep in the list and ends there, undecided, instead of trying the other rules of each level
# above (which used to cost its whole budget, a hundred times the time it takes with room).
DEEP_LIST = Validator(lists(120, int))
JSON = recursive(lambda j: union(None, bool, int, float, str, list[j], dict[str, j]))
TIMED = ("relation_in_json", "is_subtype_of_json", "is_equivalent_json")

def relation_reproducer():
    base = chain(127, lambda v: list[v])
    return Validator(int).relation_to(lists(126, base))

def embed_reproducer():
    return Validator(lists(126, chain(127, lambda v: list[v])))

OPS = {{
    "relation_reproducer": relation_reproducer,
    "embed_reproducer": embed_reproducer,
    "nested_validators": lambda: chain(120, lambda v: list[v]),
    "repr": lambda: repr(LISTS),
    "repr_mixed": lambda: repr(MIXED),
    "hash": lambda: hash(RECORDS),
    "equality": lambda: RECORDS == Validator(RECORDS),
    "open": lambda: LISTS.open(),
    "close": lambda: RECORDS.close(),
    "simplify": lambda: MIXED.simplify(),
    "is_empty": lambda: TUPLES.is_empty(),
    "is_empty_mixed": lambda: MIXED.is_empty(),
    "relation_to": lambda: TUPLES.relation_to(int),
    "relation_of_int": lambda: Validator(int).relation_to(MIXED),
    "is_subtype_of": lambda: LISTS.is_subtype_of(LISTS),
    "is_equivalent": lambda: RECORDS.is_equivalent(RECORDS),
    "relation_in_json": lambda: DEEP_LIST.relation_to(JSON),
    "relation_of_json": lambda: JSON.relation_to(DEEP_LIST),
    "is_subtype_of_json": lambda: DEEP_LIST.is_subtype_of(JSON),
    "is_equivalent_json": lambda: DEEP_LIST.is_equivalent(JSON),
    "union": lambda: union(LISTS, RECORDS),
    "intersection": lambda: intersection(TUPLES, RECORDS),
    "complement": lambda: complement(MIXED),
    "or": lambda: LISTS | None,
    "ror": lambda: None | RECORDS,
    "embed": lambda: Validator(list[TUPLES]),
    "nested_groups": lambda: Validator(Annotated[str, re.compile("(" * 100 + "a" + ")" * 100)]),
    "nested_aliases": lambda: Validator(ALIASES),
}}

def outcome(f):
    try:
        return f()
    except BaseException as exc:
        return exc

def verdict(room, small):
    if isinstance(small, BaseException):
        if isinstance(room, BaseException) and type(room) is type(small):
            return "same"
        return type(small).__name__
    if isinstance(room, BaseException):
        return "WRONG " + type(room).__name__ + " " + repr(small)
    if room == small:
        return "same"
    if room in ("subset", "not_subset") and small == "undecided":
        return "undecided"
    if room is True and small is False:
        return "gave-up"
    return "WRONG " + repr(room) + " " + repr(small)

def timed(f, times):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        result = outcome(f)
        best = min(best, time.perf_counter() - start)
    times.append(best)
    return result

room_times, small_times = [], []
with_room = {{name: timed(f, room_times) if name in TIMED else outcome(f) for name, f in OPS.items()}}
small = {{}}

def run():
    for name, f in OPS.items():
        small[name] = timed(f, small_times) if name in TIMED else outcome(f)

threading.stack_size({kib} * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
for name in OPS:
    print(name, verdict(with_room[name], small.get(name, "missing")))
for name, room_time, small_time in zip(TIMED, room_times, small_times):
    print("cost", name, small_time / room_time)
"""

# What a small thread may answer instead of the result with room: a construction, a rewrite,
# `repr`, hashing and equality may raise RecursionError; a relation query never does once its
# operand is compiled (it answers undecided instead), and an emptiness test, which compiles
# nothing, answers exactly as with room: these schemas all have values. The queries of the deep
# list within the JSON type meet the floor on every thread here that lets a query begin: there
# they end undecided (so `is_subtype_of` gives up, and `is_equivalent` answers False as it does
# with room), or the thread is too small for any call and they raise before they begin.
BUILD = {"same", "RecursionError"}
QUERY = {"same", "undecided", "RecursionError"}
BOOLEAN_QUERY = {"same", "gave-up", "RecursionError"}
FLOOR_QUERY = {"undecided", "RecursionError"}
FLOOR_BOOLEAN_QUERY = {"gave-up", "RecursionError"}
FLOOR_FALSE_QUERY = {"same", "RecursionError"}
DEEP_OUTCOMES = {
    "relation_reproducer": QUERY,
    "embed_reproducer": BUILD,
    "nested_validators": BUILD,
    "repr": BUILD,
    "repr_mixed": BUILD,
    "hash": BUILD,
    "equality": BUILD,
    "open": BUILD,
    "close": BUILD,
    "simplify": BUILD,
    "is_empty": {"same"},
    "is_empty_mixed": {"same"},
    "relation_to": QUERY,
    "relation_of_int": QUERY,
    "is_subtype_of": BOOLEAN_QUERY,
    "is_equivalent": BOOLEAN_QUERY,
    "relation_in_json": FLOOR_QUERY,
    "relation_of_json": QUERY,
    "is_subtype_of_json": FLOOR_BOOLEAN_QUERY,
    "is_equivalent_json": FLOOR_FALSE_QUERY,
    "union": BUILD,
    "intersection": BUILD,
    "complement": BUILD,
    "or": BUILD,
    "ror": BUILD,
    "embed": BUILD,
    "nested_groups": BUILD,
    "nested_aliases": BUILD,
}


# A query that ends at the floor takes about as long as with room (less, where the floor comes
# early); one that spends its whole budget of steps there took 50 to 100 times as long.
FLOOR_COST = 10


@pytest.mark.parametrize("kib", [128, 48, 32], ids=lambda k: f"{k}_KiB")
def test_deep_schemas_on_a_small_thread_stack(kib):
    script = DEEP_SCRIPT.format(kib=kib)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    verdicts = dict(line.split(" ", 1) for line in lines if not line.startswith("cost "))
    costs = {name: float(ratio) for _, name, ratio in (line.split(" ") for line in lines if line.startswith("cost "))}
    assert verdicts.keys() == DEEP_OUTCOMES.keys(), (done.stdout, done.stderr[-2000:])
    wrong = {name: v for name, v in verdicts.items() if v not in DEEP_OUTCOMES[name]}
    assert not wrong, wrong
    assert costs.keys() == {"relation_in_json", "is_subtype_of_json", "is_equivalent_json"}, done.stdout
    slow = {name: ratio for name, ratio in costs.items() if ratio >= FLOOR_COST}
    assert not slow, slow
