"""Values and schemas chosen to make a check cost far more than their size: time that grows with
the size as the work should, and memory within a cap, each with the answer and report it owes.

The growth tests compare two sizes in one run (twice the size may cost about three times the
time); the memory tests run the call in a child process under an address-space cap, so a walk
that keeps what it no longer needs fails there with a figure instead of taking the machine down.
A walk that does not end is cut short by an alarm (walks look at pending signals), so every test
ends in seconds, whichever way it goes.
"""

import datetime
import json
import signal
from pathlib import Path
from typing import Annotated, Literal, NotRequired, Optional, TypedDict, Union

import annotated_types as at
import pytest

import cyclic_growth
import reference_walk as ref
from growth import cost_ratio
from kestrune import ValidationError, Validator, complement, intersection, nothing, recursive, union
import child_memory
from child_memory import MB, assert_within, listed
from membership_helpers import Hung, chains_of_lists, no_hang, refused, signal_after
from plain_texts import chain, list_holding_itself, plain_text

LOOP = "a finite (non-cyclic) value"


def report(call, *args, **kwargs):
    """None when the call passes, else every violation as (path, code, expected, value)."""
    try:
        call(*args, **kwargs)
    except ValidationError as error:
        return [(e["path"], e["code"], e["expected"], e["value"]) for e in error.errors]
    return None


def text_of(value):
    """The value text the walk writes for `value`."""
    with pytest.raises(ValidationError) as info:
        Validator(nothing).validate(value)
    return info.value.errors[0]["value"]


def bounded_ratio(what, slow, fast, seconds=30, repeat=3, under=None):
    """cost_ratio under an alarm: a walk still running after `seconds` fails the test, named."""
    try:
        with no_hang(seconds):
            return cost_ratio(slow, fast, repeat, under=under)
    except Hung:
        pytest.fail(f"{what}: the calls did not end within {seconds} s")


def ring_of_lists(length):
    """`length` lists, each holding the next and the last the first."""
    lists = [[] for _ in range(length)]
    for i, item in enumerate(lists):
        item.append(lists[(i + 1) % length])
    return lists


# The intersection of two list members: both descend into every item.
TWO_LISTS = recursive(lambda r: int | intersection(list[r], list[Optional[r]]))
REFERENCE_TWO_LISTS = ref.recursive(
    lambda X: ref.union(ref.INT, ref.intersection(ref.list_of(ref.optional(X)), ref.list_of(X)))
)
# A complement inside the recursion: whether a list is admitted depends on the lists open on the
# path to it.
NEGATED = recursive(lambda r: union(list[complement(r)], list[r]))


# ---------------------------------------------------------------------------------------------
# Non-members of a union of records that all hold one shared list: the list is one value, looked
# at once, not once per record.

Cat = TypedDict("Cat", {"name": str, "lives": int})
Dog = TypedDict("Dog", {"name": str, "good": bool})
TOYS = NotRequired[
    Annotated[list, at.Predicate(lambda items: PREDICATE_CALLS.append(id(items)) or True)]
]
CheckedCat = TypedDict("CheckedCat", {"name": str, "lives": int, "toys": TOYS})
CheckedDog = TypedDict("CheckedDog", {"name": str, "good": bool, "toys": TOYS})
PREDICATE_CALLS = []


def holding_itself(n):
    shared = list(range(n - 1))
    shared.append(shared)
    return shared


# name: (the validator, the shared list of n items). The list holds what keeps a walk off its
# plain path: an object it cannot read as data, itself, or records looked at by nothing but the
# predicate of the field holding the list.
SHARED_LISTS = {
    "datetime": (
        Validator(list[Union[Cat, Dog]]),
        lambda n: list(range(n - 1)) + [datetime.datetime(2024, 1, 1)],
    ),
    "itself": (Validator(list[Union[Cat, Dog]]), holding_itself),
    "records_under_a_predicate": (
        Validator(list[Union[CheckedCat, CheckedDog]]),
        lambda n: [{"name": f"toy {i}", "lives": i} for i in range(n)],
    ),
}


