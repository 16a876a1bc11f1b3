"""Relation methods: is_empty, is_subtype_of, relation_to and is_equivalent, their answers and their exceptions."""

import abc
import dataclasses
import enum
import itertools
import math
import re
import subprocess
import sys
import threading
import typing
from typing import Annotated, Any, Literal, Optional, Union

import annotated_types as at
import pytest

from kestrune import Validator, anything, complement, intersection, nothing, recursive, union

V = Validator


# ---------------------------------------------------------------------------------------------
# is_empty


def chain_of_empty_recursions(levels):
    """Each level is empty (its last item leads back to itself), and deciding it looks at the
    level below twice: the work doubles with every level."""
    x = recursive(lambda s: tuple[s])
    for _ in range(levels):
        x = recursive(lambda s, x=x: tuple[Optional[x], Optional[x], s])
    return x


class Color(enum.Enum):
    RED = 1
    GREEN = 2


EMPTY = [
    ("nothing", nothing),
    ("required_key_of_nothing", V({"a": nothing})),
    ("required_key_of_an_empty_intersection", V({"a": int, "b": intersection(int, str)})),
    ("tuple_with_an_empty_item", V(tuple[int, nothing])),
    ("recursion_without_a_way_out", recursive(lambda s: tuple[int, s])),
    ("recursion_through_a_required_key", recursive(lambda s: {"next": s})),
    ("disjoint_kinds", intersection(int, str)),
    ("disjoint_containers", intersection(list[int], tuple[int, ...])),
    ("closed_record_meets_a_key_it_lacks", intersection({"a": int}, {"b": int})),
    ("records_disagreeing_on_a_shared_key", intersection({"a": int}, {"a": str})),
    ("ge_5_le_3", V(Annotated[int, at.Ge(5), at.Le(3)])),
    ("ge_5_met_with_le_3", intersection(Annotated[int, at.Ge(5)], Annotated[int, at.Le(3)])),
    ("int_strictly_between_1_and_2", V(Annotated[int, at.Gt(1), at.Lt(2)])),
    ("int_between_1_5_and_1_9", V(Annotated[int, at.Ge(1.5), at.Le(1.9)])),
    ("min_length_3_max_length_2", V(Annotated[str, at.MinLen(3), at.MaxLen(2)])),
    ("three_distinct_bools", V(Annotated[set[bool], at.MinLen(3)])),
    ("two_distinct_nones", V(Annotated[frozenset[None], at.MinLen(2)])),
    ("nonempty_list_of_nothing", V(Annotated[list[nothing], at.MinLen(1)])),
    ("literal_nan", V(Literal[math.nan])),
    ("everything_but_everything", complement(anything)),
    ("int_without_int", intersection(int, complement(int))),
    ("a_list_without_itself", intersection(list[int], complement(list[int]))),
    ("complement_of_a_covering_union", complement(union(list[int], complement(int), int))),
]

INHABITED = [
    ("anything", anything),
    ("int", V(int)),
    ("none", V(None)),
    ("optional_key_of_nothing", V({"a?": nothing})),
    ("list_of_nothing", V(list[nothing])),
    ("set_of_nothing", V(set[nothing])),
    ("open_record", V(dict[str, nothing])),
    ("recursion_with_an_optional_key", recursive(lambda s: {"next?": s})),
    ("recursion_with_a_list", recursive(lambda s: list[s])),
    ("ge_3_le_3", V(Annotated[int, at.Ge(3), at.Le(3)])),
    ("two_bools", V(Annotated[set[bool], at.MinLen(2)])),
    ("str_with_a_minimum_length", V(Annotated[str, at.MinLen(5)])),
    ("enum_class", V(Color)),
    ("literal", V(Literal["x"])),
    ("int_without_bool", intersection(int, complement(bool))),
]


@pytest.mark.parametrize("v", [v for _, v in EMPTY], ids=[name for name, _ in EMPTY])
def test_is_empty_proves_empty_schemas(v):
    assert v.is_empty() is True


