"""Pending signals during long work: a handler's exception surfaces at once and propagates."""

import collections
import json
import operator
import signal
from functools import partial
from typing import Annotated

import annotated_types as at
import pytest

from kestrune import Validator, anything, recursive

from growth import best_time
from membership_helpers import signal_after

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs POSIX interval timers")


class Alarm(Exception):
    """An ordinary exception: it must propagate like a fatal one when a handler raises it."""


class Pat:
    def __init__(self, pattern, flags=0):
        self.pattern = pattern
        self.flags = flags


def raise_alarm(signum, frame):
    raise Alarm


# (the handler, what it raises): an alarm handler's own exception, and what Ctrl-C raises.
HANDLERS = [(raise_alarm, Alarm), (signal.default_int_handler, KeyboardInterrupt)]


DOCUMENT = json.dumps([{"k": [1, 2.5, "x"], "name": "abc"}] * 200_000)
SIMULATED = Validator(Annotated[str, Pat(r"\b[a-z]*")])  # a word boundary: matched by simulation
LAZY = Validator(Annotated[str, Pat("[ab]*(?:b[ab]{15}|a+)")])  # too many states to build ahead

# Compiles whose time goes into building pattern automata: forty patterns of a counted repeat of a
# class folded over the whole BMP (milliseconds each), and one pattern of sixty such classes.
HEAVY_PATTERNS = tuple[tuple(Annotated[str, Pat("(?i)(?:[\u0100-\uffff]{%d}){3}" % (300 + i))] for i in range(40))]
HEAVY_TEXTS = tuple("\u0100" * (3 * (300 + i)) for i in range(40))
MANY_CLASSES = Annotated[str, Pat("(?i)" + "".join(f"[{chr(0x100 + k)}-\uffff]" for k in range(60)))]

WORD = "a" * 2_000_000
LONG_WORD = "b" + "a" * 20_000_000
LIST_SCHEMA = Validator(list[dict[str, object]])
# Long walks: a recursive union over a million small records, and a flat list of scalars.
JSON_TYPE = recursive(lambda j: None | bool | int | float | str | list[j] | dict[str, j])
RECORDS = [{"k": [1, 2.5, "x"], "name": "abc"}] * 1_000_000
NUMBERS = Validator(list[int])
MANY_NUMBERS = [7] * 30_000_000

# Each a C callable over C callables, so no Python code runs between the work and what follows
# it in `run_then_mark`, and the interpreter gets no chance to run a handler in between.
CALLS = {
    "is_valid_json": partial(anything.is_valid_json, DOCUMENT),
    "load": partial(anything.load, DOCUMENT),
    "load_checking_elements": partial(LIST_SCHEMA.load, DOCUMENT),
    "validate_json": partial(LIST_SCHEMA.validate_json, DOCUMENT),
    "simulated_pattern": partial(SIMULATED.is_valid, WORD),
    "lazy_pattern": partial(LAZY.validate, LONG_WORD),
    "walk_is_valid": partial(JSON_TYPE.is_valid, RECORDS),
    "walk_validate": partial(JSON_TYPE.validate, RECORDS),
    "walk_scalars": partial(NUMBERS.is_valid, MANY_NUMBERS),
    "compile_many_patterns": partial(Validator, HEAVY_PATTERNS),
    "compile_one_pattern_of_many_classes": partial(Validator, MANY_CLASSES),
    "relation_operand_of_many_patterns": partial(Validator(str).relation_to, HEAVY_PATTERNS),
}


def call_in_turn(*calls):
    """Calls each of `calls` in turn with no Python code in between, so a signal that comes meanwhile
    has its handler run only where one of them looks for pending signals."""
    collections.deque(map(operator.call, calls), maxlen=0)


def run_then_mark(call, marks):
    """Runs `call` and then records that it returned, with no Python code in between."""
    call_in_turn(call, partial(marks.append, "returned"))


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("handler, expected", HANDLERS, ids=["alarm", "keyboard_interrupt"])
def test_handlers_exception_stops_long_work(name, handler, expected):
    call = CALLS[name]
    full = best_time(call, repeat=2)
    marks = []
    with pytest.raises(expected):
        with signal_after(full / 10, handler):
            run_then_mark(call, marks)
    # Work that looked for pending signals only once done would have returned, and the handler
    # would have run after the mark.
    assert marks == []


@pytest.mark.parametrize("handler, expected", HANDLERS, ids=["alarm", "keyboard_interrupt"])
def test_handlers_exception_stops_building_the_tables_of_many_patterns(handler, expected):
    # The first check of a validator compiles every pattern again for its lookup tables.
    full = best_time(lambda: Validator(HEAVY_PATTERNS).is_valid(HEAVY_TEXTS), repeat=2)
    validator = Validator(HEAVY_PATTERNS)
    marks = []
    with pytest.raises(expected):
        with signal_after(full / 10, handler):
            run_then_mark(partial(validator.is_valid, HEAVY_TEXTS), marks)
    assert marks == []
    # Nothing of the interrupted build is kept, no pattern taken for one the engine refuses: the
    # next check builds the tables and answers.
    assert validator.is_valid(HEAVY_TEXTS)
    assert not validator.is_valid(HEAVY_TEXTS[:-1] + ("\u0100",))
    assert not validator.is_valid(HEAVY_TEXTS[:-1] + ("a" * len(HEAVY_TEXTS[-1]),))