def pets_sharing(n, make_shared):
    shared = make_shared(n)
    return [{"name": f"pet {i}", "lives": "nine", "toys": shared} for i in range(n)]


def pets_report(n):
    # Both records refuse each pet inside it, at the same depth (the dog misses "good", the cat
    # has a text for "lives"); the tie goes to the member kestrune keeps first, the dog.
    return [((i, "good"), "missing_key", 'required key "good"', "missing") for i in range(n)]


@pytest.mark.parametrize("holding", SHARED_LISTS)
def test_non_members_sharing_one_list_cost_time_linear_in_their_number(holding):
    v, make_shared = SHARED_LISTS[holding]
    assert repr(v).index("'good'") < repr(v).index("'lives'")
    small, large = pets_sharing(4000, make_shared), pets_sharing(8000, make_shared)
    PREDICATE_CALLS.clear()
    with no_hang(30):
        assert report(v.validate, small) == pets_report(4000)
        calls_small = len(PREDICATE_CALLS)
        PREDICATE_CALLS.clear()
        assert report(v.validate, large) == pets_report(8000)
    # Both members of a record's union reach the shared list: it is asked about once per record,
    # not once per member.
    assert calls_small <= 4000 and len(PREDICATE_CALLS) <= 8000
    ratio = bounded_ratio(
        f"8000 pets sharing a list of {holding}",
        lambda: refused(v.validate)(large),
        lambda: refused(v.validate)(small),
        under=3,
    )
    assert ratio < 3, f"twice the records cost {ratio:.1f} times the time"


# ---------------------------------------------------------------------------------------------
# Non-members of a wide literal union: a violation names the first 64 alternatives whatever the
# width, and finding that a value is none of them is one lookup.

# kind: (the literals of a width, 1000 values outside them).
LITERALS = {
    "strings": (
        lambda width: [f"word {i}" for i in range(width)],
        lambda width: [f"other {i}" for i in range(1000)],
    ),
    "ints": (lambda width: list(range(width)), lambda width: [width + i for i in range(1000)]),
}


@pytest.mark.parametrize("kind", LITERALS)
def test_a_value_outside_a_wide_literal_union_costs_the_same_at_twice_the_width(kind):
    make_literals, make_outside = LITERALS[kind]
    calls = {}
    for width in (2000, 4000):
        literals = make_literals(width)
        outside = make_outside(width)
        v = Validator(list[Literal[tuple(literals)]])
        document = json.dumps(outside)
        expected = "one of: " + ", ".join(f"the literal {x!r}" for x in literals[:64]) + ", ..."
        with no_hang(30):
            assert report(v.validate_json, document) == [
                ((i,), "union_error", expected, repr(x)) for i, x in enumerate(outside)
            ]
        calls[width] = lambda v=v, document=document: refused(v.validate_json)(document)
    ratio = bounded_ratio(f"{kind} outside 4000 literals", calls[4000], calls[2000], repeat=5, under=1.5)
    assert ratio < 1.5, f"twice the literals cost {ratio:.1f} times the time per violation"


# ---------------------------------------------------------------------------------------------
# int keys that differ only in their high bits, every value refused: the sets a report keeps of
# int keys must spread them.


def test_dict_keys_spaced_by_a_power_of_two_cost_time_linear_in_their_number():
    v = Validator(dict[int, str])
    small = {i << 40: i for i in range(20_000)}
    large = {i << 40: i for i in range(40_000)}
    with no_hang(30):
        found = report(v.validate, large)
    assert found == [((key,), "string_type", "str", repr(value)) for key, value in large.items()]
    ratio = bounded_ratio(
        "40000 keys i << 40", lambda: refused(v.validate)(large), lambda: refused(v.validate)(small), under=3
    )
    assert ratio < 3, f"twice the keys cost {ratio:.1f} times the time"


