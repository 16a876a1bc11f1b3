"""Generated schemas with bounds, divisors, lengths, patterns and literals: decided relations agree with membership, by brute force over a finite universe and against generated values."""

import math
import re
from typing import Annotated, Literal, Union

import annotated_types as at
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from class_claims import claiming
from kestrune import Validator, complement, intersection, recursive, union
from test_properties import MyBytes, MyFloat, MyInt, MyStr

SETTINGS = settings(
    deadline=None,
    derandomize=True,
    max_examples=300,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)






SMALLEST = 5e-324
FLOAT_POINTS = [-1.0, -0.0, 0.0, SMALLEST, 1.0]
PATTERNS = ["a*", "[ab]", "a|ab", "b+", "(ab)*", "[ab]{2}"]

# A schema is a tree of tuples; `spec_of` builds the spec the compiler reads.
SCALAR_LEAVES = st.one_of(
    st.sampled_from([("kind", int), ("kind", float), ("kind", str), ("kind", bytes), ("kind", bool), ("kind", None), ("cls", MyInt)]),
    st.tuples(st.just("ints"), st.integers(-2, 2), st.integers(-2, 2)),
    st.tuples(st.sampled_from(["gt", "lt"]), st.integers(-2, 2)),
    st.tuples(st.just("mult"), st.sampled_from([2, 3])),
    st.tuples(st.just("lit"), st.sampled_from([-1, 0, 1, 2, True, False, "", "a", "ab", b"", b"a", 0.0, -0.0, 1.0, None])),
    # literal sets of one kind, which an int range, a pattern or a length may or may not cover
    st.tuples(st.just("lits"), st.sampled_from([(0, 1), (-1, 0, 1), ("a", "b"), ("", "a", "ab"), (b"", b"a"), (0.0, 1.0)])),
    st.tuples(st.just("ints_without_bools"), st.integers(-2, 2), st.integers(-2, 2)),
    st.tuples(st.sampled_from(["fge", "fgt", "fle", "flt"]), st.sampled_from(FLOAT_POINTS)),
    st.tuples(st.just("pat"), st.sampled_from(PATTERNS)),
    st.tuples(st.sampled_from(["minlen", "maxlen"]), st.sampled_from([str, bytes]), st.integers(0, 2)),
)

ITEM_LEAVES = st.one_of(
    st.sampled_from([("kind", int), ("kind", bool), ("kind", str)]),
    st.tuples(st.just("lit"), st.sampled_from([0, 1, True, "a"])),
    st.tuples(st.just("ints"), st.integers(0, 1), st.integers(0, 1)),
)


def _combine(children):
    return st.one_of(
        st.tuples(st.just("union"), children, children),
        st.tuples(st.just("intersection"), children, children),
        st.tuples(st.just("complement"), children),
    )


ITEMS = st.recursive(ITEM_LEAVES, _combine, max_leaves=2)

TOP_LEAVES = st.one_of(
    SCALAR_LEAVES,
    st.tuples(st.just("tuple"), st.lists(ITEMS, max_size=2).map(tuple)),
    st.tuples(st.just("one_key"), ITEMS, st.booleans()),
)

SCHEMAS = st.recursive(TOP_LEAVES, _combine, max_leaves=5)


def spec_of(node):
    kind = node[0]
    if kind == "kind":
        return node[1]
    if kind == "cls":
        return node[1]
    if kind == "ints":
        return Annotated[int, at.Ge(node[1]), at.Le(node[2])]
    if kind == "gt":
        return Annotated[int, at.Gt(node[1])]
    if kind == "lt":
        return Annotated[int, at.Lt(node[1])]
    if kind == "mult":
        return Annotated[int, at.MultipleOf(node[1])]
    if kind in ("lit", "lits"):
        return Literal[node[1]]
    if kind == "ints_without_bools":
        return intersection(Annotated[int, at.Ge(node[1]), at.Le(node[2])], complement(bool))
    if kind in ("fge", "fgt", "fle", "flt"):
        constraint = {"fge": at.Ge, "fgt": at.Gt, "fle": at.Le, "flt": at.Lt}[kind]
        return Annotated[float, constraint(node[1])]
    if kind == "pat":
        return Annotated[str, re.compile(node[1])]
    if kind in ("minlen", "maxlen"):
        constraint = at.MinLen if kind == "minlen" else at.MaxLen
        return Annotated[node[1], constraint(node[2])]
    if kind == "tuple":
        items = tuple(spec_of(n) for n in node[1])
        return tuple[items] if items else tuple[()]
    if kind == "list":
        return list[spec_of(node[1])]
    if kind == "set":
        return set[spec_of(node[1])]
    if kind == "record":
        return {"a": spec_of(node[1]), "b?": spec_of(node[2])}
    if kind == "one_key":
        return {"a" if node[2] else "a?": spec_of(node[1])}
    if kind == "rec":
        body = spec_of(node[1])
        return recursive(lambda s: union(body, list[s]))
    if kind == "union":
        return union(spec_of(node[1]), spec_of(node[2]))
    if kind == "intersection":
        return intersection(spec_of(node[1]), spec_of(node[2]))
    if kind == "complement":
        return complement(spec_of(node[1]))
    raise AssertionError(kind)


