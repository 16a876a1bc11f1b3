"""kestrune's membership walk against the plain reference walk, through every entry point.

Every value is compared the same way: the answer of `is_valid` and `in`, and the whole report of
`validate`, `validate(fail_fast=True)` and `ensure`, violation by violation (path, code,
expected text, value text, in order), each against the reference walk (reference_walk.py); the
same for `is_valid_json`, `validate_json` and `load` on the value's JSON document, against the
reference's answers on what the document reads back as; and the same again for a copy of the
value with a distinct container at every place, which must be answered exactly as the value is.

First a table of values the walk's shortcuts answered wrongly, each with the answer and the
whole report the rules give, written out; the reference must compute each row as written.
Beside some stands the same value with fresh parts, which the shortcuts answered rightly. A
value that a predicate changes while it is checked is made anew for every call, of kestrune's
and of the reference's alike.

Then random cases: a schema (unions, intersections, complements, records, tuples, dicts,
`Optional`, predicates, refinements, nested `recursive`) and values made from it
(walk_cases.py). Shallow cases are cheap and many. Deep cases nest their values around the two
limits of the walk, where which member a union reports depends on exactly how much room is
left: 95 to 145 levels of values against schemas that spend several walk levels on each, so
both the nesting limit (512 checks) and the recursion limit (128 levels) are met, just below,
at and past them. Some values share subvalues between places of different depths, and some
hold themselves. A third kind has a union at the root whose one member for lists checks their
items at one place, beside members that look at a list before they refuse it, and predicates on
containers, which make the JSON entry points walk a document item by item. A failing case names
its seed: `walk_cases.draw_case(kind, seed)` draws it again.
"""

import functools
import json
from typing import Annotated, Callable, Literal, NamedTuple, Optional, TypedDict

import pytest
from annotated_types import Gt, MinLen, Predicate

import reference_walk as ref
import walk_cases
from kestrune import Validator, complement, intersection, recursive, union
from membership_helpers import no_hang
from walk_entry_points import (
    differences,
    json_answers,
    python_answers,
    reference_json_answers,
    reference_python_answers,
)

# The most kestrune's walks of one case may take: milliseconds each, so past this one of them
# is taken to run for hours. The reference's answers are computed before.
CASE_SECONDS = 10


def expectations(walk, drawn):
    """The reference's answers for the entry points on a value, and on its document."""
    expected = reference_python_answers(walk, drawn.value)
    if drawn.text is None:
        return expected, None
    return expected, reference_json_answers(walk, drawn.document)


def compared(validator, drawn, expected, expected_json):
    """Lines naming where kestrune's answers on one value part from the expected ones."""
    label, value, text, _ = drawn
    lines = differences(expected, python_answers(validator, value), f"{label}: ")
    if ref.has_cycle(value):
        return lines
    copy = walk_cases.unshared(value)
    lines += differences(expected, python_answers(validator, copy), f"{label}, unshared copy: ")
    if text is not None:
        lines += differences(expected_json, json_answers(validator, text), f"{label}, JSON: ")
    return lines


# ---------------------------------------------------------------------------------------------
# Values the shortcuts answered wrongly


def nest(x, levels):
    for _ in range(levels):
        x = [x]
    return x


def holds_any(v):
    return True


def raises_on_empty(v):
    if not v:
        raise ValueError("empty")
    return True


def cyclic_chain(n):
    """n lists, each holding the next and None; the last holds the first."""
    root = current = []
    for _ in range(n):
        following = []
        current += [following, None]
        current = following
    current.append(root)
    return root


# Members that descend one and two list levels per value level, through intersections.
TWO_STEPS = recursive(
    lambda X: union(
        None,
        intersection(list[list[Optional[X]]], list[list[X]]),
        intersection(list[union(float, X)], list[X]),
    )
)
# The same definition at two places: below a predicate, and at the root's second item.
TWO_PLACES = tuple[
    union(
        intersection(list[TWO_STEPS], Annotated[list, Predicate(holds_any)]),
        Annotated[list, MinLen(0)],
    ),
    list[TWO_STEPS],
]
SHARED = [None]
LISTS_OF_INTS = recursive(lambda X: union(list[int], list[X]))
LEAF_CHAIN = nest([], 26)
ANY_LIST = recursive(
    lambda D: union(
        list[D], Annotated[list, MinLen(0)], intersection(str, complement(Validator("x")))
    )
)
# A member whose predicate raises on the innermost list, and one that holds every chain of
# lists up to the recursion limit at three walk levels per list.
RAISING_OR_CHAINS = recursive(
    lambda X: union(
        Annotated[list[Optional[X]], Predicate(raises_on_empty)],
        recursive(lambda Y: union(list[bytes], list[Y])),
    )
)