# ---------------------------------------------------------------------------------------------
# A predicate on every record of a chain, read from JSON: each record is built as a Python object
# once for the predicate, not once per record above it.

TREE_PREDICATE_CALLS = []
CHECKED_TREE = recursive(
    lambda t: intersection(
        {"name": str, "children": list[t], "data?": list[int]},
        Annotated[dict, at.Predicate(lambda d: TREE_PREDICATE_CALLS.append(d["name"]) or True)],
    )
)


def data_chain(length, per_record=1000):
    node = {"name": "leaf", "children": []}
    for i in range(length - 1):
        node = {"name": f"node {i}", "children": [node], "data": list(range(i, i + per_record))}
    return json.dumps(node)


TREE_ENTRIES = {
    "is_valid_json": (lambda d: CHECKED_TREE.is_valid_json(d), True),
    "validate_json": (lambda d: CHECKED_TREE.validate_json(d), None),
}


@pytest.mark.parametrize("entry", TREE_ENTRIES)
def test_a_chain_of_records_with_a_predicate_costs_time_linear_in_its_length(entry):
    call, answer = TREE_ENTRIES[entry]
    short, long = data_chain(30), data_chain(60)
    with no_hang(30):
        for document, length in ((short, 30), (long, 60)):
            TREE_PREDICATE_CALLS.clear()
            assert call(document) == answer
            # Every record passes the predicate once.
            names = ["leaf"] + [f"node {i}" for i in range(length - 1)]
            assert sorted(TREE_PREDICATE_CALLS) == sorted(names)
    ratio = bounded_ratio(f"chain of 60 records, {entry}", lambda: call(long), lambda: call(short), under=3)
    assert ratio < 3, f"twice the records and data cost {ratio:.1f} times the time"


# ---------------------------------------------------------------------------------------------
# Rings of lists under the intersection of two list members. By the loop test, the walk meets the
# first list again, under the same definition, as the item of the last: that one violation, at
# the path down the whole ring, is the report. Nothing else in the ring is refused.


def ring_report(length, prefix=()):
    return [(prefix + (0,) * length, "recursion_loop", LOOP, text_of(ring_of_lists(length)[0]))]


def test_rings_of_lists_cost_time_linear_in_their_length():
    rings = {n: [ring_of_lists(n)[0] for _ in range(40)] for n in (6, 12)}
    with no_hang(30):
        for n, value in rings.items():
            every_ring = [v for j in range(40) for v in ring_report(n, (j,))]
            assert report(TWO_LISTS.validate, value) == every_ring
            assert report(TWO_LISTS.validate, value, fail_fast=True) == ring_report(n, (0,))
    ratio = bounded_ratio(
        "40 rings of 12 lists",
        lambda: refused(TWO_LISTS.validate)(rings[12]),
        lambda: refused(TWO_LISTS.validate)(rings[6]),
        under=3,
    )
    assert ratio < 3, f"rings twice as long cost {ratio:.1f} times the time"


# ---------------------------------------------------------------------------------------------
# A ring's report against a plain one. Each of many two-list rings holds one violation, its loop,
# and is walked by both members of the intersection around the list, through the memo: its
# report costs some twenty times what reporting a refused item of `list[int]` costs, not the
# hundred it cost while the ring's text was written again for each member, and by reprlib's
# Python code. With fail_fast only the first ring's violation is reported, and no other ring's
# text is written.

REPORTED_RINGS = 20_000
INTS = Validator(list[int])

# name: (the ring call, the most it may cost per ring in refused items of list[int]).
RING_REPORTS = {
    "validate": (refused(TWO_LISTS.validate), 40),
    "validate_fail_fast": (refused(lambda value: TWO_LISTS.validate(value, fail_fast=True)), 20),
}


