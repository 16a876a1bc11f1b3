"""Reach of the relation questions: how many truly-not-subset directions `relation_to` decides, and whether any decided answer is wrong.

A seeded generator draws pairs of schemas, weighted toward the questions users ask most (a
scalar or None against an enum or a class, a dataclass against a scalar, `Optional[X]` against
`X`, literals of enum members against literals of plain values) and mixed with random
combinations of every form. Each pair is asked in both directions. The truth comes from a
finite universe of values: a direction a -> b is truly not a subset when some value of the
universe is a member of a and not of b (membership through `Validator.is_valid`), and that
value is its witness. Where the universe shows no witness the direction is only "possibly a
subset": the universe may simply miss the witness, so those directions stay out of the reach
figure and are counted on their own.

    reach = truly-not-subset directions answered "not_subset" / truly-not-subset directions

Soundness is checked at the same time: "subset" on a truly-not-subset direction, "not_subset"
where the pair was built so that the left side lies within the right one, and `is_empty()`
True for a validator (or the intersection of a pair) that has a member in the universe are all
printed with their witness and make the exit status 1.

The universe is chosen to find witnesses where plain reasoning would not: boundary numbers,
every enum member, instances of every class, subclass-of-builtin instances, objects whose
`__class__` names a class (which pass `isinstance` whatever their real type), values of no
named kind and containers of several shapes. Its limits: a witness that needs a value it lacks
(a long text, a deep structure) leaves a truly-not-subset direction among the "possibly
subset" ones, which lowers the denominator rather than the reach.

No question is interrupted: one that takes longer than SLOW_SECONDS is printed as slow.

    python bench/relation_reach.py                       # 20000 pairs, seed 0, top 30 undecided
    python bench/relation_reach.py --pairs 2000 --seed 7 --show 10
"""

import argparse
import collections
import dataclasses
import decimal
import enum
import fractions
import math
import random
import sys
import time
from typing import Annotated, Any, Literal, NamedTuple, NotRequired, Optional, TypedDict

import annotated_types as at

from kestrune import Validator, anything, complement, intersection, nothing, recursive, union

SLOW_SECONDS = 2.0
SHOWN_WIDTH = 110
CATEGORY_ROWS = 40


# ---------------------------------------------------------------------------------------------
# Classes the schemas name. Every class has a name of its own, so a validator's repr tells them
# apart, and a repr that holds no address, so the output is the same from run to run.


class Color(enum.Enum):
    RED = 1
    GREEN = "g"


class Size(enum.IntEnum):
    S = 1
    M = 2


class Tone(str, enum.Enum):
    LO = "lo"
    HI = "hi"


class Mood(enum.StrEnum):
    CALM = "calm"
    BLANK = ""


class Ratio(float, enum.Enum):
    HALF = 0.5
    WHOLE = 1.0


class Perm(enum.Flag):
    READ = 1
    WRITE = 2


class Bits(enum.IntFlag):
    A = 1
    B = 4


class Loose(enum.Enum):
    """Members that compare equal to their plain values too."""

    ONE = 1
    TWO = "two"

    def __eq__(self, other):
        return self is other or self.value == other

    def __hash__(self):
        return hash(self.value)


class Hollow(enum.Enum):
    """No members: only an object whose `__class__` names it passes its instance check."""


class Shown:
    def __repr__(self):
        return f"{type(self).__name__}({', '.join(f'{k}={v!r}' for k, v in vars(self).items())})"


class Base(Shown):
    x: int

    def __init__(self, **attrs):
        for name, value in attrs.items():
            setattr(self, name, value)


class Derived(Base):
    pass


class Unrelated(Shown):
    pass


@dataclasses.dataclass
class D:
    x: int


@dataclasses.dataclass
class DSub(D):
    y: str = ""


@dataclasses.dataclass(frozen=True)
class Pair:
    a: int
    b: Optional[str]


@dataclasses.dataclass
class Marker:
    pass