def zeros(n, *rest):
    return (0,) * n + rest


class NamedLikeA:
    """A dict key that is no str, yet hashes and compares as the text "a"."""

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        return isinstance(other, NamedLikeA) or other == "a"

    def __repr__(self):
        return "NamedLikeA()"


class ListsOfIntLists(TypedDict):
    a: list[list[int]]


class Fresh(NamedTuple):
    """A value that checking it changes: every call is given one of its own, from `make`."""

    make: Callable


def first_item_replaced(v):
    v[0][0] = [1]
    return True


def text_appended(v):
    v.append("x")
    return True


# Lists whose items are lists of ints or lists of lists of texts.
INT_OR_TEXT_LISTS = list[union(list[int], list[list[str]])]
# Texts and nested lists of them. Its type tests stand two levels below a back edge to it (the
# back edge, then its union): from two levels above the nesting limit on, the limit refuses it.
TEXT_LISTS = recursive(lambda Y: union(str, list[Y]))
# Refuses every float, by a match; where a limit refuses `TEXT_LISTS` on the way, by that limit.
FLOAT_PAST_A_LIMIT = complement(intersection(complement(union(int, TEXT_LISTS)), float))
TAGGED = union({"t": Literal["a"], "u": int}, {"t": Literal["b"], "u": int})
NESTING_LIMIT = "at most 512 levels of nesting"