@pytest.mark.parametrize("name", RING_REPORTS)
def test_a_ring_report_costs_a_bounded_multiple_of_a_refused_items(name):
    call, bound = RING_REPORTS[name]
    rings = [ring_of_lists(2)[0] for _ in range(REPORTED_RINGS)]
    items = ["a"] * REPORTED_RINGS
    with no_hang(60):
        assert report(TWO_LISTS.validate, rings[:3]) == [v for j in range(3) for v in ring_report(2, (j,))]
        assert report(TWO_LISTS.validate, rings, fail_fast=True) == ring_report(2, (0,))
        assert len(report(INTS.validate, items)) == REPORTED_RINGS
    ratio = bounded_ratio(
        f"{name} of {REPORTED_RINGS} two-list rings",
        lambda: call(rings),
        lambda: refused(INTS.validate)(items),
        under=bound,
    )
    assert ratio < bound, f"a ring's report costs {ratio:.1f} times a refused item's"


# ---------------------------------------------------------------------------------------------
# A ring met after many others. Each of 270,000 two-list rings is entered along a path of its
# own, more paths than one walk numbers; past that bound the paths are numbered afresh, so a ring
# met after them is decided once per list as it is alone, not once per way into it (2^40 ways
# into a ring of 40 lists under a union that retries it).

MANY_RINGS = 270_000


@pytest.fixture(scope="module")
def two_rings():
    return [ring_of_lists(2)[0] for _ in range(MANY_RINGS)]


# name: (the call on [the two-rings, a ring], its outcome). The fail-fast report is the loop of
# the first two-ring.
AFTER_RINGS = {
    "negated.is_valid": (NEGATED.is_valid, True),
    "two_lists.validate_fail_fast": (
        lambda value: report(TWO_LISTS.validate, value, fail_fast=True),
        ring_report(2, (0, 0)),
    ),
}


# The fail-fast report of the two lists writes the loop of the first two-ring after walking all of
# them, which takes seconds a call: its row runs once, in a child under a time limit (below).
@pytest.mark.parametrize("name", ["negated.is_valid"])
def test_a_ring_after_many_rings_costs_about_what_a_ring_half_as_long_costs(two_rings, name):
    call, outcome = AFTER_RINGS[name]
    values = {n: [two_rings, ring_of_lists(n)[0]] for n in (20, 40)}
    with no_hang(60):
        for value in values.values():
            assert call(value) == outcome
    ratio = bounded_ratio(
        f"{name} of a ring of 40 lists after {MANY_RINGS} rings",
        lambda: call(values[40]),
        lambda: call(values[20]),
        under=2,
    )
    assert ratio < 2, f"a ring twice as long, after the rings, costs {ratio:.1f} times the time"


@pytest.mark.parametrize("name", AFTER_RINGS)
def test_a_ring_after_many_rings_is_decided_within_400_mb(name):
    outcome = in_child("after_rings", f"{name}:{MANY_RINGS}:40", 400 * MB)
    assert_within(outcome, 400 * MB, f"{name} of a ring of 40 lists after {MANY_RINGS} rings")
    assert outcome["result"] == repr(AFTER_RINGS[name][1])


# ---------------------------------------------------------------------------------------------
# Lists in levels of two, each holding both lists of the next level, the last level holding the
# first: under NEGATED a list at level k is reached along 2^k paths of open lists and decided
# once per path, so each level doubles the time. Past the bound on numbered paths that holds on:
# the paths are numbered afresh, and the memory stays put.


def ladder_of_lists(levels):
    rungs = [[[], []] for _ in range(levels)]
    for level, pair in enumerate(rungs):
        for item in pair:
            item.extend(rungs[(level + 1) % levels])
    return rungs[0][0]