# ---------------------------------------------------------------------------------------------
# A finite universe
#
# Every schema is met with FRAME, whose set falls into finitely many classes of values that no
# generated schema tells apart; UNIVERSE holds one value of each class (and a few more), so
# membership over UNIVERSE tells the true answer of every relation between framed schemas.
# Floats: each bound point, the open gaps between them, and neighbours of the points; texts and
# bytes of up to two letters; int, float, str and bytes subclass instances beside the values
# they equal; tuples and one-key dicts of a few items. The frame is kept shallow, so that framed schemas stay within the depth the
# translation into tables allows.

ITEM_FRAME = Literal[0, 1, True, False, "a"]
FRAME = union(
    Annotated[int, at.Ge(-3), at.Le(3)],
    Annotated[float, at.Ge(-1.0), at.Le(1.0)],
    Annotated[str, re.compile("[ab]{0,2}")],
    Annotated[bytes, at.MaxLen(2)],
    None,
    tuple[()],
    tuple[ITEM_FRAME],
    tuple[ITEM_FRAME, ITEM_FRAME],
    {"a?": ITEM_FRAME},
)

INTS = list(range(-3, 4)) + [MyInt(i) for i in range(-3, 4)] + [True, False]
FLOATS = [
    -1.0, math.nextafter(-1.0, 0), -0.5, -SMALLEST, -0.0, 0.0, SMALLEST, 2 * SMALLEST, 0.5,
    math.nextafter(1.0, 0), 1.0, MyFloat(0.0), MyFloat(-0.0), MyFloat(0.5), MyFloat(1.0), MyFloat(-1.0),
]
TEXTS = ["", "a", "b", "aa", "ab", "ba", "bb", MyStr(""), MyStr("a"), MyStr("ab")]
BYTES = [b"", b"a", b"b", b"ab", b"ba", MyBytes(b""), MyBytes(b"a")]
ITEM_VALUES = [0, 1, True, False, "a"]
TUPLES = [()] + [(x,) for x in ITEM_VALUES] + [(x, y) for x in ITEM_VALUES for y in ITEM_VALUES]
DICTS = [{}] + [{"a": x} for x in ITEM_VALUES]


# Values of other kinds that pass the instance check of the int subclass the schemas name.
CLAIMANTS = [claiming(MyInt, float, 0.5), claiming(MyInt, str, "a"), claiming(MyInt, bytes, b""), claiming(MyInt, tuple, ()), claiming(MyInt, dict, {})]
UNIVERSE = INTS + FLOATS + TEXTS + BYTES + [None] + TUPLES + DICTS + CLAIMANTS


def framed(node):
    return Validator(intersection(FRAME, spec_of(node)))


def members(v):
    return [x for x in UNIVERSE if v.is_valid(x)]


def test_the_frame_is_finite_up_to_the_universe():
    # Sanity of the construction: every universe value lies in the frame.
    frame = Validator(FRAME)
    assert [x for x in UNIVERSE if not frame.is_valid(x)] == []


def check_against_brute_force(a, b):
    va, vb = framed(a), framed(b)
    ma, mb = members(va), members(vb)
    outside = [x for x in ma if not vb.is_valid(x)]
    answer = va.relation_to(vb)
    if answer == "subset":
        assert outside == [], (repr(va), repr(vb), outside[:3])
    elif answer == "not_subset":
        assert outside, (repr(va), repr(vb))
    if va.is_empty():
        assert ma == [], repr(va)
    if va.is_equivalent(vb):
        assert ma == mb and outside == [], (repr(va), repr(vb))


