"""Generated schemas over every kind of form (enums, classes, records, containers, bounds, recursion): decided relations and simplify agree with membership on a finite universe."""

import collections
import dataclasses
import enum
import math
import os
import warnings
from typing import Annotated, Any, Literal, NamedTuple, NotRequired, Optional, TypedDict

import annotated_types as at
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from class_claims import claiming
from kestrune import Validator, anything, complement, intersection, nothing, recursive, union
from test_relations import LabelledPoint, Point
from test_relations import Permission as Perm

# The normal suite runs a modest number of examples with a fixed seed; KESTRUNE_HUNT raises the
# number and draws fresh examples, for long runs that look for counterexamples.
_HUNT = int(os.environ.get("KESTRUNE_HUNT", "0"))
SETTINGS = settings(
    deadline=None,
    derandomize=not _HUNT,
    max_examples=_HUNT or 150,
    suppress_health_check=list(HealthCheck),
)


# ---------------------------------------------------------------------------------------------
# Classes the schemas name


class Color(enum.Enum):
    RED = 1
    GREEN = "a"


class Level(enum.IntEnum):
    LOW = 0
    HIGH = 2


class Letter(str, enum.Enum):
    A = "a"
    EMPTY = ""


@dataclasses.dataclass
class Slotted:
    __slots__ = ("x",)
    x: Optional[int]


class Plain:
    x: int

    def __init__(self, **attrs):
        for name, value in attrs.items():
            setattr(self, name, value)


class PlainSub(Plain):
    pass


class Unrelated:
    pass


class Flags(enum.IntFlag):
    A = 1
    B = 2


# Classes no schema names, whose instances make intersections of named classes inhabited.
class PointAndPlain(Plain, Point):
    pass


class IntAndPlain(int, Plain):
    def __init__(self, value):
        self.x = value


class ListAndUnrelated(list, Unrelated):
    pass


class PointChild(Point):
    pass


class Pair(NamedTuple):
    a: int
    b: Optional[str]


class Movie(TypedDict):
    title: str
    year: NotRequired[int]


class MyInt(int):
    pass


class MyStr(str):
    pass


class MyList(list):
    pass


class MyDict(dict):
    pass


# ---------------------------------------------------------------------------------------------
# Schemas

SCALARS = st.sampled_from(
    [int, float, str, bytes, bool, None, Color, Level, Letter, Perm, Flags, Point, LabelledPoint, Slotted, Pair, Plain, PlainSub, Unrelated, MyInt, MyStr, MyList]
    + [object, Any, anything, nothing, list, dict, tuple, set, Literal[Color.RED, Color.GREEN]]
)

LITERAL_VALUES = [True, False, 1, 0, 1.0, 0.0, -0.0, 2, "", "a", b"", b"a", None, Color.RED, Level.LOW, Level.HIGH, Letter.A, Perm.READ]
LITERALS = st.lists(st.sampled_from(LITERAL_VALUES), min_size=1, max_size=3).map(lambda vs: Literal[tuple(vs)])

NUMBER_POINTS = [-1, 0, 1, 2, 0.5, 1.5, -0.0, 2**53 + 1, float(2**53)]
BOUNDS = st.builds(lambda c, p: c(p), st.sampled_from([at.Gt, at.Ge, at.Lt, at.Le]), st.sampled_from(NUMBER_POINTS))
DIVISORS = st.builds(at.MultipleOf, st.sampled_from([2, 3, 0.5, 1.5, 1.0]))
NUMBER_REFINEMENTS = st.builds(
    lambda base, cs: Annotated[(base, *cs)],
    st.sampled_from([int, float, bool, Level, Flags, Any, Literal[0, 1, 2, 1.5, "a"]]),
    st.lists(st.one_of(BOUNDS, DIVISORS), min_size=1, max_size=2),
)
LENGTHS = st.builds(lambda c, n: c(n), st.sampled_from([at.MinLen, at.MaxLen]), st.integers(0, 2))


SIZED_CONTAINERS = [lambda x: list[x], lambda x: set[x], lambda x: frozenset[x], lambda x: tuple[x, ...], lambda x: dict[str, x]]


def _combine(children):
    return st.one_of(
        st.builds(union, children, children),
        st.builds(intersection, children, children),
        st.builds(complement, children),
    )