class NT(NamedTuple):
    x: int


class Span(NamedTuple):
    lo: int
    label: str


class Movie(TypedDict):
    title: str
    year: NotRequired[int]


class MyInt(int):
    pass


class MyStr(str):
    pass


class MyFloat(float):
    pass


class MyList(list):
    pass


# Classes no schema names, whose instances make intersections of named classes inhabited.
class DerivedChild(Derived):
    pass


class IntAndBase(int, Base):
    def __init__(self, value):
        self.x = value


class StrAndUnrelated(str, Unrelated):
    pass


class ListAndUnrelated(list, Unrelated):
    pass


@dataclasses.dataclass
class DAndBase(D, Base):
    pass


class MyDict(dict):
    pass


class MyTuple(tuple):
    pass


ENUMS = [Color, Size, Tone, Mood, Ratio, Perm, Bits, Loose, Hollow]
CLASSES = [Base, Derived, Unrelated]
DATACLASSES = [D, DSub, Pair, Marker]
NAMED_TUPLES = [NT, Span]
SUBCLASSES = [MyInt, MyStr, MyFloat, MyList]
BUILTINS = [int, float, str, bytes, bool]
CONTAINER_KINDS = [list, tuple, dict, set, frozenset]
TOPS = [object, Any, anything]
MEMBERS = [m for e in ENUMS for m in e] + [Perm(0), Perm(3), Bits(0), Bits(5)]


def impostor(cls, base=object, *init, **attrs):
    """An object whose `__class__` names `cls`: the instance check takes it for an instance, whatever its own type.

    The tests make such objects with tests/class_claims.py; this script keeps its own, since it
    runs without the tests on its path and its objects also carry a repr for --show and the
    `claimed` mark that `holds_impostor` looks for."""
    text = f"impostor({cls.__name__}, {base.__name__}{''.join(f', {a!r}' for a in init)}{''.join(f', {k}={v!r}' for k, v in attrs.items())})"
    made = type(f"Claims{cls.__name__}", (base,), {"__class__": property(lambda self: cls), "__repr__": lambda self: text, "claimed": cls})
    value = made(*init)
    for name, v in attrs.items():
        setattr(value, name, v)
    return value


# ---------------------------------------------------------------------------------------------
# The universe


def _impostors():
    values = []
    fields = {
        Base: [{}, {"x": 1}, {"x": "a"}],
        Derived: [{}, {"x": 1}],
        D: [{"x": 1}, {"x": "a"}],
        DSub: [{"x": 1, "y": "a"}, {"x": 1}],
        Pair: [{"a": 1, "b": None}, {"a": 1, "b": 2}],
        NT: [{"x": 1}],
        Span: [{"lo": 1, "label": "a"}],
    }
    for cls in ENUMS + CLASSES + DATACLASSES + NAMED_TUPLES + SUBCLASSES:
        for base in (object, int, str, MyInt, list, tuple, dict):
            for attrs in fields.get(cls, [{}]):
                values.append(impostor(cls, base, **attrs))
    values += [impostor(NT, tuple, (1,)), impostor(Span, tuple, (1, "a")), impostor(Size, int, 1), impostor(Tone, str, "lo"), impostor(MyStr, str, "a")]
    return values


