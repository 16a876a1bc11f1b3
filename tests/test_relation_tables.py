"""Relations the structural procedure leaves open, settled by descriptor tables: ranges, divisors, floats, lengths, patterns, sequences, recursion, exact literal types; and where the tables must stay undecided."""

import math
import re
from typing import Annotated, Literal, Union

import annotated_types as at
import pytest

from kestrune import Validator, complement, intersection, nothing, recursive, union
from test_properties import MyFloat, MyInt, MyStr

V = Validator


def ints(lo, hi):
    return Annotated[int, at.Ge(lo), at.Le(hi)]


def floats(*constraints):
    return Annotated[float, *constraints]


def pattern(text, base=str):
    return Annotated[base, re.compile(text)]





SMALLEST = 5e-324  # the smallest positive float
J = recursive(lambda j: Union[int, list[j]])
J_OR_STR = recursive(lambda j: Union[int, str, list[j]])

# (name, left, right, the answer of relation_to)
DECIDED = [
    # integer ranges and divisors
    ("range_within_two_touching_ranges", ints(0, 10), Union[ints(0, 5), ints(6, 10)], "subset"),
    ("range_past_a_gap", ints(0, 10), Union[ints(0, 5), ints(7, 10)], "not_subset"),
    ("multiples_of_6_within_those_of_2_or_3", Annotated[int, at.MultipleOf(6)],
     Union[Annotated[int, at.MultipleOf(2)], Annotated[int, at.MultipleOf(3)]], "subset"),
    ("int_not_within_multiples_of_2_or_3", int,
     Union[Annotated[int, at.MultipleOf(2)], Annotated[int, at.MultipleOf(3)]], "not_subset"),
    # True is an int of value 1, and an int subclass instance is an int; neither is a literal
    ("a_range_holds_true_and_subclass_instances", ints(1, 3), Literal[1, 2, 3], "not_subset"),
    ("literals_within_a_range", Literal[1, 2, 3], ints(1, 3), "subset"),
    # floats: NaN meets no bound, the zeros are one value, neighbouring floats are apart
    ("ge_0_is_gt_the_largest_negative", floats(at.Ge(0)), floats(at.Gt(-SMALLEST)), "subset"),
    ("gt_0_is_ge_the_smallest_positive", floats(at.Gt(0)), floats(at.Ge(SMALLEST)), "subset"),
    ("ge_0_not_within_gt_0", floats(at.Ge(0)), floats(at.Gt(0)), "not_subset"),
    ("negative_zero_within_ge_0", intersection(Literal[-0.0], float), floats(at.Ge(0)), "subset"),
    ("float_not_within_its_bounded_halves", float, Union[floats(at.Ge(0)), floats(at.Lt(0))], "not_subset"),
    ("a_float_zero_subclass_instance_is_no_literal", floats(at.Ge(0), at.Le(0)), Literal[0.0], "not_subset"),
    ("int_bound_without_an_exact_float", floats(at.Gt(2**53 + 1)), floats(at.Ge(2.0**53 + 2)), "subset"),
    # text and bytes lengths, patterns
    ("lengths_1_to_3_within_at_most_2_or_at_least_3", Annotated[str, at.MinLen(1), at.MaxLen(3)],
     Union[Annotated[str, at.MaxLen(2)], Annotated[str, at.MinLen(3)]], "subset"),
    ("bytes_at_most_2_not_within_at_most_1", Annotated[bytes, at.MaxLen(2)], Annotated[bytes, at.MaxLen(1)], "not_subset"),
    ("a_to_c_plus_within_a_to_d_star", pattern("[a-c]+"), pattern("[a-d]*"), "subset"),
    ("a_to_d_star_not_within_a_to_c_plus", pattern("[a-d]*"), pattern("[a-c]+"), "not_subset"),
    ("a_to_c_plus_within_min_length_1", pattern("[a-c]+"), Annotated[str, at.MinLen(1)], "subset"),
    ("a_pattern_admits_no_bytes", pattern("a", Union[str, bytes]), str, "subset"),
    ("a_pattern_and_a_length", Annotated[str, re.compile("[ab]{2,4}")],
     Annotated[str, at.MinLen(2), at.MaxLen(4)], "subset"),
    # sequences against unions of their parts
    ("a_tuple_within_rows_that_split_its_item", tuple[Union[int, str], int],
     Union[tuple[int, int], tuple[str, int]], "subset"),
    ("a_tuple_of_ranges_within_split_rows", tuple[ints(0, 10), str],
     Union[tuple[ints(0, 5), str], tuple[ints(6, 10), str]], "subset"),
    ("a_list_of_a_range_within_a_list_of_split_ranges", list[ints(0, 10)],
     list[Union[ints(0, 5), ints(6, 10)]], "subset"),
    # records against unions of records
    ("a_record_within_a_union_of_records", {"a": Union[int, str]}, Union[V({"a": int}), V({"a": str})], "subset"),
    ("a_record_past_a_union_of_records", {"a": Union[int, bytes]}, Union[V({"a": int}), V({"a": str})], "not_subset"),
    ("a_record_of_a_range_within_records_of_its_halves", {"a": ints(0, 10)},
     Union[V({"a": ints(0, 5)}), V({"a": ints(6, 10)})], "subset"),
    ("an_optional_key_within_records_with_and_without_it", {"a": int, "b?": str},
     Union[V({"a": int}), V({"a": int, "b": str})], "subset"),
    ("mixed_values_past_uniform_dicts", dict[str, int],
     Union[V({}), V(dict[str, ints(0, 10)]), V(dict[str, Annotated[int, at.Gt(10)]]), V(dict[str, Annotated[int, at.Lt(0)]])],
     "not_subset"),
    # list lengths
    ("lists_of_at_most_3_within_at_most_2_or_at_least_3", Annotated[list[int], at.MaxLen(3)],
     Union[Annotated[list[int], at.MaxLen(2)], Annotated[list[int], at.MinLen(3)]], "subset"),
    # recursion: proved through one unrolling
    ("a_list_of_the_recursion_within_a_wider_one", list[J], J_OR_STR, "subset"),
    ("a_union_within_the_recursion", Union[int, list[int]], J, "subset"),
    # literals by exact type: the reserved class of proper subclasses
    ("a_subclass_meets_no_literal", intersection(MyInt, Literal[5]), nothing, "subset"),
    ("a_literal_str_is_no_subclass_instance", Literal["a"], intersection(str, complement(MyStr)), "subset"),
    ("a_subclass_instance_is_outside_literal_and_ranges", MyInt,
     Union[Literal[5], Annotated[int, at.Ge(6)], Annotated[int, at.Le(4)]], "not_subset"),
    ("the_bools_are_their_literals", bool, Literal[True, False], "subset"),
]


