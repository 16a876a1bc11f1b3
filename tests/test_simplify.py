"""Validator.simplify: the negation normal form and its folds, shown by repr; it admits what the original admits."""

import warnings
from typing import Annotated, Literal

import annotated_types as at
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from kestrune import Validator, complement, intersection, recursive, union
from test_properties import SCHEMAS, spec_of, values_for

V = Validator


def simplified(v):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return v.simplify()


CASES = [
    ("masks_covering_every_region", union(complement(union(int, str)), int, str), "anything"),
    ("masks_sharing_no_region", intersection(int, str), "nothing"),
    ("complement_through_a_union", complement(union(int, str)), "intersection(complement(int), complement(str))"),
    ("complement_through_an_intersection", complement(intersection(complement(list[int]), tuple[int, ...])),
     "list[int] | complement(tuple[int, ...])"),
    ("a_member_folding_to_anything", union(list[int], complement(intersection(int, str))), "anything"),
    ("complements_of_disjoint_schemas", union(complement(list[int]), complement(tuple[int, ...])), "anything"),
    ("disjoint_members", intersection(list[int], {"a": int}), "nothing"),
    ("nested_refinements_merge", V(Annotated[V(Annotated[int, at.Ge(1)]), at.Le(5), at.Ge(1)]),
     "Annotated[int, Ge(1), Le(5)]"),
    ("a_union_left_with_one_member", union(int, intersection(int, str)), "int"),
    ("literal_disjointness_needs_python", intersection(Literal[1], Literal[2]), "intersection(Literal[1], Literal[2])"),
    ("inside_records_and_lists", V({"a": complement(union(int, None)), "b?": list[intersection(int, str)]}),
     "{'a': intersection(complement(None), complement(int)), 'b?': list[nothing]}"),
    ("inside_a_recursion", recursive(lambda s: union(list[s], complement(union(int, str)))),
     "recursive(lambda X: list[X] | intersection(complement(int), complement(str)))"),
    ("already_simple", V(dict[str, list[int]]), "dict[str, list[int]]"),
]


@pytest.mark.parametrize(("v", "text"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_simplify_reprs(v, text):
    assert repr(simplified(v)) == text


def test_simplify_returns_a_new_validator_and_leaves_the_original():
    v = complement(union(int, str))
    before = repr(v)
    s = simplified(v)
    assert s is not v
    assert repr(v) == before


SETTINGS = settings(
    deadline=None,
    derandomize=True,
    max_examples=300,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


@st.composite
def schema_and_values(draw):
    node = draw(SCHEMAS)
    return node, draw(st.lists(values_for(node), min_size=1, max_size=6))


@SETTINGS
@given(schema_and_values())
def test_simplify_admits_exactly_what_the_original_admits(case):
    node, values = case
    try:
        v = Validator(spec_of(node))
        s = simplified(v)
    except (NotImplementedError, ValueError):
        assume(False)
    for x in values:
        assert s.is_valid(x) is v.is_valid(x), (repr(v), repr(s), x)
    assert simplified(s) == s, (repr(s), repr(simplified(s)))