def _containers(children):
    sized = st.sampled_from([str, bytes, Letter, Any, Literal["", "a", b"ab"]]) | st.builds(
        lambda make, x: make(x), st.sampled_from(SIZED_CONTAINERS), children
    )
    return st.one_of(
        st.builds(lambda x: list[x], children),
        st.builds(lambda x: set[x], children),
        st.builds(lambda x: frozenset[x], children),
        st.builds(lambda x: dict[str, x], children),
        st.builds(lambda x: tuple[x, ...], children),
        st.lists(children, max_size=2).map(lambda xs: tuple[tuple(xs)] if xs else tuple[()]),
        st.builds(lambda x, y: tuple[x, *tuple[y, ...]], children, children),
        st.builds(lambda x: dict[Literal["a", 1, True], x], children),
        st.builds(lambda x, y: {"a": x, "b?": y}, children, children),
        st.builds(lambda base, cs: Annotated[(base, *cs)], sized, st.lists(LENGTHS, min_size=1, max_size=2)),
        st.builds(lambda x: recursive(lambda s: union(x, list[s])), children),
        st.builds(lambda x: recursive(lambda s: union(None, tuple[x, s])), children),
        st.builds(lambda x: recursive(lambda s: {"v": x, "next?": s}), children),
        # a complement under the recursion: membership alternates with depth
        st.builds(lambda x: recursive(lambda s: union(x, list[complement(s)])), children),
        st.builds(lambda x: recursive(lambda s: intersection(x, complement(tuple[s, ...]))), children),
        st.builds(lambda x: recursive(lambda s: union(x, list[recursive(lambda t: union(s, tuple[t]))])), children),
    )


LEAVES = st.one_of(SCALARS, LITERALS, NUMBER_REFINEMENTS, st.just(Movie))
SCHEMAS = st.recursive(LEAVES, lambda c: st.one_of(_combine(c), _containers(c)), max_leaves=5)

# Two independent schemas are mostly unrelated; pairs built from one another are the ones where
# an inclusion holds or nearly holds, and where a wrong proof would show. The flag tells that the
# left side lies within the right one by construction, so "not_subset" is wrong for it whatever
# the universe holds.
PAIRS = st.one_of(
    st.tuples(SCHEMAS, SCHEMAS, st.just(False)),
    st.builds(lambda a, c: (a, intersection(a, complement(c)), False), SCHEMAS, SCHEMAS),
    st.builds(lambda a, c: (a, union(a, c), True), SCHEMAS, SCHEMAS),
    st.builds(lambda a, c: (intersection(a, c), a, True), SCHEMAS, SCHEMAS),
    st.builds(lambda a, c: (union(a, c), union(c, a), True), SCHEMAS, SCHEMAS),
    st.builds(lambda a, c: (complement(union(a, c)), complement(a), True), SCHEMAS, SCHEMAS),
    st.builds(lambda a, c: (intersection(a, union(c, complement(c))), a, True), SCHEMAS, SCHEMAS),
)


# ---------------------------------------------------------------------------------------------
# The universe: boundary values of every bound above, values equal across kinds, members and
# instances of every class, empty and nested containers.