# name: (spec, the predicate of its Predicate(...), value, member,
#        [(path, code, expected[, value text])]). A violation names its value text where the
# check changes the value, or reports a dict key (the text is then the key's); a value that
# checking it changes is a `Fresh` one.
ROWS = {
    "shared_item_of_a_member_near_the_nesting_limit": (
        TWO_PLACES,
        holds_any,
        (nest([SHARED, "x"], 101), [SHARED]),
        True,
        [],
    ),
    "fresh_items_of_the_same_member": (
        TWO_PLACES,
        holds_any,
        (nest([[None], "x"], 101), [[None]]),
        True,
        [],
    ),
    "intersections_near_the_nesting_limit": (
        TWO_STEPS,
        None,
        nest([[None], "x"], 101),
        False,
        [
            (zeros(103), "list_type", "list"),
            (zeros(101, 1), "union_error", "one of: float, None, intersection, intersection"),
            (zeros(101, 1), "union_error", "one of: None, intersection, intersection"),
            (zeros(101, 1), "list_type", "list"),
            (zeros(101, 1), "union_error", "one of: None, None, intersection, intersection"),
        ],
    ),
    "intersection_deeper_than_the_dict_member": (
        union(intersection({"a": list[int]}, Optional[list[int]]), dict[str, int]),
        None,
        {"a": ["x"]},
        False,
        [(("a", 0), "int_type", "int"), ((), "union_error", "one of: None, list")],
    ),
    "intersection_with_a_refined_int_deeper_than_the_dict_member": (
        union(dict[str, int], intersection(dict[str, list[int]], Annotated[int, Gt(0)])),
        None,
        {"a": ["x"]},
        False,
        [(("a", 0), "int_type", "int"), ((), "int_type", "int")],
    ),
    "chain_shared_at_two_depths_near_the_recursion_limit": (
        LISTS_OF_INTS,
        None,
        nest([[LEAF_CHAIN], LEAF_CHAIN], 100),
        False,
        [(zeros(128), "int_type", "int")],
    ),
    "fresh_chains_at_two_depths": (
        LISTS_OF_INTS,
        None,
        nest([[nest([], 26)], nest([], 26)], 100),
        False,
        [(zeros(128), "int_type", "int")],
    ),
    # The inner definition admits every list, whatever the recursion limit refuses in its
    # first member: a match, not a limit.
    "complement_of_a_match_past_the_recursion_limit": (
        complement(ANY_LIST),
        None,
        nest([], 130),
        False,
        [((), "unexpected_match", "not value")],
    ),
    "member_through_a_fallback_near_the_nesting_limit": (
        RAISING_OR_CHAINS,
        raises_on_empty,
        nest([], 110),
        True,
        [],
    ),
    # One violation, which a walk that forgets what it decided about values on the cycle finds
    # only after retrying each member at every level again.
    "cyclic_chain_of_lists": (
        recursive(lambda X: union(None, list[Optional[X]], list[X])),
        None,
        cyclic_chain(22),
        False,
        [(zeros(23), "recursion_loop", "a finite (non-cyclic) value")],
    ),
    # The record's report finds its field "a" by a lookup, which finds the key equal to it.
    "key_equal_to_a_field_name_that_is_no_str": (
        union(dict[str, list[int]], ListsOfIntLists),
        None,
        {NamedLikeA(): [["x"]]},
        False,
        [(("a", 0, 0), "int_type", "int")],
    ),
    # Between the first member's report and the third's, the predicate turns the list the first
    # one reported on into a list of lists, in place, every length kept: the third reads it as
    # it stands then.
    "list_changed_in_place_between_two_checks_of_a_union": (
        intersection(
            INT_OR_TEXT_LISTS,
            Annotated[list, Predicate(first_item_replaced)],
            Annotated[INT_OR_TEXT_LISTS, MinLen(0)],
        ),
        first_item_replaced,
        Fresh(lambda: [["x"]]),
        False,
        [((0, 0), "int_type", "int", "'x'"), ((0, 0, 0), "string_type", "str", "1")],
    ),
    # The predicate grows each list among the items in place between the intersection's first
    # member and its last, which reads the list as it stands then: every such item, the first as
    # the later ones.
    "items_changed_in_place_by_a_predicate_before_their_next_check": (
        list[
            union(
                int,
                intersection(
                    list[int], Annotated[list, Predicate(text_appended)], Annotated[list[int], MinLen(0)]
                ),
            )
        ],
        text_appended,
        Fresh(lambda: [[1], 2, [3]]),
        False,
        [((0, 1), "int_type", "int", "'x'"), ((2, 1), "int_type", "int", "'x'")],
    ),
    "member_skipped_by_shape_under_a_complement_at_the_nesting_limit": (
        recursive(lambda X: union(list[list[X]], intersection(float, FLOAT_PAST_A_LIMIT))),
        None,
        nest(1.5, 252),
        False,
        [(zeros(252), "recursion_limit", NESTING_LIMIT)],
    ),
    "member_skipped_by_shape_under_a_complement_at_the_recursion_limit": (
        recursive(lambda X: union(list[X], list[intersection(float, FLOAT_PAST_A_LIMIT)])),
        None,
        nest([1.5], 127),
        False,
        [(zeros(128), "recursion_limit", "at most 128 levels of recursion")],
    ),
    # The members' tag fields stand at the nesting limit, which refuses them before their tags.
    "member_skipped_by_its_tag_under_a_complement_at_the_nesting_limit": (
        recursive(
            lambda X: union(
                list[Annotated[X, MinLen(0)]],
                intersection(dict, complement(intersection(dict, complement(TAGGED)))),
            )
        ),
        None,
        nest({"t": "c", "u": 1}, 126),
        False,
        [(zeros(126), "recursion_limit", NESTING_LIMIT)],
    ),
    # The intersection walks a list's items before its last member refuses every list: it is
    # collected beside the one member for lists, and its report, as deep, comes first.
    "intersection_walking_items_beside_the_member_for_lists": (
        union(
            Annotated[dict, Predicate(holds_any)],
            intersection(list[None], bool | dict),
            recursive(lambda X: list[str] | tuple[X, ...]),
        ),
        holds_any,
        ["a", 1],
        False,
        [((0,), "none_type", "None"), ((1,), "none_type", "None"), ((), "union_error", "one of: bool, dict")],
    ),
    "undeclared_key_of_an_open_record_at_the_nesting_limit": (
        Annotated[
            recursive(lambda X: union(list[Annotated[X, MinLen(0)]], {"a?": int, str: object})),
            MinLen(0),
        ],
        None,
        nest({"b": 2}, 127),
        False,
        [
            (zeros(127, "b"), "recursion_limit", NESTING_LIMIT, "'b'"),
            (zeros(127, "b"), "recursion_limit", NESTING_LIMIT),
        ],
    ),
}


