"""Schemas whose unions and intersections try the same values again, by every entry point.

Each shape below makes a walk meet the values under a union (or an intersection) more than once,
where the retried members call user code (an Enum class, a predicate, an ABC), compare with a
bound of a library number type, hold a value that holds itself, or report the same violations
twice. Every case is a non-member nested from a few levels to past both limits; each checks the
answer of every entry point and the whole report of every reporting one, under a guard that turns
a walk running for minutes into a failure. The expected reports are those the walk gave before
these shapes became cheap (duplicates removed), written out as the patterns they follow.
"""

import abc
import decimal
import enum
import json
import numbers
from typing import Annotated, Optional

import annotated_types as at
import pytest

from kestrune import ValidationError, Validator, intersection, nothing, recursive, union
from growth import cost_ratio
from membership_helpers import no_hang, refused
from test_reference_walk import MANY_LISTS

DEPTHS = [3, 20, 100, 127, 128, 140, 199]
NESTING = "at most 512 levels of nesting"
JSON_NESTING_LIMIT = 200


def text_of(value):
    """The value text the walk writes for `value`."""
    with pytest.raises(ValidationError) as info:
        Validator(nothing).validate(value)
    return info.value.errors[0]["value"]


def nest(depth, leaf, wrap):
    value = leaf
    for _ in range(depth):
        value = wrap(value)
    return value


def cut_chain(segment, depth, leaf, wrap, alternatives, leaf_text, prefix=()):
    """The report of a chain refused at its leaf by a union: the union's error at the leaf while
    its path is at most 127 segments long, else the nesting limit 128 segments down."""
    if len(prefix) + depth <= 127:
        return [(prefix + (segment,) * depth, "union_error", alternatives, leaf_text)]
    kept = 128 - len(prefix)
    below = nest(depth - kept, leaf, wrap)
    return [(prefix + (segment,) * kept, "recursion_limit", NESTING, text_of(below))]


class AtLeast:
    """A lower bound read by its `ge` attribute, equal only to itself: `at.Ge(Decimal(0))` equals
    `at.Ge(0)`, and typing hands back an `Annotated` form made earlier with an equal bound."""

    def __init__(self, ge):
        self.ge = ge


class Kind(enum.Enum):
    A = "a"
    B = "b"


def enum_tree(depth):
    node = {"name": "x", "kind": "a", "children": [1]}
    for _ in range(depth):
        node = {"name": "x", "kind": "a", "children": [node]}
    return node


def enum_tree_report(depth):
    # The first record member gets deepest: it refuses "a" as a Kind and "name" as an
    # unexpected key at every level, and the leaf 1 at the bottom, or meets the nesting limit.
    step = ("children", 0)
    if depth < 127:
        first = [(step * (depth + 1), "union_error", "one of: dict, dict", "1")]
    else:
        below = enum_tree(depth - 128) if depth > 127 else 1
        first = [(step * 128, "recursion_limit", NESTING, text_of(below))]
    rest = []
    for level in range(min(depth, 127), -1, -1):
        rest.append((step * level + ("kind",), "instance_type", "Kind", "'a'"))
        rest.append((step * level + ("name",), "extra_forbidden", "no unexpected key", "'name'"))
    return first + rest


def wrap_list(x):
    return [x]


def wrap_record(x):
    return {"a": x}


def holding_itself(depth):
    loop = {}
    loop["k"] = loop
    return [loop, nest(depth, "x", wrap_list)]


def holding_itself_report(depth):
    loop = holding_itself(0)[0]
    return [((0, "k"), "recursion_loop", "a finite (non-cyclic) value", text_of(loop))] + cut_chain(
        0, depth, "x", wrap_list, "one of: None, int, list, list, dict", "'x'", prefix=(1,)
    )


def around_a_loop(depth):
    loop = {}
    loop["k"] = loop
    return nest(depth, loop, wrap_list)


def around_a_loop_report(depth):
    loop = around_a_loop(0)
    if depth <= 127:
        # The loop test comes before the limits: a cycle is named as one even at the limit.
        return [((0,) * depth + ("k",), "recursion_loop", "a finite (non-cyclic) value", text_of(loop))]
    return [((0,) * 128, "recursion_limit", NESTING, text_of(nest(depth - 128, loop, wrap_list)))]