# A relation question the structural procedure leaves open, settled on descriptor tables that hold
# an automaton of each pattern: a dozen wide patterns a side take seconds to build and combine.
WIDE_PATTERNS = Validator(tuple[tuple(Annotated[str, Pat(rf"\W{{{k}}}\w")] for k in range(1, 13))])
OTHER_WIDE_PATTERNS = tuple[tuple(Annotated[str, Pat(rf"\w{{{k}}}\W")] for k in range(1, 13))]


@pytest.mark.parametrize("method", ["relation_to", "is_subtype_of", "is_equivalent"])
@pytest.mark.parametrize("handler, expected", HANDLERS, ids=["alarm", "keyboard_interrupt"])
def test_handlers_exception_stops_a_query_building_automata(method, handler, expected):
    marks = []
    with pytest.raises(expected):
        with signal_after(0.05, handler):
            run_then_mark(partial(getattr(WIDE_PATTERNS, method), OTHER_WIDE_PATTERNS), marks)
    # A query that looked for pending signals only once it had its answer would have returned
    # first, and the handler would have run after the mark.
    assert marks == []
    # An interrupted query leaves nothing behind that a later one would take for an answer.
    one_wide = Validator(tuple[Annotated[str, Pat(r"\W{3}\w")]])
    assert one_wide.relation_to(tuple[Annotated[str, Pat(r"\w{3}\W")]]) == "not_subset"


# Compiles that meet only forms read without running Python code, so the interpreter never
# runs a handler by itself, and that end refused when no signal comes: by the node bound, or
# after many patterns slow to build by a last one too large for the engine.
def pairs(levels):
    spec = int
    for _ in range(levels):
        spec = [spec, spec]
    return spec


PAIRS = pairs(24)
LAST_PATTERN_REFUSED = tuple[HEAVY_PATTERNS.__args__ + (Annotated[str, Pat(".{0,5000}")],)]
COMPILES = {
    "patterns_then_a_refused_one": lambda: Validator(LAST_PATTERN_REFUSED),
    "validator": lambda: Validator(PAIRS),
    "relation_to_operand": lambda: Validator(str).relation_to(PAIRS),
    "is_equivalent_operand": lambda: Validator(int).is_equivalent(PAIRS),
    "is_subtype_of_operand": lambda: Validator(str).is_subtype_of(PAIRS),
}


@pytest.mark.parametrize("name", COMPILES)
@pytest.mark.parametrize("handler, expected", HANDLERS, ids=["alarm", "keyboard_interrupt"])
def test_handlers_exception_stops_a_compile(name, handler, expected):
    call = COMPILES[name]
    refusals = []

    def compile_to_the_end():
        try:
            call()
        except ValueError as refusal:
            refusals.append(refusal)

    full = best_time(compile_to_the_end, repeat=2)
    assert len(refusals) == 2
    refusals.clear()
    with pytest.raises(expected):
        with signal_after(full / 10, handler):
            compile_to_the_end()
    # Had the compile run to its refusal, the handler would have run only after the
    # ValueError was caught here.
    assert refusals == []
    # The interrupt is spent: the next compile on this thread runs to its refusal again.
    compile_to_the_end()
    assert len(refusals) == 1


class CompilesInside(at.GroupedMetadata):
    """A constraint group whose iteration first builds a validator of its own, one pattern slow to
    build, with an alarm due a microsecond into that build and no Python code run before it starts:
    the handler runs where the inner build looks for pending signals. It catches `catch` there."""

    def __init__(self, catch, constraints):
        self.catch = catch
        self.constraints = constraints
        self.caught = []

    def __iter__(self):
        try:
            call_in_turn(partial(signal.setitimer, signal.ITIMER_REAL, 1e-6), partial(Validator, MANY_CLASSES))
        except self.catch as interrupt:
            self.caught.append(interrupt)
        yield from self.constraints


# What the outer compile looks at the poll for once the group's inner build was interrupted: a
# pattern the group yields next, or the spec after the group's.
AFTER_THE_INNER_BUILD = {
    "a_pattern_of_the_group": ((at.MaxLen(3), Pat("[a-z]+")), {"abc": True, "abcd": False, "AB": False}),
    "a_later_spec": ((at.MaxLen(3),), {"abc": True, "abcd": False, "AB": True}),
}


@pytest.mark.parametrize("after", AFTER_THE_INNER_BUILD)
@pytest.mark.parametrize("handler, expected", HANDLERS, ids=["alarm", "keyboard_interrupt"])
def test_interrupt_caught_inside_a_nested_compile_leaves_the_outer_one_going(after, handler, expected):
    constraints, answers = AFTER_THE_INNER_BUILD[after]
    group = CompilesInside(expected, constraints)
    with signal_after(0, handler):  # the group arms the alarm itself
        validator = Validator(tuple[Annotated[str, group], int])
    assert [type(interrupt) for interrupt in group.caught] == [expected]
    assert {text: validator.is_valid((text, 1)) for text in answers} == answers
    assert not validator.is_valid(("abc", "1"))


@pytest.mark.parametrize("handler, expected", HANDLERS, ids=["alarm", "keyboard_interrupt"])
def test_interrupt_left_uncaught_in_a_nested_compile_stops_the_outer_one(handler, expected):
    group = CompilesInside((), (at.MaxLen(3),))
    with pytest.raises(expected):
        with signal_after(0, handler):
            Validator(tuple[Annotated[str, group], int])
    # The interrupt is spent: the next compile on this thread builds.
    assert Validator(tuple[Annotated[str, at.MaxLen(3)], int]).is_valid(("abc", 1))