def value_at(value, path):
    for segment in path:
        value = value[segment]
    return value


def maker(value):
    """What makes each call its value, for a value that checking it changes (else None)."""
    return value.make if isinstance(value, Fresh) else None


def table_answers(row):
    """The answers of every entry point that takes a Python value, as the row writes them."""
    _, _, value, member, violations = ROWS[row]
    report = [
        (path, code, expected, shown[0] if shown else ref.value_text(value_at(value, path)))
        for path, code, expected, *shown in violations
    ]
    return {
        "is_valid": member,
        "in": member,
        "validate": report,
        "validate(fail_fast=True)": report[:1],
        "ensure": report,
    }


@functools.cache
def walk_of(row):
    spec, predicate, *_ = ROWS[row]
    validator = Validator(spec)
    return validator, ref.ReferenceWalk(ref.read_schema(validator, {None: predicate}))


@pytest.mark.parametrize("row", ROWS)
def test_the_reference_walk_computes_the_row(row):
    _, walk = walk_of(row)
    value = ROWS[row][2]
    assert reference_python_answers(walk, value, maker(value)) == table_answers(row)


def compared_fresh(validator, walk, row):
    """`compared` for a value that checking it changes: every call, of kestrune's and of the
    reference's, on a value or document of its own."""
    make = ROWS[row][2].make
    lines = differences(table_answers(row), python_answers(validator, None, make), f"{row}: ")
    text = walk_cases.json_text(make())
    if text is not None:
        expected_json = reference_json_answers(walk, None, lambda: json.loads(text))
        lines += differences(expected_json, json_answers(validator, text), f"{row}, JSON: ")
    return lines


@pytest.mark.parametrize("row", ROWS)
def test_every_entry_point_answers_the_row(row):
    validator, walk = walk_of(row)
    if maker(ROWS[row][2]):
        with no_hang(CASE_SECONDS):
            lines = compared_fresh(validator, walk, row)
        assert not lines, "\n".join(lines)
        return
    drawn = walk_cases.drawn(row, ROWS[row][2])
    expected_json = None if drawn.text is None else reference_json_answers(walk, drawn.document)
    with no_hang(CASE_SECONDS):
        lines = compared(validator, drawn, table_answers(row), expected_json)
    assert not lines, "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# Random cases

SHALLOW_CASES = 2500
DEEP_CASES = 150
# Root unions whose one member for lists checks the items at one place, beside members that
# look at a list too (walk_cases.SchemaMaker.items_schema), with predicates on containers: the
# JSON entry points walk such a document item by item.
ITEMS_CASES = 300


def run_case(kind, seed):
    validator, walk, values = walk_cases.draw_case(kind, seed)
    # The reference read every part of the schema, in kestrune's order.
    assert ref.render(walk.schema) == repr(validator)
    expected = [expectations(walk, drawn) for drawn in values]
    lines = []
    with no_hang(CASE_SECONDS):
        for drawn, answers in zip(values, expected):
            lines += compared(validator, drawn, *answers)
    shown = "\n".join(lines[:12]) + (f"\n... {len(lines) - 12} more" if len(lines) > 12 else "")
    assert not lines, f"{kind} case {seed}, schema {validator!r}:\n{shown}"


@pytest.mark.parametrize("seed", range(SHALLOW_CASES))
def test_shallow_values_match_the_reference(seed):
    run_case("shallow", seed)


@pytest.mark.parametrize("seed", range(DEEP_CASES))
def test_values_near_the_limits_match_the_reference(seed):
    run_case("deep", seed)


@pytest.mark.parametrize("seed", range(ITEMS_CASES))
def test_items_below_a_root_union_match_the_reference(seed):
    run_case("items", seed)