@pytest.mark.parametrize("v", [v for _, v in INHABITED], ids=[name for name, _ in INHABITED])
def test_is_empty_is_false_for_schemas_with_a_value(v):
    assert v.is_empty() is False


def test_is_empty_answers_false_when_the_budget_runs_out():
    # Each level is empty; a dozen levels are shown so, past twenty the step budget is spent
    # before the structural procedure finishes and nothing is shown.
    assert chain_of_empty_recursions(12).is_empty() is True
    assert chain_of_empty_recursions(24).is_empty() is False


def test_is_empty_leaves_undecidable_refinements_unproved():
    # A predicate is never reasoned about: an int refinement by one is not shown empty.
    assert V(Annotated[int, at.Predicate(lambda x: False)]).is_empty() is False


# ---------------------------------------------------------------------------------------------
# Subtype questions


class Base:
    pass


class Derived(Base):
    pass


class Unrelated:
    pass


class AbstractBase(abc.ABC):
    pass


class AbstractDerived(AbstractBase):
    pass


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class NoMembers(enum.Enum):
    pass


class Items(list):
    pass


class Count(int):
    pass


class Permission(enum.Flag):
    READ = 1
    WRITE = 2


@dataclasses.dataclass
class Point:
    x: int


@dataclasses.dataclass
class LabelledPoint(Point):
    label: str


def many_enum(n):
    return enum.Enum(f"Many{n}", {f"M{i}": i for i in range(n)})


E512 = many_enum(512)
E513 = many_enum(513)


def literal_of(members):
    return Literal[tuple(members)]


def all_but_the_last(enum_class):
    """Every value but the enum's last member, written so that only that member shows it."""
    members = list(enum_class)
    return union(literal_of(members[:-1]), complement(literal_of(members)))


CROSSED_ROWS = Union[tuple[int, str], tuple[str, int]]  # noqa: UP007