@pytest.mark.parametrize(("left", "right", "expected"), [c[1:] for c in DECIDED], ids=[c[0] for c in DECIDED])
def test_the_tables_decide(left, right, expected):
    v = V(left)
    assert v.relation_to(right) == expected
    assert v.is_subtype_of(right) is (expected == "subset")


EQUIVALENT = [
    ("zeros", Literal[0.0], Literal[-0.0]),
    ("ge_0_and_gt_largest_negative", floats(at.Ge(0)), floats(at.Gt(-SMALLEST))),
    ("a_range_and_its_halves", ints(0, 10), Union[ints(0, 4), ints(5, 10)]),
    ("a_pattern_and_its_alternatives", pattern("a|b"), Union[pattern("a"), pattern("b")]),
]


@pytest.mark.parametrize(("left", "right"), [c[1:] for c in EQUIVALENT], ids=[c[0] for c in EQUIVALENT])
def test_equivalent_through_the_tables(left, right):
    assert V(left).is_equivalent(right) is True
    assert V(right).is_equivalent(left) is True


def test_not_equivalent_when_one_inclusion_fails():
    assert V(ints(0, 10)).is_equivalent(Union[ints(0, 4), ints(6, 10)]) is False


EMPTY = [
    ("no_int_between_3_and_5_is_a_multiple_of_5", Annotated[int, at.Gt(3), at.Lt(5), at.MultipleOf(5)]),
    ("no_float_strictly_between_0_and_the_smallest", floats(at.Gt(0), at.Lt(SMALLEST))),
    ("a_pattern_of_nonempty_texts_at_most_0_long", Annotated[str, re.compile("[a-c]+"), at.MaxLen(0)]),
    ("a_one_letter_pattern_at_least_2_long", Annotated[str, re.compile("a|b"), at.MinLen(2)]),
    ("a_range_without_its_halves", intersection(ints(0, 10), complement(union(ints(0, 4), ints(5, 10))))),
]