# The report of the nested lists at each depth, as the walk gave it before: a member that takes
# two values per level reaches the leaf at some depths and stops one short at others.
LISTS_REPORTS = {
    3: (3, "list_type", "list"),
    20: (20, "union_error", "one of: None, int, list, list, list, list, tuple"),
    100: (100, "union_error", "one of: None, int, list, list, list, list, tuple"),
    127: (127, "list_type", "list"),
    128: (128, "union_error", "one of: None, int, list, list, list, list, tuple"),
    140: (140, "union_error", "one of: None, int, list, list, list, list, tuple"),
    199: (199, "list_type", "list"),
}


def intersection_report(depth):
    # Both members descend into the item; each reports the union's error at the leaf, once.
    at_leaf = (0,) * depth
    return [
        (at_leaf, "union_error", "one of: None, int, intersection", "'x'"),
        (at_leaf, "union_error", "one of: int, intersection", "'x'"),
    ]


SHAPES = {
    "nested_lists": (
        MANY_LISTS,
        lambda d: nest(d, 1.5, wrap_list),
        lambda d: [((0,) * LISTS_REPORTS[d][0], LISTS_REPORTS[d][1], LISTS_REPORTS[d][2], "1.5")],
        list(LISTS_REPORTS),
    ),
    # Deeper, the intersection meets the nesting limit at a different item in each member; the
    # reference walk (test_reference_walk.py) checks those reports.
    "intersection": (
        recursive(lambda r: int | intersection(list[r], list[Optional[r]])),
        lambda d: nest(d, "x", wrap_list),
        intersection_report,
        [3, 20, 100],
    ),
    "intersection_of_records": (
        recursive(
            lambda r: intersection(
                {"a": Optional[r], str: object}, {"a": Optional[r], "b?": int, str: object}
            )
        ),
        lambda d: nest(d, "x", wrap_record),
        lambda d: cut_chain("a", d, "x", wrap_record, "one of: None, intersection", "'x'"),
        DEPTHS,
    ),
    "enum_tree": (
        recursive(
            lambda t: union({"kind": Kind, "children": list[t]}, {"name": str, "children": list[t]})
        ),
        enum_tree,
        enum_tree_report,
        DEPTHS,
    ),
    "predicate": (
        recursive(
            lambda r: union(Annotated[int, at.Predicate(lambda x: x > 0)], list[r], list[Optional[r]])
        ),
        lambda d: nest(d, -1, wrap_list),
        lambda d: cut_chain(0, d, -1, wrap_list, "one of: None, list, list, int", "-1"),
        DEPTHS,
    ),
    "abc": (
        recursive(lambda r: union(numbers.Integral, list[r], list[Optional[r]])),
        lambda d: nest(d, "x", wrap_list),
        lambda d: cut_chain(0, d, "x", wrap_list, "one of: None, list, list, Integral", "'x'"),
        DEPTHS,
    ),
    "decimal_bound": (
        recursive(
            lambda r: union(Annotated[int, AtLeast(decimal.Decimal(0))], list[r], list[Optional[r]])
        ),
        lambda d: nest(d, -1, wrap_list),
        lambda d: cut_chain(0, d, -1, wrap_list, "one of: None, list, list, int", "-1"),
        DEPTHS,
    ),
    "holding_itself": (
        recursive(lambda r: union(int, list[r], list[Optional[r]], dict[str, r])),
        holding_itself,
        holding_itself_report,
        DEPTHS,
    ),
    # Every value of the chain holds the loop below it.
    "around_a_loop": (
        recursive(lambda r: union(int, list[r], list[Optional[r]], dict[str, r])),
        around_a_loop,
        around_a_loop_report,
        DEPTHS,
    ),
}
# No JSON document holds itself.
PYTHON_ONLY = {"holding_itself", "around_a_loop"}

CASES = [(name, depth) for name, (_, _, _, depths) in SHAPES.items() for depth in depths]


def report(call, *args, **kwargs):
    with pytest.raises(ValidationError) as info:
        call(*args, **kwargs)
    return [(e["path"], e["code"], e["expected"], e["value"]) for e in info.value.errors]


