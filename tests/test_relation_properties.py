"""Generated schemas: every decided relation answer agrees with membership, by brute force where the sets are small."""

from typing import Literal

from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from kestrune import Validator, complement, intersection, union
from test_properties import SCHEMAS, spec_of, values_for

SETTINGS = settings(
    deadline=None,
    derandomize=True,
    max_examples=300,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

# ---------------------------------------------------------------------------------------------
# Schemas over a small universe
#
# Items are built from a few literals, None and bool with union, intersection and complement;
# the top level adds one- and two-item tuples and a two-key closed record of items, and
# combines those the same way. Every predicate such a schema can test is settled by one of the
# values below, so testing them all tells the true answer of any relation between two schemas.

ITEM_LEAVES = st.sampled_from(
    [("lit", 0), ("lit", 1), ("lit", 2), ("lit", "a"), ("lit", "b"), ("lit", True), ("none",), ("bool",)]
)

ITEMS = st.recursive(
    ITEM_LEAVES,
    lambda c: st.one_of(
        st.tuples(st.just("union"), c, c),
        st.tuples(st.just("intersection"), c, c),
        st.tuples(st.just("complement"), c),
    ),
    max_leaves=4,
)

TOP_LEAVES = st.one_of(
    ITEMS,
    st.tuples(st.just("tuple_fixed"), st.lists(ITEMS, min_size=1, max_size=2).map(tuple)),
    st.tuples(st.just("record"), st.tuples(st.tuples(st.just("a"), st.booleans(), ITEMS), st.tuples(st.just("b"), st.booleans(), ITEMS))),
)

SMALL = st.recursive(
    TOP_LEAVES,
    lambda c: st.one_of(
        st.tuples(st.just("union"), c, c),
        st.tuples(st.just("intersection"), c, c),
        st.tuples(st.just("complement"), c),
    ),
    max_leaves=4,
)

# One value per class of scalars the items tell apart, and something of every other kind.
SCALARS = [0, 1, 2, "a", "b", None, True, False, 7, "z", 1.5, b"a", (), {}, []]
UNIVERSE = (
    SCALARS
    + [(x,) for x in SCALARS]
    + [(x, y) for x in SCALARS for y in SCALARS]
    + [(0, 0, 0), {"c": 0}, {"a": 0, "c": 0}]
    + [{"a": x} for x in SCALARS]
    + [{"b": y} for y in SCALARS]
    + [{"a": x, "b": y} for x in SCALARS for y in SCALARS]
)


def small_validator(node):
    return Validator(spec_of(node))


def members(v):
    return [x for x in UNIVERSE if v.is_valid(x)]


@SETTINGS
@given(SMALL, SMALL)
def test_decided_answers_agree_with_brute_force(a, b):
    va, vb = small_validator(a), small_validator(b)
    outside = [x for x in members(va) if not vb.is_valid(x)]
    answer = va.relation_to(vb)
    if answer == "subset":
        assert outside == [], (repr(va), repr(vb), outside[:3])
    elif answer == "not_subset":
        assert outside, (repr(va), repr(vb))
    assert va.is_subtype_of(vb) is (answer == "subset")
    assert vb.is_subtype_of(va) is (vb.relation_to(va) == "subset")


@SETTINGS
@given(SMALL)
def test_emptiness_agrees_with_brute_force(a):
    v = small_validator(a)
    if v.is_empty():
        assert members(v) == [], repr(v)


@SETTINGS
@given(SMALL, SMALL)
def test_equivalence_is_symmetric_and_agrees_with_both_inclusions(a, b):
    va, vb = small_validator(a), small_validator(b)
    equivalent = va.is_equivalent(vb)
    assert vb.is_equivalent(va) is equivalent
    if equivalent:
        assert va.relation_to(vb) == "subset" and vb.relation_to(va) == "subset"
        assert members(va) == members(vb)


# ---------------------------------------------------------------------------------------------
# Any generated schema: no "subset" and no emptiness is contradicted by a generated value


@st.composite
def pair_with_values(draw):
    a = draw(SCHEMAS)
    b = draw(SCHEMAS)
    values = draw(st.lists(values_for(a), min_size=1, max_size=8))
    return a, b, values


def compiled_or_skip(node):
    try:
        return Validator(spec_of(node))
    except NotImplementedError:
        assume(False)


@SETTINGS
@given(pair_with_values())
def test_no_subset_answer_is_contradicted_by_a_generated_member(case):
    a, b, values = case
    va, vb = compiled_or_skip(a), compiled_or_skip(b)
    answer = va.relation_to(vb)
    if answer == "subset":
        for x in values:
            if va.is_valid(x):
                assert vb.is_valid(x), (repr(va), repr(vb), x)
    if va.is_empty():
        assert not any(va.is_valid(x) for x in values), repr(va)


@SETTINGS
@given(pair_with_values())
def test_a_schema_relates_to_itself_and_its_union_with_another(case):
    a, b, values = case
    va, vb = compiled_or_skip(a), compiled_or_skip(b)
    assert va.relation_to(va) == "subset"
    assert va.is_equivalent(va)
    assert va.relation_to(union(va, vb)) != "not_subset"
    assert intersection(va, vb).relation_to(va) != "not_subset"
