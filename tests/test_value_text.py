"""Bounded texts of Python values, seen through the constants and classes a schema's repr quotes."""

import array
import collections
import enum
import reprlib
import signal
import sys
from typing import Annotated, Literal, Optional, Union

import annotated_types as at
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from kestrune import ValidationError, Validator, nothing, recursive, union
from membership_helpers import CountedRepr
from plain_texts import chain, list_holding_itself, plain_text


class Shown:
    """An object whose repr is exactly the given text."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def literal_text(obj):
    text = repr(Validator(obj))
    assert text.startswith("Literal[") and text.endswith("]")
    return text[len("Literal[") : -1]


def bound_text(obj):
    # A lower bound may be any object, containers included, so it shows how containers read.
    text = repr(Validator(Annotated[object, at.Ge(obj)]))
    assert text.startswith("Annotated[anything, Ge(") and text.endswith(")]")
    return text[len("Annotated[anything, Ge(") : -2]


def nested_lists(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize(
    ("text", "shown"),
    [
        ("x" * 80, "x" * 80),
        ("x" * 81, "x" * 80 + "..."),
        ("", ""),
        # Characters, not bytes: each combining mark counts one, each wide character one.
        ("e\u0301" * 50, "e\u0301" * 40 + "..."),
        ("\u4e2d" * 81, "\u4e2d" * 80 + "..."),
        # Lone surrogates read as three replacement characters each.
        ("a\ud800b", "a\ufffd\ufffd\ufffdb"),
    ],
    ids=["80 kept", "81 cut", "empty", "combining", "wide", "surrogate"],
)
def test_texts_are_cut_at_80_characters(text, shown):
    assert literal_text(Shown(text)) == shown


def test_long_string_keeps_its_opening_quote():
    assert bound_text("x" * 200) == "'" + "x" * 79 + "..."


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        # The formatter stops after 32 items, then the whole text is cut.
        (list(range(100)), ("[" + ", ".join(map(str, range(32))) + ", ...]")[:80] + "..."),
        # Deeper than 12 levels the formatter elides.
        (nested_lists(20), "[" * 12 + "[...]" + "]" * 12),
        # Strings inside containers are shortened in the middle, as the formatter does.
        (["x" * 100], "['" + "x" * 37 + "..." + "x" * 38 + "..."),
        ({1: "a"}, "{1: 'a'}"),
        ({3, 1, 2}, "{1, 2, 3}"),
        (frozenset(), "frozenset()"),
        ((1, 2), "(1, 2)"),
    ],
    ids=["long list", "deep list", "long item", "dict", "set", "frozenset", "tuple"],
)
def test_containers_go_through_the_formatter(value, shown):
    assert bound_text(value) == shown


class IterationRaises(list):
    def __iter__(self):
        raise RuntimeError("no iteration")


# The formatter picks its method by the type's name, so this one is read item by item.
IterationRaises.__name__ = "list"


def test_container_the_formatter_cannot_show_falls_back_to_repr():
    assert bound_text(IterationRaises([1, 2])) == "[1, 2]"


class RaisingRepr:
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [ValueError("no"), KeyboardInterrupt(), MemoryError()])
def test_repr_that_raises_is_unrepresentable(exc):
    # Rendering never fails, so even a fatal exception from a constant's repr is dropped.
    assert literal_text(RaisingRepr(exc)) == "<unrepresentable>"


class UnprintableText(str):
    def __str__(self):
        raise RuntimeError("cannot print")


def test_repr_whose_text_cannot_be_printed_is_reported(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    assert literal_text(Shown(UnprintableText("hidden"))) == "<unprintable UnprintableText object>"
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, RuntimeError)
    assert isinstance(reports[0].object, UnprintableText)


class NameIsNotText(type):
    def __getattribute__(cls, name):
        if name == "__name__":
            return 42
        return super().__getattribute__(name)


class NameRaises(type):
    @property
    def __name__(cls):
        raise RuntimeError("no name")


class OddlyNamed(metaclass=NameIsNotText):
    pass


class Unnamed(metaclass=NameRaises):
    pass


@pytest.mark.parametrize("cls", [OddlyNamed, Unnamed], ids=["not a str", "raises"])
def test_class_without_a_usable_name_shows_its_repr(cls):
    assert repr(Validator(cls)) == repr(cls)


def test_class_name_is_not_shortened():
    long_named = type("N" * 100, (), {})
    assert repr(Validator(long_named)) == "N" * 100


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        (list(range(100)), ("[" + ", ".join(map(str, range(32))) + ", ...]")[:80] + "..."),
        ("y" * 100, "'" + "y" * 79 + "..."),
        (RaisingRepr(ValueError("no")), "<unrepresentable>"),
        # Containers reprlib knows but the formatter does not take: their own repr, cut.
        (collections.deque(["x" * 100]), ("deque(['" + "x" * 100)[:80] + "..."),
        (array.array("i", range(40)), repr(array.array("i", range(40)))[:80] + "..."),
    ],
    ids=["long list", "long str", "repr raises", "deque", "array"],
)
def test_violation_shows_the_bounded_value(value, shown):
    with pytest.raises(ValidationError) as info:
        Validator(int).validate(value)
    assert str(info.value) == f"expected int, got {shown} [int_type]"


# ---------------------------------------------------------------------------------------------
# The formatter against plain reprlib. A container's text is reprlib's with the formatter's
# limits, cut to 80 characters, or the builtin repr's when reprlib raises: the formatter writes
# only what the cut keeps, and must still give that text. Every expected text here is computed
# by plain reprlib at run time, so the table holds under every Python's own elision style.


def violation_text(value):
    with pytest.raises(ValidationError) as info:
        Validator(nothing).validate(value)
    return info.value.errors[0]["value"]


# The two places a container's text is read: a violation (the walk's texts) and a schema's repr.
READERS = {"violation": violation_text, "bound": bound_text}


def dict_holding_itself():
    value = {"a": 1}
    value["self"] = value
    value[2] = [value, value]
    return value


class ListSub(list):
    pass


class DictSub(dict):
    pass


class SetSub(set):
    pass


class Renamed(list):
    """A list subclass reprlib takes for a list (it goes by the type's name)."""


Renamed.__name__ = "list"


class OwnStr(str):
    """A repr's text whose str() differs: a dict's text holds that, a list's the characters."""

    def __str__(self):
        return "o"


class Unordered:
    """Items that refuse to be sorted, so a set or dict of them keeps its own order."""

    def __init__(self, n):
        self.n = n

    def __repr__(self):
        return f"U{self.n}"

    def __lt__(self, other):
        raise TypeError("unordered")


def renamed_holding_itself():
    value = Renamed()
    value.extend([value] * 2)
    value.append("tail")
    return value


def shared_row(times):
    row = ["x" * 30, 12345, ("t", "u")]
    return [row] * times


FORMATTER_VALUES = {
    # A single string's quotes and the list's brackets put the text at 80, 81 and 82 characters.
    "80 characters": lambda: ["x" * 76],
    "81 characters": lambda: ["x" * 77],
    "82 characters": lambda: ["x" * 78],
    "82 characters, nested": lambda: [[[["x" * 72]]]],
    "81 wide characters": lambda: ["\u4e2d" * 77],
    "long item": lambda: [["y" * 200], "z"],
    "item of 81 first": lambda: [["w" * 75], ["v" * 75]],
    "many short items": lambda: list(range(60)),
    "long ints": lambda: [10**90, -(10**85), 7],
    "deep": lambda: chain(20, 1, last=[1]),
    "holding itself once": lambda: list_holding_itself(1),
    "holding itself twice": lambda: list_holding_itself(2),
    "chain, twice each": lambda: chain(13, 2),
    "chain, three times each": lambda: chain(8, 3),
    "chain ending in items": lambda: chain(13, 2, last=[1, "a"]),
    # One list near the top and again at the nesting limit, where it reads "[...]".
    "one list at two levels": lambda: (lambda inner: [inner, chain(11, 1, last=inner)])([1]),
    "shared rows": lambda: shared_row(40),
    "tuples": lambda: (1, (2, (3, ("x" * 90,))), (), ("one",)),
    "dict": lambda: {"b": [1, 2], "a": {"k": "v" * 50}, "c": None},
    "dict of many keys": lambda: {f"k{i:03}": i for i in range(50, 0, -1)},
    "dict holding itself": dict_holding_itself,
    "dict of unsortable keys": lambda: {"b": 1, 2: "a", (3,): None, Unordered(1): 0},
    "set": lambda: {5, 3, 9, 1, 7},
    "set of many strings": lambda: {f"s{i:03}" for i in range(70)},
    "set of unsortable items": lambda: {Unordered(i) for i in range(5)},
    # Ordered by inclusion only, so how they sort depends on the order sorting meets them.
    "frozensets in a set": lambda: {frozenset({1, 2}), frozenset({1}), frozenset({3}), frozenset()},
    "frozenset": lambda: frozenset({("a", 1), ("b", 2)}),
    "subclasses inside": lambda: [ListSub([1, 2]), DictSub(a=1), SetSub({3}), "after"],
    "list subclass": lambda: ListSub(["q" * 50, "r" * 50]),
    "dict subclass": lambda: DictSub({i: "d" * 10 for i in range(20)}),
    "set subclass": lambda: SetSub(range(40)),
    "renamed subclass holding itself": renamed_holding_itself,
    "long item repr": lambda: [Shown("L" * 300), Shown("short")],
    "reprs of another str class": lambda: [
        {Shown(OwnStr(c * 60)): Shown(OwnStr(c * 60)) for c in "abc"},
        [Shown(OwnStr(c * 60)) for c in "abc"],
    ],
    "item repr raises": lambda: [RaisingRepr(ValueError("no")), 1],
    "deque and array": lambda: [collections.deque(range(40)), array.array("i", range(40))],
    "iteration raises": lambda: IterationRaises([1, 2]),
    "empty containers": lambda: [[], (), {}, set(), frozenset(), ""],
    # Lists, tuples, None, bools and ints alone, which are written without reprlib's code.
    "plain pieces": lambda: [None, True, False, -(2**63), 2**63 - 1, (), (0,), [(1,)], ((),)],
    "plain pieces and an int past 64 bits": lambda: [0, 2**63, -(2**63) - 1],
    "tuples of one at every level": lambda: chain(14, 1, last=(1,)),
    "33 plain items": lambda: [(i, None) for i in range(33)],
    "ring of two lists": lambda: (lambda a: (a.append([a]), a)[1])([]),
}
# A short item starting at each place around the cut, after one long item, in a list and a dict.
for n in range(66, 80, 2):
    FORMATTER_VALUES[f"list item after {n + 5} characters"] = lambda n=n: ["s" * n, "tail", 1]
    FORMATTER_VALUES[f"dict value after {n + 5} characters"] = lambda n=n: {"k" * n: "v", 1: 2}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("make", FORMATTER_VALUES.values(), ids=FORMATTER_VALUES.keys())
def test_container_text_is_plain_reprlibs_first_80_characters(make, reader):
    value = make()
    assert READERS[reader](value) == plain_text(value)


# Whether the formatter reads a piece depends on the pieces finished before it, not on the
# brackets and separators around them: after 20 Nones (80 characters finished) the next piece
# is read, though it starts past the cut; after 21 it is not. Lists of plain pieces are written
# without reprlib's code, and must read what the formatter reads.
@pytest.mark.parametrize("nones, reprs", [(20, 1), (21, 0)])
def test_a_container_text_reads_the_pieces_the_formatter_reads(nones, reprs):
    counted = CountedRepr()
    value = [[None] * nones + [counted]]
    assert violation_text(value) == plain_text(value)
    assert counted.reprs == reprs + 1  # plain_text's own call


def test_a_replaced_reprlib_method_writes_the_texts_it_writes(monkeypatch):
    value = [[1, (2,)], None]
    assert violation_text(value) == plain_text(value)
    monkeypatch.setattr(reprlib.Repr, "repr_tuple", lambda self, x, level: "<tuple>")
    assert violation_text(value) == plain_text(value) == "[[1, <tuple>], None]"


# Generated values: a few containers that hold leaves and one another, so values share and hold
# themselves in every way (tuples and frozensets through the lists, dicts and sets made first).

LEAF_VALUES = [
    0,
    -7,
    10**50,
    2.5,
    None,
    True,
    "",
    "ab",
    "é\u0301",
    "x" * 40,
    "y" * 100,
    *("s" * n for n in range(60, 80, 3)),
    b"by",
    Shown("S" * 90),
    RaisingRepr(ValueError("no")),
]
KINDS = ["list", "tuple", "dict", "set", "frozenset"]
# (kind, items): an item is ("leaf", index) or ("node", index), an index taken modulo the count.
ITEMS = st.lists(st.tuples(st.sampled_from(["leaf", "node"]), st.integers(0, 50)), max_size=5)
NODES = st.lists(st.tuples(st.sampled_from(KINDS), ITEMS), min_size=1, max_size=5)


def hashable(obj):
    try:
        hash(obj)
    except TypeError:
        return False
    return True


def build_nodes(nodes):
    """The first node's value. Lists, dicts and sets are made empty first, so anything may hold
    them; a tuple or frozenset holds earlier immutable nodes only (a later one is left out)."""
    mutable = {"list": list, "dict": dict, "set": set}
    made = [mutable[kind]() if kind in mutable else None for kind, _ in nodes]
    left_out = object()

    def item(ref, built):
        where, index = ref
        if where == "leaf":
            return LEAF_VALUES[index % len(LEAF_VALUES)]
        j = index % len(nodes)
        return made[j] if j < built or nodes[j][0] in mutable else left_out

    for i, (kind, refs) in enumerate(nodes):
        if kind in ("tuple", "frozenset"):
            items = [x for x in (item(r, i) for r in refs) if x is not left_out]
            if kind == "frozenset":
                items = [x for x in items if hashable(x)]
            made[i] = tuple(items) if kind == "tuple" else frozenset(items)
    for i, (kind, refs) in enumerate(nodes):
        items = [item(r, len(nodes)) for r in refs]
        if kind == "list":
            made[i].extend(items)
        elif kind == "dict":
            for k, x in enumerate(items):
                made[i][x if hashable(x) else k] = items[-1 - k]
        elif kind == "set":
            made[i].update(x for x in items if hashable(x))
    return made[0]


def plain_pieces(value, level=12, seen=None):
    """How many pieces plain reprlib writes for `value`, so that examples it would take long
    over are left out. The count of a container at a level is worked out once and added
    wherever the container appears."""
    seen = {} if seen is None else seen
    key = (id(value), level)
    if key in seen:
        return seen[key]
    items = []
    if level > 0 and isinstance(value, (list, tuple, set, frozenset)):
        items = list(value)[:32]
    elif level > 0 and isinstance(value, dict):
        items = [x for pair in list(value.items())[:32] for x in pair]
    seen[key] = 1 + sum(plain_pieces(x, level - 1, seen) for x in items)
    return seen[key]


@settings(
    deadline=None,
    derandomize=True,
    max_examples=300,
    suppress_health_check=[HealthCheck.filter_too_much],
)
@given(NODES)
def test_generated_container_text_is_plain_reprlibs_first_80_characters(nodes):
    value = build_nodes(nodes)
    assume(plain_pieces(value) <= 20_000)
    assert violation_text(value) == plain_text(value)


# ---------------------------------------------------------------------------------------------
# Exceptions while the formatter writes a container's text. An ordinary one leaves a text (the
# formatter's own stand-in for the item, or the builtin repr's text); a fatal one reaches the
# caller, though a second try at the text, the builtin repr's, might succeed.


class FirstReprRaises:
    """Raises from its first repr only, as an interrupt arriving while it is written does."""

    def __init__(self, exc):
        self.exc = exc
        self.reprs = 0

    def __repr__(self):
        self.reprs += 1
        if self.reprs == 1:
            raise self.exc
        return "FirstReprRaises()"


class IterationRaisesThis(tuple):
    """Read by the formatter item by item (it takes it for a tuple), by the builtin repr not."""

    def __iter__(self):
        raise self.exc


IterationRaisesThis.__name__ = "tuple"


def iteration_raising(exc):
    value = IterationRaisesThis((1, 2))
    value.exc = exc
    return value


# Where a container's text is written: (schema, the value holding the container). The
# containers are tuples, so one can be a dict's key, named in a violation's path.
TEXT_SITES = {
    "top": (int, lambda c: c),
    "item": (list[int], lambda c: [1, c, "after"]),
    "union": (Union[int, str], lambda c: c),
    "union item": (list[Union[int, str]], lambda c: [c, None]),
    "dict key": (dict[object, int], lambda c: {c: "x"}),
}
# (the exception reaching the caller, the container whose text raises it)
FATAL_CONTAINERS = {
    "item repr, KeyboardInterrupt": (
        KeyboardInterrupt,
        lambda: (FirstReprRaises(KeyboardInterrupt()),),
    ),
    "item repr, SystemExit": (SystemExit, lambda: (FirstReprRaises(SystemExit()),)),
    "iteration, KeyboardInterrupt": (
        KeyboardInterrupt,
        lambda: iteration_raising(KeyboardInterrupt()),
    ),
    "iteration, MemoryError": (MemoryError, lambda: iteration_raising(MemoryError())),
    "iteration, RecursionError": (RecursionError, lambda: iteration_raising(RecursionError())),
}
ORDINARY_CONTAINERS = {
    "item repr": lambda: (RaisingRepr(ValueError("no")), 1),
    "iteration": lambda: iteration_raising(ValueError("no")),
}


@pytest.mark.parametrize("fail_fast", [False, True])
@pytest.mark.parametrize("site", TEXT_SITES)
@pytest.mark.parametrize("container", FATAL_CONTAINERS)
def test_fatal_exception_while_a_container_text_is_written_reaches_the_caller(
    container, site, fail_fast
):
    raised, make = FATAL_CONTAINERS[container]
    schema, place = TEXT_SITES[site]
    with pytest.raises(raised):
        Validator(schema).validate(place(make()), fail_fast=fail_fast)


@pytest.mark.parametrize("site", TEXT_SITES)
@pytest.mark.parametrize("container", ORDINARY_CONTAINERS)
def test_ordinary_exception_while_a_container_text_is_written_leaves_its_text(container, site):
    value = ORDINARY_CONTAINERS[container]()
    schema, place = TEXT_SITES[site]
    with pytest.raises(ValidationError) as info:
        Validator(schema).validate(place(value))
    shown = [text for e in info.value.errors for text in (e["value"], *e["path"])]
    assert plain_text(value) in shown


# ---------------------------------------------------------------------------------------------
# Fatal exceptions while texts are written below a check that may retry: the texts of a finished
# item are written before its report is compacted, and one that stops the walk there leaves the
# later ones unwritten. The exception still reaches the caller, whatever the place and mode.


def _sigint():
    # Test workers may ignore SIGINT: the interpreter's own handler raises KeyboardInterrupt.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        signal.raise_signal(signal.SIGINT)
    finally:
        signal.signal(signal.SIGINT, previous)


FATAL_RAISES = {
    "SystemExit": (SystemExit, SystemExit),
    "KeyboardInterrupt": (KeyboardInterrupt, KeyboardInterrupt),
    "MemoryError": (MemoryError, MemoryError),
    "SIGINT": (KeyboardInterrupt, _sigint),
}


def _raise(how):
    if isinstance(how, type):
        raise how()
    how()
    return "not reached"


class ReprRaises:
    def __init__(self, how):
        self.how = how

    def __repr__(self):
        return _raise(self.how)


def _enum_member_whose_repr_raises(how):
    class Colour(enum.Enum):
        RED = 1

        def __repr__(self):
            return _raise(how)

    return Colour.RED


def _retrying(item):
    """A union of two list members over the same items: the first member's refusal is retried."""
    if item is None:
        return recursive(lambda X: union(list[X], list[Optional[X]], int))
    return union(list[item], list[Optional[item]])


# (the schema made of the object whose repr raises, the value holding it, and the document of
# that value where one can hold it: a document's values have builtin texts, so only the schema's
# constants are the user's code there)
RETRIED_TEXT_PLACES = {
    "value": (lambda r: _retrying(None), lambda r: [[[r]]], None),
    # The first of the texts written in a row, so that a fail-fast report shows it too.
    "values in a row": (lambda r: _retrying(None), lambda r: [[[r, 1.5, "a", 2.5]], [[3.5]]], None),
    "dict key": (lambda r: _retrying(dict[object, int]), lambda r: [{"k": 1, r: "x"}], None),
    "constant": (lambda c: _retrying(Literal[c]), lambda c: [[1], 2], "[[1], 2]"),
    "constant among alternatives": (
        lambda c: union(list[Literal[c, 5]], list[Literal[c, 6]]),
        lambda c: ["x"],
        '["x"]',
    ),
}


@pytest.mark.parametrize("fail_fast", [False, True], ids=["collect", "fail_fast"])
@pytest.mark.parametrize("exception", FATAL_RAISES)
@pytest.mark.parametrize("place", RETRIED_TEXT_PLACES)
def test_fatal_exception_while_texts_are_written_below_a_retry_reaches_the_caller(
    place, exception, fail_fast
):
    raised, how = FATAL_RAISES[exception]
    make_schema, make_value, document = RETRIED_TEXT_PLACES[place]
    subject = ReprRaises(how) if document is None else _enum_member_whose_repr_raises(how)
    v = Validator(make_schema(subject))
    with pytest.raises(raised):
        v.validate(make_value(subject), fail_fast=fail_fast)
    if not fail_fast:
        with pytest.raises(raised):
            v.ensure(make_value(subject))
    if document is not None:
        for read in (v.validate_json, v.load):
            with pytest.raises(raised):
                read(document, fail_fast=fail_fast)