NUMBERS = [
    True, False, -2, -1, 0, 1, 2, 3, 4, 6, 2**53, 2**53 + 1, 2**53 + 2, 2**70, 2**1024, 10**400, MyInt(1), MyInt(2),
    -2.0, -1.0, -0.5, -0.0, 0.0, 5e-324, 0.5, 1.0, 1.5, 2.0, 3.0, 4.5, 6.0, float(2**53), float(2**53 + 2), math.inf, -math.inf, math.nan,
]
TEXTS = ["", "a", "b", "ab", "abc", MyStr("a"), b"", b"a", b"ab", b"abc"]
MEMBERS = [*Color, *Level, *Letter, *Perm, Perm(0), Perm(3)]
INSTANCES = [
    Point(0), Point(True), Point("a"), Point(None), LabelledPoint(1, "a"), LabelledPoint(1, 2),
    Slotted(1), Slotted(None), Slotted("a"), Plain(x=1), Plain(x="a"), Plain(), PlainSub(x=1), PlainSub(), object(),
    object.__new__(Point), object.__new__(Slotted), PointAndPlain(x=1), PointAndPlain(x="a"), IntAndPlain(1), ListAndUnrelated(),
    PointChild(1), Unrelated(), *Flags, Flags(0), Flags(3),
    claiming(Color), claiming(Letter, int), claiming(Level, str), claiming(Plain, int, x=1), claiming(Point, list, x=1),
    claiming(LabelledPoint, x=1, label="a"), claiming(Flags), claiming(MyInt, str),
    Pair(1, None), Pair(1, "a"), Pair("a", None), claiming(Pair, tuple, (1, "a")), claiming(Pair, tuple, (1,)), claiming(Pair, list, [1, None]),
    claiming(Color, int, 1), claiming(Level, int, 7), claiming(Letter, str, "a"), claiming(Slotted, x=None), claiming(Plain, list, [1], x=1),
]
# Values of no kind a schema names, which only complements and anything admit.
STRANGERS = [bytearray(b"a"), 1j, int, len, range(1), MyList([0]), MyList(), MyDict(a=0), collections.OrderedDict(a=0)]
SCALAR_VALUES = NUMBERS + TEXTS + MEMBERS + INSTANCES + STRANGERS + [None]
ITEMS = [0, 1, True, 1.0, "a", "", b"", None, Color.RED, Level.HIGH, Point(1)]
LISTS = [[], [[]], [[[]]], [[[[]]]], [[], [[]]], [[[0]]], [[0]], [0, "a"], [0, 0, 0], [()], [((),)], [([],)], [None, None]] + [[x] for x in ITEMS]
TUPLES = [(), ((),), (((),),), ((), ((),)), ([],), ((0,),), (0, "a"), ("a", 0), (0, 0), (0, 0, 0), (None, None), (0, (1, None)), (0, (1, (2, None)))] + [(x,) for x in ITEMS] + [(x, None) for x in ITEMS]
DICTS = [
    {}, {"a": 0}, {"a": "a"}, {"a": 0, "b": 0}, {"a": None, "b": "a"}, {"b": 0}, {"a": []}, {"a": [0]}, {1: 2}, {True: 0}, {1: 0, "a": 0}, {1.0: 0},
    {"title": "t"}, {"title": "t", "year": 1}, {"title": "t", "year": "x"}, {"title": "t", "other": 0},
    {"v": 0}, {"v": 0, "next": {"v": 1}}, {"v": "a", "next": {"v": 0}},
] + [{"a": x} for x in ITEMS] + [{"v": x} for x in ITEMS]
SETS = [set(), {0}, {True}, {"a"}, {0, "a"}, {None}, {1.5}, {()}, frozenset(), frozenset({0}), frozenset({"a"}), frozenset({0, "a"}), frozenset({None})]
UNIVERSE = SCALAR_VALUES + LISTS + TUPLES + DICTS + SETS


def members(v):
    return [i for i, x in enumerate(UNIVERSE) if v.is_valid(x)]


def shown(indices):
    return [UNIVERSE[i] for i in indices[:3]]


def simplified(v):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return v.simplify()


@SETTINGS
@given(PAIRS)
def test_decided_relations_agree_with_the_universe(pair):
    a, b, within = pair
    va, vb = Validator(a), Validator(b)
    ma, mb = set(members(va)), set(members(vb))
    answer = va.relation_to(vb)
    if within:
        assert answer != "not_subset", (repr(va), repr(vb))
    if answer == "subset":
        assert ma <= mb, (repr(va), repr(vb), shown(sorted(ma - mb)))
    assert va.is_subtype_of(vb) is (answer == "subset")
    if va.is_empty():
        assert not ma, (repr(va), shown(sorted(ma)))
    if intersection(va, vb).is_empty():
        assert not ma & mb, (repr(va), repr(vb), shown(sorted(ma & mb)))
    if va.is_equivalent(vb):
        assert ma == mb, (repr(va), repr(vb), shown(sorted(ma ^ mb)))


@SETTINGS
@given(SCHEMAS)
def test_simplify_keeps_the_members_of_the_universe(a):
    v = Validator(a)
    s = simplified(v)
    assert members(s) == members(v), (repr(v), repr(s), shown(sorted(set(members(s)) ^ set(members(v)))))