@pytest.mark.parametrize("method, answer", [("is_valid", True), ("validate", None)])
def test_a_ladder_one_level_deeper_costs_about_twice_the_time(method, answer):
    call = getattr(NEGATED, method)
    deeper, shallower = ladder_of_lists(16), ladder_of_lists(15)
    with no_hang(60):
        assert call(deeper) is answer
        assert call(shallower) is answer
    ratio = bounded_ratio(
        f"{method} of a ladder of 16 levels", lambda: call(deeper), lambda: call(shallower), under=4
    )
    assert ratio < 4, f"one level more costs {ratio:.1f} times the time"


@pytest.mark.parametrize("method, answer", [("is_valid", "True"), ("validate", "None")])
def test_a_ladder_of_16_levels_is_decided_within_256_mb(method, answer):
    outcome = in_child("ladder", f"{method}:16", 256 * MB)
    assert_within(outcome, 256 * MB, f"{method} of a ladder of 16 levels")
    assert outcome["result"] == answer


# ---------------------------------------------------------------------------------------------
# Lists held many times: written out to the formatter's nesting limit, a list holding itself four
# times, or thirteen lists each holding the next four times, is a tree of 4^12 pieces, and plain
# reprlib takes seconds over it. The value text is its first 80 characters, written as fast as a
# short text; a valid value pays too where a refused member of a union writes the text first.

HELD_MANY_TIMES = {
    "itself": list_holding_itself,
    "thirteen lists": lambda times: chain(13, times),
}
# A list that refuses a list's items and a list with a predicate, tried in this order.
ADMITTING = Validator(Union[list[int], Annotated[list, at.Predicate(bool)]])
# The calls that write the value's text: the refused value's report is swallowed.
TEXT_ENTRIES = {"refused": refused(Validator(int).validate), "admitted": ADMITTING.validate}


@pytest.mark.parametrize("shape", HELD_MANY_TIMES)
def test_texts_of_lists_held_four_times_are_written_at_once(shape):
    value = HELD_MANY_TIMES[shape](4)
    # Only the first item of each of the top seven lists shows within 80 characters: below them
    # a list writes 4^5 pieces. A twin holding just those items reads the same to plain reprlib,
    # which writes it at once. An alarm cutting the formatter short would leave the builtin
    # repr's text, which is not this one.
    twin = chain(7, 1, last=chain(6, 4))
    with no_hang(5):
        assert text_of(value) == plain_text(twin)
        assert ADMITTING.validate(value) is None


@pytest.mark.parametrize("entry", TEXT_ENTRIES)
@pytest.mark.parametrize("shape", HELD_MANY_TIMES)
def test_texts_of_lists_held_twice_as_often_cost_about_the_same_time(shape, entry):
    make = HELD_MANY_TIMES[shape]
    small, large = make(2), make(4)
    call = TEXT_ENTRIES[entry]
    ratio = bounded_ratio(
        f"{shape}, held four times, {entry}", lambda: call(large), lambda: call(small), repeat=5, under=3
    )
    assert ratio < 3, f"lists held twice as often cost {ratio:.1f} times the time"


# ---------------------------------------------------------------------------------------------
# Memory, measured in a child process. The child builds its value, takes its mapped address space
# as the baseline, caps the address space at the baseline plus the budget (RLIMIT_AS, so an
# allocation past it fails and raises MemoryError), makes the call, then lifts the cap to check
# the result and states the peak it reached (VmPeak) above the baseline.


def checked_json():
    return recursive(
        lambda j: union(
            None, bool, int, float, Annotated[str, at.Predicate(str.isidentifier)], list[j], dict[str, j]
        )
    )


def document_call(method):
    """A call on the JSON document in the file named by the argument."""

    def make(argument):
        document = Path(argument).read_bytes()
        if method == "json.loads":
            return lambda: json.loads(document), lambda result: isinstance(result, list)
        v = checked_json()
        call = getattr(v, method)
        # load's result is compared after the cap is lifted, with Python's own reading.
        check = (lambda result: result == json.loads(document)) if method == "load" else None
        return lambda: call(document), check

    return make