CASES = [
    # scalar kinds and region masks
    ("bool_within_int", V(bool), int, "subset"),
    ("int_not_within_bool", V(int), bool, "not_subset"),
    ("int_not_within_float", V(int), float, "not_subset"),
    ("int_within_int_or_str", V(int), Union[int, str], "subset"),
    ("int_or_str_not_within_int_or_bytes", V(Union[int, str]), Union[int, bytes], "not_subset"),
    ("nothing_within_int", nothing, int, "subset"),
    ("anything_not_within_list", anything, list[int], "not_subset"),
    ("anything_within_object", anything, object, "subset"),
    # literal lists by exact type
    ("literals_within_more_literals", V(Literal[1, 2]), Literal[1, 2, 3], "subset"),
    ("a_literal_outside", V(Literal[1, 5]), Literal[1, 2], "not_subset"),
    ("int_literal_not_within_float_literal", V(Literal[1]), Literal[1.0], "not_subset"),
    ("true_not_within_the_literal_1", V(Literal[True]), Literal[1], "not_subset"),
    ("nan_literal_within_any_literal", V(Literal[math.nan]), Literal["x"], "subset"),
    ("literal_within_its_kind", V(Literal["a", "b"]), str, "subset"),
    ("literal_within_a_matching_pattern", V(Literal["abc"]), Annotated[str, re.compile("a.c")], "subset"),
    ("literal_outside_a_pattern", V(Literal["xbc"]), Annotated[str, re.compile("a.c")], "not_subset"),
    ("literal_within_a_bound", V(Literal[7]), Annotated[int, at.Gt(5)], "subset"),
    # sequences
    ("list_within_a_wider_list", V(list[int]), list[Union[int, str]], "subset"),
    ("list_not_within_a_narrower_list", V(list[Union[int, str]]), list[int], "not_subset"),
    ("fixed_tuple_within_open_tuple", V(tuple[int, bool]), tuple[int, ...], "subset"),
    ("fixed_tuple_within_open_tuple_after_a_prefix", V(tuple[int, str]), tuple[int, *tuple[Any, ...]], "subset"),
    ("open_tuple_not_within_fixed_tuple", V(tuple[int, ...]), tuple[int], "not_subset"),
    ("one_item_not_within_two", V(tuple[int]), tuple[int, int], "not_subset"),
    ("list_not_within_tuple", V(list[int]), tuple[int, ...], "not_subset"),
    ("list_not_within_a_nonempty_list", V(list[int]), Annotated[list[int], at.MinLen(1)], "not_subset"),
    ("tuple_within_a_union_of_rows", V(tuple[Union[int, str], int]), Union[tuple[int, int], tuple[str, int]], "subset"),
    ("pair_of_ints_not_within_crossed_rows", V(tuple[int, int]), CROSSED_ROWS, "not_subset"),
    ("set_within_a_wider_set", V(set[bool]), set[int], "subset"),
    ("set_not_within_frozenset", V(set[int]), frozenset[int], "not_subset"),
    # records
    ("required_within_optional", V({"a": int}), {"a?": int}, "subset"),
    ("optional_not_within_required", V({"a?": int}), {"a": int}, "not_subset"),
    ("extra_field_not_within_closed_record", V({"a": int, "b": str}), {"a": int}, "not_subset"),
    ("extra_field_within_an_open_record", V({"a": int, "b": str}), dict[str, Union[int, str]], "subset"),
    ("field_of_never_makes_the_record_empty", V({"a": int, "b": typing.Never}), {"c": str}, "subset"),
    ("clause_within_a_wider_clause", V(dict[str, int]), dict[str, Optional[int]], "subset"),
    ("record_within_dict", V({"a": int, "b?": str}), dict, "subset"),
    # objects and classes
    ("subclass_within_base", V(Derived), Base, "subset"),
    ("base_not_within_subclass", V(Base), Derived, "not_subset"),
    ("class_not_within_unrelated_class", V(Base), Unrelated, "not_subset"),
    ("abstract_classes_undecided", V(AbstractDerived), AbstractBase, "undecided"),
    ("dataclass_with_more_fields_within_base", V(LabelledPoint), Point, "subset"),
    # enums
    # An object whose `__class__` names the enum passes its instance check and is no literal, so
    # an enum is never within the list of its members; a member left out refutes too, as far as
    # the members are drawn.
    ("enum_not_within_all_its_members", V(Color), Literal[Color.RED, Color.GREEN], "not_subset"),
    ("enum_not_within_some_members", V(Color), Literal[Color.RED], "not_subset"),
    ("member_within_its_enum", V(Literal[Color.RED]), Color, "subset"),
    ("enum_of_512_against_all_but_its_last_member", V(E512), all_but_the_last(E512), "not_subset"),
    ("enum_of_513_against_all_but_its_last_member_undecided", V(E513), all_but_the_last(E513), "undecided"),
    ("flag_enum_not_within_its_members", V(Permission), Literal[Permission.READ, Permission.WRITE], "not_subset"),
    # builtin bases of classes
    ("list_subclass_not_within_str", V(Items), str, "not_subset"),
    ("int_subclass_not_within_str", V(Count), str, "not_subset"),
    ("str_not_within_a_list_subclass", V(str), Items, "not_subset"),
    # complements and intersections
    ("complement_of_int_within_complement_of_bool", complement(int), complement(bool), "subset"),
    ("complement_of_bool_not_within_complement_of_int", complement(bool), complement(int), "not_subset"),
    ("complement_of_a_list_within_complement_of_a_narrower_list", complement(list[int]), complement(list[bool]), "subset"),
    ("list_within_the_complement_of_a_tuple", V(list[int]), complement(tuple[int, ...]), "subset"),
    ("intersection_within_a_member", intersection(int, Annotated[int, at.Ge(0)]), int, "subset"),
    ("int_not_within_int_without_bool", V(int), intersection(int, complement(bool)), "not_subset"),
    ("enum_without_int_within_the_enum", intersection(Color, complement(int)), Color, "subset"),
    ("enum_without_int_spelled_as_a_complement", complement(complement(Color) | int), Color, "subset"),
    ("class_without_int_spelled_as_a_complement", complement(complement(Base) | int), Base, "subset"),
    # refinements
    ("multiple_of_9_within_multiple_of_3", V(Annotated[int, at.MultipleOf(9)]), Annotated[int, at.MultipleOf(3)], "subset"),
    ("gt_5_within_ge_5", V(Annotated[int, at.Gt(5)]), Annotated[int, at.Ge(5)], "subset"),
    ("ge_5_within_ge_3", V(Annotated[int, at.Ge(5)]), Annotated[int, at.Ge(3)], "subset"),
    ("min_length_3_within_min_length_1", V(Annotated[str, at.MinLen(3)]), Annotated[str, at.MinLen(1)], "subset"),
    ("refinement_within_its_base", V(Annotated[int, at.Ge(0)]), int, "subset"),
    ("refinement_outside_another_kind", V(Annotated[int, at.Ge(0)]), str, "not_subset"),
]