NUMBERS = [
    True, False, -2, -1, 0, 1, 2, 3, 4, 6, 2**53, 2**53 + 1, 2**53 + 2, 2**70, 10**400, MyInt(1), MyInt(2),
    -2.0, -1.0, -0.5, -0.0, 0.0, 5e-324, 0.5, 1.0, 1.5, 2.0, 3.0, 4.5, 6.0, float(2**53), float(2**53 + 2),
    math.inf, -math.inf, math.nan, MyFloat(0.5),
]  # fmt: skip
TEXTS = ["", "a", "b", "ab", "abc", "g", "lo", "hi", "calm", "two", MyStr("a"), MyStr("lo"), b"", b"a", b"ab", b"lo"]
INSTANCES = [
    Base(), Base(x=1), Base(x="a"), Derived(x=1), Derived(), DerivedChild(x=1), Unrelated(), object(),
    D(1), D("a"), D(None), D(True), D(Size.S), DSub(1, "a"), DSub(1, 2), object.__new__(D), DAndBase(1),
    Pair(1, None), Pair(1, "a"), Pair("a", 1), Marker(), NT(1), NT("a"), Span(1, "a"), Span("a", 1),
    IntAndBase(1), StrAndUnrelated("a"), ListAndUnrelated(), MyList(), MyList([0]),
]  # fmt: skip
# Values of no kind a schema names, which only complements and the top types admit.
STRANGERS = [bytearray(b"a"), 1j, fractions.Fraction(1, 2), decimal.Decimal(1), int, len, range(1), MyDict(a=0), collections.OrderedDict(a=0), MyTuple((0,))]
# Items of the containers: one value of each kind and one member of each enum, so that a
# container of one kind is told from a container of another.
ITEMS = [
    0, 1, -1, True, False, 1.0, 0.5, 2**53 + 1, MyInt(1), "a", "lo", "", MyStr("a"), b"", b"a", None,
    Color.RED, Size.S, Tone.LO, Mood.CALM, Ratio.HALF, Perm.READ, Perm(0), Bits.A, Loose.ONE, impostor(Hollow),
    D(1), NT(1), Span(1, "a"), Base(x=1), Unrelated(), Marker(), MyList(), [], (), {},
]  # fmt: skip
HASHABLE_ITEMS = [x for x in ITEMS if not isinstance(x, (list, dict, D, Marker))]
LISTS = [[], [[]], [[[]]], [[], [[]]], [[0]], [0, "a"], [0, 0, 0], [()], [None, None]] + [[x] for x in ITEMS]
TUPLES = [(), ((),), ((), ((),)), ([],), (0, "a"), ("a", 0), (1, "a"), (0, 0), (0, 0, 0), (None, None), (0, (1, None)), (0, (1, (2, None)))] + [(x,) for x in ITEMS] + [(x, None) for x in ITEMS]
DICTS = [
    {}, {"a": 0}, {"a": 0, "b": 0}, {"a": None, "b": "a"}, {"b": 0}, {"a": []}, {"a": [0]}, {1: 2}, {True: 0}, {1: 0, "a": 0},
    {"title": "t"}, {"title": "t", "year": 1}, {"title": "t", "year": "x"}, {"title": "t", "other": 0}, {"title": 1},
    {"v": 0, "next": {"v": 1}}, {"v": "a", "next": {"v": 0}},
] + [{"a": x} for x in ITEMS] + [{"v": x} for x in ITEMS] + [{"title": x} for x in ITEMS]  # fmt: skip
SETS = [set(), {0, "a"}, frozenset(), frozenset({0, "a"})] + [{x} for x in HASHABLE_ITEMS] + [frozenset({x}) for x in HASHABLE_ITEMS]
UNIVERSE = NUMBERS + TEXTS + MEMBERS + INSTANCES + _impostors() + STRANGERS + [None] + LISTS + TUPLES + DICTS + SETS


def holds_impostor(value):
    if "claimed" in type(value).__dict__:
        return True
    if type(value) in (list, tuple, set, frozenset):
        return any(holds_impostor(x) for x in value)
    if type(value) is dict:
        return any(holds_impostor(x) for x in value.values())
    return False


# A direction that only these values witness is refuted only by reasoning that allows for them.
CLAIMING = frozenset(i for i, x in enumerate(UNIVERSE) if holds_impostor(x))


# ---------------------------------------------------------------------------------------------
# Schemas. A side is a (label, schema) pair; the label names the kind of schema, and a
# direction's category is "left label vs right label".