def chains_call(argument):
    fail_fast = argument == "fail_fast"
    value = chains_of_lists(40)
    return lambda: TWO_LISTS.validate(value, fail_fast=fail_fast), None


def ring_call(argument):
    value = ring_of_lists(int(argument))[0]
    return lambda: TWO_LISTS.validate(value), None


def after_rings_call(argument):
    schema, count, length = argument.split(":")
    value = [[ring_of_lists(2)[0] for _ in range(int(count))], ring_of_lists(int(length))[0]]
    call, _ = AFTER_RINGS[schema]
    return lambda: call(value), None


def ladder_call(argument):
    method, levels = argument.split(":")
    value = ladder_of_lists(int(levels))
    return lambda: getattr(NEGATED, method)(value), None


class Alarm(Exception):
    """What an alarm's handler raises: an ordinary exception, which stops a walk all the same."""


def raise_alarm(signum, frame):
    raise Alarm


ALARM_HANDLERS = {"alarm": raise_alarm, "keyboard_interrupt": signal.default_int_handler}


def cyclic_growth_call(argument):
    """validate of the cyclic value, cut short by an alarm: the result names what ended it."""
    mode, seconds, handler = argument.split(":")
    schema, value = cyclic_growth.schema(), cyclic_growth.value()

    def call():
        try:
            with signal_after(float(seconds), ALARM_HANDLERS[handler]):
                schema.validate(value, fail_fast=mode == "fail_fast")
        except (Alarm, KeyboardInterrupt) as error:
            return type(error).__name__
        return "no violation"

    return call, None


def negated_ring_call(argument):
    method, length = argument.split(":")
    lists = ring_of_lists(int(length))
    lists[-1].append([[]])
    return lambda: getattr(NEGATED, method)(lists[0]), None


# name: a function of the child's argument giving (the call, a check of its result or None: its
# repr is then the result).
CHILD_CALLS = {
    "document.is_valid_json": document_call("is_valid_json"),
    "document.validate_json": document_call("validate_json"),
    "document.load": document_call("load"),
    "document.json_loads": document_call("json.loads"),
    "chains": chains_call,
    "ring": ring_call,
    "negated_ring": negated_ring_call,
    "after_rings": after_rings_call,
    "ladder": ladder_call,
    "cyclic_growth": cyclic_growth_call,
}


def in_child(name, argument="", budget=None, seconds=60):
    """The outcome of one of this module's CHILD_CALLS in a child under a cap (child_memory.py)."""
    return child_memory.in_child(__name__, name, argument, budget, seconds)


@pytest.fixture(scope="module")
def identifier_document(tmp_path_factory):
    """A valid document of about 3 MB for the JSON type whose strings must be identifiers."""
    records = [
        {
            "id": i,
            "name": f"name_{i}",
            "score": i * 0.5,
            "active": i % 2 == 0,
            "tags": [f"tag_{i % 7}", f"kind_{i % 5}", None],
            "nested": {
                "left": [i, i + 1, {"deep": f"value_{i}"}],
                "right": {"flag": False, "note": None},
            },
        }
        for i in range(16_000)
    ]
    path = tmp_path_factory.mktemp("document") / "identifiers.json"
    path.write_text(json.dumps(records))
    assert 2 * MB < path.stat().st_size < 5 * MB
    return str(path)


@pytest.fixture(scope="module")
def document_needs(identifier_document):
    """The memory (MB past the baseline) is_valid_json needs for the document, and json.loads."""
    answer = in_child("document.is_valid_json", identifier_document)
    assert answer["result"] == "True"
    parsed = in_child("document.json_loads", identifier_document)
    assert parsed["result"] is True
    return answer["peak"], parsed["peak"]