@SETTINGS
@given(SCHEMAS, SCHEMAS)
def test_decided_answers_agree_with_brute_force(a, b):
    check_against_brute_force(a, b)


LITERAL_SETS = st.tuples(st.just("lits"), st.sampled_from([(0,), (0, 1), (-1, 0, 1), ("a",), ("a", "b"), ("", "a", "ab"), (b"", b"a"), (0.0,), (-0.0, 1.0), (True,)]))
# Schemas whose sets hold values equal to literals but of other types (True for 1, subclass
# instances), met with literal sets of every kind.
LITERAL_NEIGHBOURS = st.one_of(
    st.tuples(st.just("ints"), st.integers(-1, 1), st.integers(-1, 1)),
    st.tuples(st.just("ints_without_bools"), st.integers(-1, 1), st.integers(-1, 1)),
    st.tuples(st.just("pat"), st.sampled_from(["a", "[ab]", "a|ab", "(a|b)?"])),
    st.tuples(st.just("maxlen"), st.sampled_from([str, bytes]), st.integers(0, 1)),
    st.tuples(st.sampled_from(["fge", "fle"]), st.sampled_from([0.0, 1.0])),
    st.tuples(st.just("union"), LITERAL_SETS, st.sampled_from([("cls", MyInt), ("kind", bool), ("lit", True)])),
)


@SETTINGS
@given(LITERAL_SETS, LITERAL_NEIGHBOURS, st.booleans())
def test_literals_against_the_values_equal_to_them(lits, other, literals_left):
    a, b = (lits, other) if literals_left else (other, lits)
    check_against_brute_force(a, b)


# ---------------------------------------------------------------------------------------------
# Any schema, recursion and records included, against generated values


def _records(children):
    return st.tuples(st.just("record"), children, children)


def _extend(children):
    return st.one_of(
        _combine(children),
        st.tuples(st.just("tuple"), st.lists(children, max_size=2).map(tuple)),
        st.tuples(st.just("list"), children),
        st.tuples(st.just("set"), children),
        _records(children),
        st.tuples(st.just("rec"), children),
    )


OPEN_SCHEMAS = st.recursive(SCALAR_LEAVES, _extend, max_leaves=6)


SCALAR_VALUES = st.one_of(
    st.sampled_from(UNIVERSE),
    st.integers(-4, 4),
    st.integers(),
    st.integers(-4, 4).map(MyInt),
    st.booleans(),
    st.sampled_from(FLOATS + [math.nan, math.inf, -math.inf, 2.0, -2.0, 1e-300, MyFloat(math.nan)]),
    st.floats(),
    st.text(alphabet="ab\u00e9\ud800", max_size=3),
    st.text(alphabet="ab", max_size=3).map(MyStr),
    st.binary(max_size=3),
    st.binary(max_size=2).map(MyBytes),
    st.none(),
)


def _hashable(x):
    try:
        hash(x)
    except TypeError:
        return False
    return True


VALUES = st.recursive(
    SCALAR_VALUES,
    lambda c: st.one_of(
        st.lists(c, max_size=3),
        st.lists(c, max_size=3).map(tuple),
        st.lists(c, max_size=3).map(lambda xs: {x for x in xs if _hashable(x)}),
        st.fixed_dictionaries({"a": c}, optional={"b": c}),
    ),
    max_leaves=5,
)


@SETTINGS
@given(OPEN_SCHEMAS, OPEN_SCHEMAS, st.lists(VALUES, min_size=1, max_size=12))
def test_no_subset_and_no_emptiness_is_contradicted_by_a_value(a, b, values):
    va, vb = Validator(spec_of(a)), Validator(spec_of(b))
    if va.relation_to(vb) == "subset":
        for x in values:
            if va.is_valid(x):
                assert vb.is_valid(x), (repr(va), repr(vb), x)
    if va.is_empty():
        assert not any(va.is_valid(x) for x in values), repr(va)
    if va.is_equivalent(vb):
        assert all(va.is_valid(x) == vb.is_valid(x) for x in values), (repr(va), repr(vb))