LITERAL_PLAIN = [True, False, 1, 0, 1.0, 0.0, 2, 0.5, "", "a", "g", "lo", "calm", "two", b"", b"a", None]
NUMBER_POINTS = [-1, 0, 1, 2, 0.5, 1.5, -0.0, 2**53 + 1, float(2**53)]
SIZED_CONTAINERS = [lambda x: list[x], lambda x: set[x], lambda x: frozenset[x], lambda x: tuple[x, ...], lambda x: dict[str, x]]


def literal(rng, values, most=3):
    return Literal[tuple(rng.choice(values) for _ in range(rng.randint(1, most)))]


def builtin_or_none(rng):
    return ("None", None) if rng.random() < 0.3 else ("builtin", rng.choice(BUILTINS))


def pick_class(rng):
    label, classes = rng.choice([("class", CLASSES), ("dataclass", DATACLASSES), ("namedtuple", NAMED_TUPLES), ("builtin subclass", SUBCLASSES)])
    return label, rng.choice(classes)


def number_refinement(rng):
    base = rng.choice([int, float, bool, Size, Bits, Ratio, MyInt, Any, Literal[0, 1, 2, 1.5, "a"]])
    constraints = []
    for _ in range(rng.randint(1, 2)):
        if rng.random() < 0.75:
            constraints.append(rng.choice([at.Gt, at.Ge, at.Lt, at.Le])(rng.choice(NUMBER_POINTS)))
        else:
            constraints.append(at.MultipleOf(rng.choice([2, 3, 0.5, 1.5, 1.0])))
    return Annotated[(base, *constraints)]


def length_refinement(rng, children=None):
    sized = [str, bytes, Tone, Mood, MyStr, Any, Literal["", "a", b"ab"]]
    if children is not None:
        sized.append(rng.choice(SIZED_CONTAINERS)(children(rng)))
    constraints = [rng.choice([at.MinLen, at.MaxLen])(rng.randint(0, 2)) for _ in range(rng.randint(1, 2))]
    return Annotated[(rng.choice(sized), *constraints)]


def leaf(rng):
    """Any leaf schema, with the label of its kind."""
    r = rng.random()
    if r < 0.12:
        return "builtin", rng.choice(BUILTINS)
    if r < 0.17:
        return "None", None
    if r < 0.21:
        return "top", rng.choice(TOPS + [nothing])
    if r < 0.25:
        return "container", rng.choice(CONTAINER_KINDS)
    if r < 0.40:
        return "enum", rng.choice(ENUMS)
    if r < 0.55:
        return pick_class(rng)
    if r < 0.58:
        return "typeddict", Movie
    if r < 0.66:
        return "literal", literal(rng, LITERAL_PLAIN)
    if r < 0.72:
        return "member literal", literal(rng, MEMBERS)
    if r < 0.76:
        return "mixed literal", literal(rng, LITERAL_PLAIN + MEMBERS)
    if r < 0.88:
        return "annotated", number_refinement(rng)
    return "annotated", length_refinement(rng)