# Reporting on a member builds nothing the answer does not; loading it adds the parsed result, as
# large as Python's own reading of the document. Each gets a quarter more and 8 MB of room.
@pytest.mark.parametrize("method, answer", [("validate_json", "None"), ("load", True)])
def test_a_valid_document_with_a_predicate_is_checked_in_the_memory_of_its_answer(
    identifier_document, document_needs, method, answer
):
    answering, parsed = document_needs
    need = answering + (parsed if method == "load" else 0)
    budget = int((need * 1.25 + 8) * MB)
    outcome = in_child(f"document.{method}", identifier_document, budget)
    assert_within(
        outcome, budget, f"{method} (is_valid_json needs {answering:.1f} MB, the parsed result {parsed:.1f} MB)"
    )
    assert outcome.get("errors") is None
    assert outcome["result"] == answer


def chains_report(fail_fast):
    # The walk of one chain does not depend on its siblings, so the report of the forty is the
    # report of one, under each position in turn: the reference walks one.
    one = ref.ReferenceWalk(REFERENCE_TWO_LISTS).report(chains_of_lists(1), ref.COLLECT)
    assert one, "the reference refuses the chain"
    found = [((i,) + path[1:], code, expected, value) for i in range(40) for path, code, expected, value in one]
    return found[:1] if fail_fast else found


@pytest.mark.parametrize("mode", ["collect", "fail_fast"])
def test_chains_near_the_nesting_limit_are_reported_within_64_mb(mode):
    outcome = in_child("chains", mode, 64 * MB)
    assert_within(outcome, 64 * MB, f"validate ({mode}) of 40 chains of lists 122 deep")
    assert outcome["errors"] == listed(chains_report(mode == "fail_fast"))


@pytest.mark.parametrize("length", [22, 44])
def test_a_ring_of_lists_is_reported_within_64_mb(length):
    outcome = in_child("ring", str(length), 64 * MB)
    assert_within(outcome, 64 * MB, f"validate of a ring of {length} lists")
    assert outcome["errors"] == listed(ring_report(length))


# A ring of lists whose last also holds [[]], against the union of "a list of non-members" and "a
# list of members". The first list is a member: its one item, the second list, is a member or
# not (the loop test cannot refuse it, only the first being open, and the ring is far from both
# limits), and either answer satisfies one of the two alternatives. So the ring is a member, and
# there is nothing to report.
@pytest.mark.parametrize("method, answer", [("is_valid", "True"), ("validate", "None")])
def test_a_ring_under_a_complement_is_decided_within_64_mb(method, answer):
    outcome = in_child("negated_ring", f"{method}:40", 64 * MB)
    assert_within(outcome, 64 * MB, f"{method} of a ring of 40 lists under a complement")
    assert outcome["result"] == answer


# A cyclic value whose report the walk does not finish within any test's patience
# (cyclic_growth.py): what it keeps of the ways round the cycles it has gone stays within bounds
# (an answer decided again replaces what it found, it does not pile up), and it answers a signal
# handler at once, also one that raises an ordinary exception (the text of a literal it refuses
# is written once, not by a `repr` at every refusal, which ran the handler and took its exception
# for its own failure).
@pytest.mark.parametrize("mode", ["collect", "fail_fast"])
def test_the_report_of_a_cyclic_value_keeps_within_256_mb_until_an_alarm(mode):
    outcome = in_child("cyclic_growth", f"{mode}:5:alarm", 256 * MB)
    assert_within(outcome, 256 * MB, f"validate ({mode}) of the cyclic value for 5 s")
    assert outcome["result"] == repr("Alarm")


@pytest.mark.parametrize("mode", ["collect", "fail_fast"])
@pytest.mark.parametrize(
    "handler, expected", [("alarm", "Alarm"), ("keyboard_interrupt", "KeyboardInterrupt")]
)
def test_a_handlers_exception_stops_the_report_of_a_cyclic_value(mode, handler, expected):
    outcome = in_child("cyclic_growth", f"{mode}:0.5:{handler}", seconds=30)
    assert outcome["result"] == repr(expected)