@pytest.mark.parametrize("schema", [c[1] for c in EMPTY], ids=[c[0] for c in EMPTY])
def test_is_empty_through_the_tables(schema):
    assert V(schema).is_empty() is True


@pytest.mark.parametrize(
    "schema",
    [floats(at.Gt(0), at.Le(SMALLEST)), Annotated[str, re.compile("a|b"), at.MaxLen(1)], ints(4, 4)],
    ids=["the_smallest_float", "a_one_letter_pattern", "a_single_int"],
)
def test_is_empty_stays_false_with_a_member(schema):
    assert V(schema).is_empty() is False


def nested(spec, levels):
    for _ in range(levels):
        spec = list[spec]
    return spec


SPLIT = Union[ints(0, 5), ints(6, 10)]

# Questions the tables would decide but for a limit of the translation: the answer stays
# "undecided", never a guess.
UNDECIDED = [
    ("nesting_past_the_depth", nested(ints(0, 10), 3), nested(SPLIT, 3)),
    ("members_past_the_fuel", ints(0, 70), Union[tuple(Annotated[int, at.Ge(i), at.Le(i)] for i in range(71))]),
    ("a_predicate", Annotated[int, at.Predicate(lambda x: True), at.Ge(0), at.Le(10)], SPLIT),
    ("a_divisor_past_the_modulus_cap", Annotated[int, at.MultipleOf(5000)],
     Union[Annotated[int, at.MultipleOf(2500), at.Ge(0)], Annotated[int, at.MultipleOf(2500), at.Lt(0)]]),
    ("a_bound_past_64_bits", Annotated[int, at.Ge(2**70), at.Le(2**70 + 10)],
     Union[Annotated[int, at.Ge(2**70), at.Le(2**70 + 5)], Annotated[int, at.Ge(2**70 + 6), at.Le(2**70 + 10)]]),
    ("a_bound_on_two_kinds", Annotated[Union[int, float], at.Ge(0), at.Le(10)],
     Union[Annotated[Union[int, float], at.Ge(0), at.Le(5)], Annotated[Union[int, float], at.Gt(5), at.Le(10)]]),
    ("a_literal_past_64_bits", Union[Literal[2**70], ints(0, 10)], Union[Literal[2**70], SPLIT]),
]


@pytest.mark.parametrize(("left", "right"), [c[1:] for c in UNDECIDED], ids=[c[0] for c in UNDECIDED])
def test_limits_leave_the_question_undecided(left, right):
    assert V(left).relation_to(right) == "undecided"
    assert V(left).is_subtype_of(right) is False


def test_under_the_limits_the_same_questions_are_decided():
    assert V(nested(ints(0, 10), 1)).relation_to(nested(SPLIT, 1)) == "subset"
    assert V(ints(0, 10)).relation_to(Union[tuple(Annotated[int, at.Ge(i), at.Le(i)] for i in range(11))]) == "subset"
    assert V(ints(0, 10)).relation_to(SPLIT) == "subset"


def test_a_recursion_is_proved_but_never_refuted_by_the_tables():
    # Unrolled once, `ranges` widens to a range | list[range | list[anything]]: within the split
    # ranges or any list. Against the split recursion, narrowed to ranges | list[ranges |
    # list[nothing]], the widening is not within, which proves nothing: the answer stays open.
    ranges = recursive(lambda s: Union[ints(0, 10), list[s]])
    assert V(ranges).relation_to(Union[ints(0, 5), ints(6, 10), list]) == "subset"
    split = recursive(lambda s: Union[ints(0, 5), ints(6, 10), list[s]])
    assert V(ranges).relation_to(split) == "undecided"


def test_nan_meets_no_bound():
    assert V(Literal[math.nan]).relation_to(floats(at.Ge(0))) == "subset"  # a NaN literal is empty
    assert V(float).relation_to(Union[floats(at.Ge(0)), floats(at.Lt(0)), MyFloat]) == "not_subset"