@pytest.mark.parametrize(("v", "other", "expected"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_relation_to_answers(v, other, expected):
    assert v.relation_to(other) == expected
    assert v.is_subtype_of(other) is (expected == "subset")


def test_an_enum_without_members_holds_the_members_of_its_subclasses():
    class MoreMembers(NoMembers):
        A = 1

    assert V(NoMembers).is_valid(MoreMembers.A)
    assert not V(int).is_valid(MoreMembers.A)


# Questions the structural procedure leaves open; the descriptor tables may settle them, but
# only ever with the true answer.
LEFT_OPEN = [
    ("a_plain_class_against_int", V(Base), int, "not_subset"),
    ("a_clause_against_a_narrower_clause", V(dict[str, Optional[int]]), dict[str, int], "not_subset"),
    ("int_against_a_bound", V(int), Annotated[int, at.Ge(0)], "not_subset"),
    # Refuting needs a member, and a class may be unable to carry its fields.
    ("dataclass_not_within_subclass", V(Point), LabelledPoint, "not_subset"),
    # An object whose `__class__` names the enum is an instance outside every literal.
    ("int_enum_against_its_members", V(Level), Literal[Level.LOW, Level.HIGH], "not_subset"),
    # An enum class without members has instances only through subclasses, none of them ints.
    ("enum_without_members_against_int", V(NoMembers), int, "not_subset"),
    # A key with an int is admitted by the first clause, with a str by the second: a field no
    # single clause covers is never refuted while two clauses were tried.
    ("two_clauses_share_one_field", V({"a": Union[int, str]}), {Literal["a"]: int, str: str}, "subset"),
    ("two_text_clauses_share_one_field", V({"a": Union[int, str]}), {str: int, Any: str}, "subset"),
]


@pytest.mark.parametrize(("v", "other", "truth"), [c[1:] for c in LEFT_OPEN], ids=[c[0] for c in LEFT_OPEN])
def test_questions_left_open_are_never_answered_wrongly(v, other, truth):
    assert v.relation_to(other) in ("undecided", truth)


# ---------------------------------------------------------------------------------------------
# Patterns on the left of a question the kinds settle: refuting owes a text of each pattern, which
# a search finds a few characters in, without building any pattern's whole automaton.


class Pat:
    def __init__(self, pattern):
        self.pattern = pattern


def pattern_tuple(patterns):
    return V(tuple[tuple(Annotated[str, Pat(p)] for p in patterns)])


SIXTEEN_EQUAL_PATTERNS = [r"\W{12}\w"] * 16
DISTINCT_PATTERNS = (
    [rf"\W{{{k}}}\w" for k in range(5, 13)]
    + [rf"\w{{{k}}}\W" for k in range(5, 13)]
    + [rf"\W{{{k}}}\d" for k in range(7, 13)]
    + [rf"\S{{{k}}}\w" for k in range(7, 13)]
)

PATTERN_TUPLES = [
    ("sixteen_equal_patterns", pattern_tuple(SIXTEEN_EQUAL_PATTERNS)),
    ("twenty_eight_distinct_patterns", pattern_tuple(DISTINCT_PATTERNS)),
    # Its whole automaton is far past the cap of the descriptor tables.
    ("a_pattern_past_the_automaton_cap", pattern_tuple([r"\W{40}\w"])),
    ("a_pattern_held_to_lengths", V(tuple[Annotated[str, Pat(r"(?:\W\w)+"), at.MinLen(30), at.MaxLen(31)]])),
]


@pytest.mark.parametrize("v", [v for _, v in PATTERN_TUPLES], ids=[name for name, _ in PATTERN_TUPLES])
@pytest.mark.parametrize("other", [int, str, Optional[float], list[str]], ids=["int", "str", "optional_float", "list"])
def test_a_tuple_of_patterns_lies_outside_other_kinds(v, other):
    assert v.relation_to(other) == "not_subset"
    assert v.is_subtype_of(other) is False
    assert v.is_equivalent(other) is False
    assert v.is_empty() is False


PATTERN_REFINEMENTS = [
    # (name, refinement, is_empty, a text of it when it has one)
    ("a_wide_pattern", Annotated[str, Pat(r"\W{12}\w")], False, "!" * 12 + "a"),
    ("a_wide_pattern_one_short", Annotated[str, Pat(r"\W{12}\w"), at.MaxLen(12)], True, None),
    ("past_the_automaton_cap", Annotated[str, Pat(r"\W{40}\w")], False, " " * 40 + "x"),
    ("lengths_in_characters", Annotated[str, Pat("\u00e9{2}"), at.MaxLen(2)], False, "\u00e9\u00e9"),
    ("two_patterns_apart", Annotated[str, Pat("a+"), Pat("b+")], True, None),
    ("two_patterns_sharing_a_text", Annotated[str, Pat("[ab]+c"), Pat("b*[cd]")], False, "bc"),
    ("a_class_of_nothing", Annotated[str, Pat(r"[^\s\S]")], True, None),
]


@pytest.mark.parametrize(
    ("spec", "empty", "text"), [c[1:] for c in PATTERN_REFINEMENTS], ids=[c[0] for c in PATTERN_REFINEMENTS]
)
def test_is_empty_of_pattern_refinements(spec, empty, text):
    v = V(spec)
    assert v.is_empty() is empty
    if text is not None:
        assert v.is_valid(text)
    # A refinement with a text lies outside every other kind; an empty one within all of them.
    assert v.relation_to(int) == ("subset" if empty else "not_subset")


def test_a_single_clause_that_does_not_cover_a_field_refutes():
    assert V({"a": Union[int, str]}).relation_to({str: int}) == "not_subset"


def test_recursion_through_the_assumption_stack():
    narrow = recursive(lambda s: Union[int, list[s]])
    wide = recursive(lambda s: Union[int, str, list[s]])
    assert narrow.relation_to(wide) == "subset"
    assert wide.relation_to(narrow) == "not_subset"
    assert narrow.is_equivalent(narrow)
    assert narrow.is_equivalent(recursive(lambda s: Union[int, list[s]]))
    assert not narrow.is_equivalent(wide)


def test_a_spent_budget_answers_undecided():
    # Every pair of int and str is covered by one row; splitting the rows apart takes more
    # steps than a query has once the tuples are long enough.
    def rows(n):
        return Union[tuple(tuple[c] for c in itertools.product([int, str], repeat=n))]

    assert V(tuple[(Union[int, str],) * 4]).relation_to(rows(4)) == "subset"
    assert V(tuple[(Union[int, str],) * 9]).relation_to(rows(9)) == "undecided"


def test_the_membership_checks_of_enum_members_in_one_query_are_bounded():
    # Each member of the union asks whether every enum member lies in it, which walks the
    # members up to the last one; a query may make at most 65536 such walks.
    calls = 0

    def all_but_the_last(member):
        nonlocal calls
        calls += 1
        return member is not E512.M511

    rhs = union(*[Annotated[E512, at.Predicate(lambda m, f=all_but_the_last: f(m))] for _ in range(300)])
    assert V(E512).relation_to(rhs) != "subset"
    assert 0 < calls <= 65536


def test_a_compile_error_of_the_other_operand_is_raised_unchanged():
    v = V(int)
    with pytest.raises(NotImplementedError):
        v.relation_to(typing.TypeVar("T"))
    assert v.relation_to(int) == "subset"


@pytest.mark.parametrize("method", ["is_subtype_of", "relation_to", "is_equivalent"])
def test_the_other_operand_is_one_positional_argument(method):
    v = V(int)
    with pytest.raises(TypeError):
        getattr(v, method)()
    with pytest.raises(TypeError):
        getattr(v, method)(int, str)
    with pytest.raises(TypeError):
        getattr(v, method)(other=int)


# ---------------------------------------------------------------------------------------------
# The size and depth of the other operand


def doubling(levels, step, leaf=int):
    """A spec that names the level below twice: its object graph grows by one object a level,
    its tree written out doubles."""
    spec = leaf
    for _ in range(levels):
        spec = step(spec)
    return spec


def pair(x):
    return [x, x]


def two_keys(x):
    return {"a": x, "b": x}


def pair_tuple(x):
    return tuple[x, x]


def with_its_list(x):
    return Union[x, list[x]]


SHAPES = [("pairs", pair), ("records", two_keys), ("tuples", pair_tuple), ("unions", with_its_list)]

# Past the node bound: the reproducers of an operand compiled as a tree. typing hashes a
# union's arguments over the whole tree, so building that spec is what takes exponential time
# past a few more levels; it stops one level past the bound.
PAST_THE_BOUND = {
    "pairs_24_levels": doubling(24, pair),
    "records_17_levels": doubling(17, two_keys),
    "tuples_24_levels": doubling(24, pair_tuple),
    "unions_17_levels": doubling(17, with_its_list),
}


@pytest.mark.parametrize("left", [int, str])
@pytest.mark.parametrize("method", ["relation_to", "is_equivalent", "is_subtype_of"])
@pytest.mark.parametrize("name", PAST_THE_BOUND)
def test_an_operand_past_the_node_bound_is_refused_as_a_validator_is(name, method, left):
    spec = PAST_THE_BOUND[name]
    with pytest.raises(ValueError) as built:
        V(spec)
    assert str(built.value).startswith("schema is too large: this validator spans ")
    with pytest.raises(ValueError) as asked:
        getattr(V(left), method)(spec)
    assert str(asked.value) == str(built.value)


@pytest.mark.parametrize("step", [step for _, step in SHAPES], ids=[name for name, _ in SHAPES])
def test_the_largest_shared_spec_a_validator_takes_is_answered_on_either_side(step):
    # Fifteen levels span at most 81919 nodes written out; sixteen cross the bound.
    largest = doubling(15, step)
    with pytest.raises(ValueError, match="^schema is too large"):
        V(doubling(16, step))
    v = V(largest)
    assert V(str).relation_to(largest) == "not_subset"
    assert nothing.relation_to(largest) == "subset"
    assert v.relation_to(str) == "not_subset"
    assert v.is_equivalent(largest)
    # Built on another thread, an equal schema shares no storage with this one.
    apart = []
    thread = threading.Thread(target=lambda: apart.append(V(doubling(15, step))))
    thread.start()
    thread.join()
    assert v.is_equivalent(apart[0])
    # One leaf differs: a value with a float where the int was sits in one and not the other.
    assert v.relation_to(doubling(15, step, float)) == "not_subset"


def nested_lists(levels, leaf=int):
    for _ in range(levels):
        leaf = list[leaf]
    return leaf


def test_an_operand_deeper_than_a_validator_may_be_is_compared():
    # The depth bound of the finish step is not applied to an operand: 129 levels compile (the
    # compiler's nesting limit) and are compared; 130 are refused by the compiler as they are
    # for a validator.
    deep = nested_lists(128)
    with pytest.raises(ValueError, match="^schema nesting is too deep"):
        V(deep)
    assert V(str).relation_to(deep) == "not_subset"
    assert V(list[nothing]).relation_to(deep) == "subset"
    assert V(nested_lists(127)).relation_to(deep) == "not_subset"
    with pytest.raises(NotImplementedError, match="^schema nesting is too deep to compile"):
        V(str).relation_to(nested_lists(129))


def test_is_equivalent_spells():
    assert V(Union[int, str]).is_equivalent(Union[str, int])
    assert V(Optional[int]).is_equivalent(Union[int, None])
    assert not V(int).is_equivalent(bool)
    assert V(Literal[True, False]).relation_to(bool) == "subset"


# ---------------------------------------------------------------------------------------------
# Exceptions raised by user code during a query


def raising(exc):
    calls = []

    def predicate(x):
        calls.append(x)
        raise exc

    return predicate, calls


class Loud(enum.Enum):
    A = 1
    B = 2

    def __eq__(self, other):
        raise ValueError("no comparing")

    __hash__ = enum.Enum.__hash__


def test_an_exception_from_a_predicate_makes_a_literal_a_non_member():
    predicate, calls = raising(ValueError("boom"))
    assert V(Literal[5]).relation_to(Annotated[int, at.Predicate(predicate)]) == "not_subset"
    assert calls == [5]


def test_an_exception_from_a_class_eq_never_escapes():
    assert V(Literal[Loud.A]).relation_to(Literal[Loud.B]) in ("not_subset", "undecided")
    assert V(Literal[Loud.A]).is_empty() is False


@pytest.mark.parametrize("exc", [MemoryError, RecursionError])
def test_a_check_that_stopped_on_a_fatal_exception_refutes_nothing(exc):
    predicate, calls = raising(exc())
    assert V(Literal[5]).relation_to(Annotated[int, at.Predicate(predicate)]) == "undecided"
    assert calls == [5]


def test_keyboard_interrupt_from_a_predicate_propagates_after_the_query():
    predicate, calls = raising(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        V(Literal[1, 2, 3]).relation_to(Annotated[int, at.Predicate(predicate)])
    # The first stop request ends every further call into Python.
    assert calls == [1]


def test_keyboard_interrupt_from_eq_propagates():
    class Stopping(enum.Enum):
        A = 1
        B = 2

        def __eq__(self, other):
            raise KeyboardInterrupt

        __hash__ = enum.Enum.__hash__

    with pytest.raises(KeyboardInterrupt):
        V(Literal[Stopping.A]).relation_to(Literal[Stopping.B])


def test_a_placeholder_refutes_nothing():
    answers = []

    def body(s):
        answers.append(V(Literal[1]).relation_to(s))
        answers.append(s.is_empty())
        return list[s]

    recursive(body)
    assert answers == ["undecided", False]


def test_queries_from_several_threads_agree():
    pairs = [(V(c[1]) if not isinstance(c[1], Validator) else c[1], c[2], c[3]) for c in CASES[:30]]
    errors = []

    def run():
        for v, other, expected in pairs * 5:
            if v.relation_to(other) != expected:
                errors.append((v, other))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# ---------------------------------------------------------------------------------------------
# Long and deep queries

SMALL_STACK_SCRIPT = """
import threading
from kestrune import Validator, recursive

threading.stack_size(128 * 1024)
def lists(levels, leaf):
    for _ in range(levels):
        leaf = list[leaf]
    return leaf

# Operands are compiled at most 129 levels deep, and a validator is at most 128 deep: one
# embedded in the other makes a right side about 240 levels deep.
nested = lists(120, Validator(lists(120, int)))

def run():
    try:
        print(recursive(lambda s: list[s]).relation_to(nested))
    except BaseException as exc:
        print(type(exc).__name__)

thread = threading.Thread(target=run)
thread.start()
thread.join()
"""


def test_a_deep_query_on_a_small_thread_stack_answers():
    done = subprocess.run([sys.executable, "-c", SMALL_STACK_SCRIPT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() in ("not_subset", "undecided"), (done.stdout, done.stderr[-2000:])