def json_depth(value):
    """How many arrays and objects the deepest value of the document lies in."""
    deepest, pending = 0, [(value, 0)]
    while pending:
        item, depth = pending.pop()
        deepest = max(deepest, depth)
        if isinstance(item, (list, dict)):
            children = item.values() if isinstance(item, dict) else item
            pending.extend((child, depth + 1) for child in children)
    return deepest


@pytest.mark.parametrize("shape, depth", CASES, ids=[f"{n}-{d}" for n, d in CASES])
def test_every_entry_point_answers_and_reports_once_per_value(shape, depth):
    v, make, expected_of, _ = SHAPES[shape]
    value = make(depth)
    expected = expected_of(depth)
    with no_hang(60):
        assert v.is_valid(value) is False
        assert (value in v) is False
        assert report(v.validate, value) == expected
        assert report(v.validate, value, fail_fast=True) == expected[:1]
        if shape in PYTHON_ONLY:
            return
        document = json.dumps(value)
        assert v.is_valid_json(document) is False
        if json_depth(value) > JSON_NESTING_LIMIT:
            # The parser refuses the document before any walk.
            expected = [((), "json_invalid", "valid JSON", report(v.load, document)[0][3])]
            assert expected[0][3].startswith("recursion limit exceeded")
        assert report(v.validate_json, document) == expected
        assert report(v.validate_json, document, fail_fast=True) == expected[:1]
        assert report(v.load, document) == expected
        assert report(v.load, document, fail_fast=True) == expected[:1]


# ---------------------------------------------------------------------------------------------
# The same shapes at 10 and at 20 levels: a walk that retried the members from scratch would take
# about a thousand times longer at twice the depth, a polynomial one a few times.

GROWTH_CALLS = {
    "is_valid": lambda v, value: v.is_valid(value),
    "validate": lambda v, value: refused(v.validate)(value),
    "fail_fast": lambda v, value: refused(v.validate)(value, fail_fast=True),
    "is_valid_json": lambda v, value: v.is_valid_json(json.dumps(value)),
    "validate_json": lambda v, value: refused(v.validate_json)(json.dumps(value)),
    "validate_json_fail_fast": lambda v, value: refused(v.validate_json)(json.dumps(value), fail_fast=True),
    "load": lambda v, value: refused(v.load)(json.dumps(value)),
}
GROWTH = [
    (shape, call)
    for shape in SHAPES
    if shape != "nested_lists"
    for call in GROWTH_CALLS
    if shape not in PYTHON_ONLY or "json" not in call and call != "load"
]


@pytest.mark.parametrize("shape, call", GROWTH, ids=[f"{s}-{c}" for s, c in GROWTH])
def test_retried_members_do_not_double_the_work_per_level(shape, call):
    v, make, _, _ = SHAPES[shape]
    run = GROWTH_CALLS[call]
    shallow, deep = make(10), make(20)
    with no_hang(60):
        assert cost_ratio(lambda: run(v, deep), lambda: run(v, shallow), under=40) < 40


# ---------------------------------------------------------------------------------------------
# Calls into user code are made once per value and walk.


class Counted(abc.ABCMeta):
    """An ABC whose instance test counts the values it is asked about."""

    def __instancecheck__(cls, value):
        cls.asked.append(repr(value))
        return super().__instancecheck__(value)


@pytest.mark.parametrize("entry", ["is_valid", "validate", "validate_json", "is_valid_json"])
def test_a_predicate_and_an_instance_test_are_called_once_per_value(entry):
    asked = []

    def positive(x):
        asked.append(x)
        return x > 0

    marker = Counted("Marker", (abc.ABC,), {"asked": []})
    # Three list members reach every item, each through the back edge, at every level.
    v = recursive(
        lambda r: union(
            Annotated[int, at.Predicate(positive)], marker, list[r], list[Optional[r]], list[union(r, str)]
        )
    )
    value = [[5, [7]], [[-1, [9]]]]  # no two values alike, in Python or in JSON
    {
        "is_valid": lambda: v.is_valid(value),
        "validate": lambda: refused(v.validate)(value),
        "validate_json": lambda: refused(v.validate_json)(json.dumps(value)),
        "is_valid_json": lambda: v.is_valid_json(json.dumps(value)),
    }[entry]()
    assert asked and len(asked) == len(set(asked))
    assert marker.asked and len(marker.asked) == len(set(marker.asked))