def random_schema(rng, budget=4):
    """A random combination of leaves under unions, intersections, complements, containers and recursion."""
    if budget <= 1 or rng.random() < 0.4:
        return leaf(rng)[1]

    def child(r):
        return random_schema(r, budget // 2)

    r = rng.random()
    if r < 0.15:
        return union(child(rng), child(rng))
    if r < 0.27:
        return intersection(child(rng), child(rng))
    if r < 0.37:
        return complement(child(rng))
    if r < 0.42:
        return union(None, child(rng))
    x = child(rng)
    y = child(rng)
    shapes = [
        lambda: list[x],
        lambda: set[x],
        lambda: frozenset[x],
        lambda: dict[str, x],
        lambda: tuple[x, ...],
        lambda: tuple[x, y],
        lambda: tuple[x],
        lambda: tuple[()],
        lambda: tuple[x, *tuple[y, ...]],
        lambda: dict[Literal["a", 1, True], x],
        lambda: {"a": x, "b?": y},
        lambda: length_refinement(rng, child),
        lambda: recursive(lambda s: union(x, list[s])),
        lambda: recursive(lambda s: union(None, tuple[x, s])),
        lambda: recursive(lambda s: {"v": x, "next?": s}),
        lambda: recursive(lambda s: union(x, list[complement(s)])),
        lambda: recursive(lambda s: intersection(x, complement(tuple[s, ...]))),
    ]
    return rng.choice(shapes)()


# Each branch returns (left side, right side, left within right by construction, right within
# left by construction). A pair built to hold an inclusion makes "not_subset" wrong in that
# direction whatever the universe holds.


def scalar_vs_enum(rng):
    return builtin_or_none(rng), ("enum", rng.choice(ENUMS)), False, False


def scalar_vs_class(rng):
    return builtin_or_none(rng), pick_class(rng), False, False


def enum_vs_enum(rng):
    return ("enum", rng.choice(ENUMS)), ("enum", rng.choice(ENUMS)), False, False


def class_vs_class(rng):
    if rng.random() < 0.4:
        sub, sup = rng.choice([(Derived, Base), (DSub, D), (DerivedChild, Base), (MyInt, int), (MyStr, str), (MyList, list), (Size, int), (Tone, str), (Bits, int), (Mood, str), (Ratio, float)])
        return ("subclass", sub), ("its base", sup), False, False
    return pick_class(rng), pick_class(rng), False, False


def class_vs_enum(rng):
    return pick_class(rng), ("enum", rng.choice(ENUMS)), False, False


def optional_vs_base(rng):
    label, x = leaf(rng) if rng.random() < 0.5 else rng.choice([("enum", rng.choice(ENUMS)), pick_class(rng), ("builtin", rng.choice(BUILTINS))])
    return (f"Optional[{label}]", Optional[x]), (label, x), False, True


def member_literal_vs_literal(rng):
    return ("member literal", literal(rng, MEMBERS, 2)), ("literal", literal(rng, LITERAL_PLAIN)), False, False


def literal_vs_kind(rng):
    left = rng.choice([("literal", literal(rng, LITERAL_PLAIN, 2)), ("member literal", literal(rng, MEMBERS, 2))])
    right = rng.choice([("enum", rng.choice(ENUMS)), ("builtin", rng.choice(BUILTINS)), pick_class(rng), ("None", None)])
    return left, right, False, False


def enum_vs_own_members(rng):
    e = rng.choice([e for e in ENUMS if list(e)])
    members = list(e)
    kept = members if rng.random() < 0.5 else members[: rng.randint(1, len(members))]
    return ("enum", e), ("member literal", Literal[tuple(kept)]), False, True


def typeddict_vs_mapping(rng):
    right = rng.choice([("dict", dict), ("dict", dict[str, leaf(rng)[1]]), ("record", {"title": str}), ("record", {"title": str, "year?": int}), ("record", {"title": rng.choice(BUILTINS)})])
    return ("typeddict", Movie), right, False, False


def container_vs_container(rng):
    x, y = leaf(rng), leaf(rng)
    make = rng.choice(SIZED_CONTAINERS)
    other = make if rng.random() < 0.7 else rng.choice(SIZED_CONTAINERS)
    return (f"container of {x[0]}", make(x[1])), (f"container of {y[0]}", other(y[1])), False, False


def refinement_vs(rng):
    a = number_refinement(rng) if rng.random() < 0.7 else length_refinement(rng)
    right = rng.choice([("annotated", number_refinement(rng)), ("annotated", length_refinement(rng)), leaf(rng)])
    return ("annotated", a), right, False, False


def union_vs_leaf(rng):
    x, y = leaf(rng), leaf(rng)
    right = x if rng.random() < 0.4 else leaf(rng)
    return ("union", union(x[1], y[1])), right, False, right is x


def intersection_vs_leaf(rng):
    x, y = leaf(rng), leaf(rng)
    right = x if rng.random() < 0.4 else leaf(rng)
    return ("intersection", intersection(x[1], y[1])), right, right is x, False


def complement_vs_leaf(rng):
    x, y = leaf(rng), leaf(rng)
    if rng.random() < 0.3:
        # x without y, spelt through two complements
        return ("~(~x|y)", complement(union(complement(x[1]), y[1]))), x, True, False
    right = rng.choice([y, ("complement", complement(y[1]))])
    return ("complement", complement(x[1])), right, False, False


def recursive_vs(rng):
    x = leaf(rng)[1]
    left = rng.choice([recursive(lambda s: union(x, list[s])), recursive(lambda s: union(None, tuple[x, s])), recursive(lambda s: {"v": x, "next?": s})])
    return ("recursive", left), rng.choice([("random", random_schema(rng)), ("container", list[leaf(rng)[1]]), leaf(rng)]), False, False


def random_vs_random(rng):
    return ("random", random_schema(rng)), ("random", random_schema(rng)), False, False


def derived(rng):
    a, c = random_schema(rng, 3), random_schema(rng, 3)
    return rng.choice([
        (("a", a), ("a&~c", intersection(a, complement(c))), False, True),
        (("a", a), ("a|c", union(a, c)), True, False),
        (("a&c", intersection(a, c)), ("a", a), True, False),
        (("a|c", union(a, c)), ("c|a", union(c, a)), True, True),
        (("~(a|c)", complement(union(a, c))), ("~a", complement(a)), True, False),
        (("~(~a|c)", complement(union(complement(a), c))), ("a", a), True, False),
    ])  # fmt: skip


BRANCHES = [
    (10, scalar_vs_enum),
    (10, scalar_vs_class),
    (4, enum_vs_enum),
    (8, class_vs_class),
    (4, class_vs_enum),
    (8, optional_vs_base),
    (6, member_literal_vs_literal),
    (6, literal_vs_kind),
    (3, enum_vs_own_members),
    (2, typeddict_vs_mapping),
    (6, container_vs_container),
    (4, refinement_vs),
    (4, union_vs_leaf),
    (3, intersection_vs_leaf),
    (3, complement_vs_leaf),
    (2, recursive_vs),
    (12, random_vs_random),
    (8, derived),
]


# ---------------------------------------------------------------------------------------------
# Measuring


def shown_text(text, width=SHOWN_WIDTH):
    return text if len(text) <= width else text[: width - 1] + "…"


def shown(value, width=SHOWN_WIDTH):
    return shown_text(repr(value), width)


@dataclasses.dataclass
class Tally:
    directions: int = 0
    truly_not: int = 0
    refuted: int = 0  # truly not a subset, answered "not_subset"
    undecided: int = 0  # truly not a subset, answered "undecided"
    unsound: int = 0
    claiming_only: int = 0  # truly not a subset, with only objects claiming a class as witnesses
    claiming_only_refuted: int = 0
    possibly: int = 0  # no witness in the universe
    possibly_subset: int = 0
    possibly_undecided: int = 0
    possibly_not: int = 0

    def reach(self):
        return 100.0 * self.refuted / self.truly_not if self.truly_not else float("nan")

    def plain_reach(self):
        plain = self.truly_not - self.claiming_only
        return 100.0 * (self.refuted - self.claiming_only_refuted) / plain if plain else float("nan")


class Run:
    def __init__(self):
        self.members = {}
        self.totals = Tally()
        self.by_branch = collections.defaultdict(Tally)
        self.by_category = collections.defaultdict(Tally)
        self.undecided = collections.Counter()
        self.undecided_detail = {}
        self.distinct = {}  # (left repr, right repr) -> answered "not_subset", truly-not-subset directions only
        self.unsound = []
        self.slow = []
        self.errors = collections.Counter()
        self.rejected = collections.Counter()
        self.empty_checks = 0

    def member_set(self, v):
        key = (v, repr(v))
        found = self.members.get(key)
        if found is None:
            check = v.is_valid
            found = frozenset(i for i, x in enumerate(UNIVERSE) if check(x))
            self.members[key] = found
        return found

    def timed(self, what, call, *args):
        started = time.perf_counter()
        try:
            return call(*args)
        except Exception as e:  # a relation question must answer, never raise
            self.errors[f"{what}: {type(e).__name__}: {e}"] += 1
            return None
        finally:
            spent = time.perf_counter() - started
            if spent > SLOW_SECONDS:
                text = f"SLOW {spent:.1f} s: {what} {shown(call.__self__)} {shown(args[0]) if args else ''}"
                self.slow.append(text)
                print(text, flush=True)

    def report_unsound(self, text):
        self.unsound.append(text)
        print("UNSOUND " + text, flush=True)

    def direction(self, branch, category, left, right, ml, mr, within):
        answer = self.timed("relation_to", left.relation_to, right)
        if answer is None:
            return
        outside = ml - mr
        tallies = (self.totals, self.by_branch[branch], self.by_category[category])
        for t in tallies:
            t.directions += 1
        if within and answer == "not_subset":
            self.report_unsound(f"not_subset for a pair built as a subset [{category}]: {shown(left)} -> {shown(right)}")
        if outside:
            plain = outside - CLAIMING
            witness = UNIVERSE[min(plain or outside)]
            if within:
                self.report_unsound(f"membership breaks an inclusion built into the pair [{category}]: {shown(left)} -> {shown(right)}, witness {shown(witness)}")
            for t in tallies:
                t.truly_not += 1
                t.claiming_only += not plain
                t.claiming_only_refuted += not plain and answer == "not_subset"
            key = (repr(left), repr(right))
            self.distinct[key] = answer == "not_subset"
            if answer == "not_subset":
                for t in tallies:
                    t.refuted += 1
            elif answer == "undecided":
                for t in tallies:
                    t.undecided += 1
                self.undecided[key] += 1
                self.undecided_detail.setdefault(key, (category, witness))
            else:
                for t in tallies:
                    t.unsound += 1
                self.report_unsound(f"{answer!r} [{category}]: {shown(left)} -> {shown(right)}, witness {shown(witness)}")
        else:
            for t in tallies:
                t.possibly += 1
                if answer == "subset":
                    t.possibly_subset += 1
                elif answer == "undecided":
                    t.possibly_undecided += 1
                else:
                    t.possibly_not += 1

    def check_empty(self, v, ms, what):
        self.empty_checks += 1
        if ms and self.timed("is_empty", v.is_empty):
            self.report_unsound(f"is_empty() True for {what} {shown(v)}, member {shown(UNIVERSE[min(ms)])}")

    def pair(self, branch, la, a, lb, b, a_within_b, b_within_a):
        try:
            va, vb = Validator(a), Validator(b)
        except Exception as e:  # the grammar drew a schema the compiler refuses; counted, not measured
            self.rejected[f"{type(e).__name__}: {e}"] += 1
            return
        ma, mb = self.member_set(va), self.member_set(vb)
        self.direction(branch, f"{la} vs {lb}", va, vb, ma, mb, a_within_b)
        self.direction(branch, f"{lb} vs {la}", vb, va, mb, ma, b_within_a)
        self.check_empty(va, ma, "the left side")
        self.check_empty(vb, mb, "the right side")
        try:
            both = intersection(va, vb)
        except Exception as e:  # a size bound of the combined schema
            self.rejected[f"intersection: {type(e).__name__}: {e}"] += 1
            return
        self.check_empty(both, ma & mb, "the intersection")


def print_tally(name, c):
    reach = f"{c.reach():.1f}" if c.truly_not else "-"
    print(f"  {shown_text(name, 44):<44} {c.directions:>6} {c.truly_not:>6} {c.refuted:>7} {c.undecided:>6} {reach:>6} {c.claiming_only:>6}             {c.possibly_subset:>6} {c.possibly_undecided:>6} {c.possibly_not:>5}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=20000, help="schema pairs to draw (default 20000)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the generator (default 0)")
    parser.add_argument("--show", type=int, default=30, help="undecided truly-not-subset directions to list (default 30)")
    args = parser.parse_args(argv)

    rng = random.Random(args.seed)
    weights = [w for w, _ in BRANCHES]
    run = Run()
    started = time.perf_counter()
    for _ in range(args.pairs):
        (branch,) = rng.choices([b for _, b in BRANCHES], weights)
        (la, a), (lb, b), a_within_b, b_within_a = branch(rng)
        run.pair(branch.__name__, la, a, lb, b, a_within_b, b_within_a)
    spent = time.perf_counter() - started

    t = run.totals
    distinct_refuted = sum(run.distinct.values())
    print(f"relation reach: {args.pairs} pairs (seed {args.seed}), {t.directions} directions asked, universe of {len(UNIVERSE)} values, {spent:.0f} s")
    print(f"  truly not subset: {t.truly_not} directions; not_subset {t.refuted}, undecided {t.undecided}, subset {t.unsound} (unsound)")
    print(f"  reach: {t.reach():.1f}% of the directions; {distinct_refuted} of {len(run.distinct)} distinct directions ({100.0 * distinct_refuted / max(1, len(run.distinct)):.1f}%)")
    print(f"  witnessed only by objects whose __class__ names a class: {t.claiming_only} directions, {t.claiming_only_refuted} refuted; reach on the others: {t.plain_reach():.1f}%")
    print(f"  possibly subset (no witness in the universe): {t.possibly} directions; subset {t.possibly_subset}, undecided {t.possibly_undecided}, not_subset {t.possibly_not}")
    print(f"  is_empty asked {run.empty_checks} times; unsound answers in all: {len(run.unsound)}; slow questions (> {SLOW_SECONDS:g} s): {len(run.slow)}")
    for text, n in run.rejected.most_common(10):
        print(f"  rejected by the compiler ({n}): {shown_text(text)}")
    for text, n in run.errors.most_common(10):
        print(f"  RAISED ({n}): {shown_text(text)}")

    header = f"{'asked':>6} {'truly':>6} {'refuted':>7} {'undec':>6} {'reach':>6} {'claim':>6}   possibly: {'subset':>6} {'undec':>6} {'not':>5}"
    print(f"\nby generator branch (both directions of its pairs):\n  {'branch':<44} {header}")
    for _, branch in BRANCHES:
        print_tally(branch.__name__, run.by_branch[branch.__name__])
    print(f"\nby category (left vs right) with undecided truly-not-subset directions, most first:\n  {'category':<44} {header}")
    rows = sorted(run.by_category.items(), key=lambda kv: (-kv[1].undecided, kv[0]))
    undecided_rows = [c for _, c in rows if c.undecided]
    for name, c in rows[:CATEGORY_ROWS]:
        if c.undecided:
            print_tally(name, c)
    more = undecided_rows[CATEGORY_ROWS:]
    if more:
        print(f"  ... {len(more)} more categories with {sum(c.undecided for c in more)} undecided directions in all")
    print(f"  ... {len(rows) - len(undecided_rows)} categories with none undecided")

    if args.show:
        print(f"\nmost frequent undecided truly-not-subset directions (top {args.show}):")
        for (left, right), n in run.undecided.most_common(args.show):
            category, witness = run.undecided_detail[(left, right)]
            print(f"  {n:>5}  {shown_text(left, 70)}  ->  {shown_text(right, 70)}")
            print(f"         [{category}] witness {shown(witness)}")

    if run.unsound:
        print(f"\n{len(run.unsound)} UNSOUND answers:")
        for text in run.unsound:
            print("  " + text)
    return 1 if run.unsound or run.errors else 0


if __name__ == "__main__":
    sys.exit(main())
