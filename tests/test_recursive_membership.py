"""Membership of recursive schemas: deep and cyclic values, the recursion limit, re-entrant walks."""

import json
from functools import partial
from unittest.mock import ANY

import pytest

from kestrune import ValidationError, recursive
from membership_helpers import assert_case, cyclic_list, no_hang, refused, violations

LOOP = "a finite (non-cyclic) value"
LIMIT = "at most 128 levels of recursion"
# Texts of cyclic and deep values are the bounded formatter's business, not compared here.
TEXT = ANY


def nested_lists(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def linked(length):
    node = None
    for i in range(length):
        node = {"v": i} if node is None else {"v": i, "next": node}
    return node


def cyclic_record():
    value = {"v": 1}
    value["next"] = value
    return value


def shared_twice():
    inner = [[]]
    return [inner, inner, [inner]]


TREE = recursive(lambda X: list[X])
CHAIN = recursive(lambda X: {"v": int, "next?": X})
NUMBERS = recursive(lambda X: int | list[X])

CASES = [
    (TREE, [], []),
    (TREE, [[], [[]]], []),
    (TREE, shared_twice(), []),  # one object reached twice is not a cycle
    (TREE, [[1]], [((0, 0), "list_type", "list", "1")]),
    (TREE, cyclic_list(), [((0,), "recursion_loop", LOOP, TEXT)]),
    (TREE, nested_lists(128), []),
    (TREE, nested_lists(129), [((0,) * 128, "recursion_limit", LIMIT, "[]")]),
    (TREE, nested_lists(300), [((0,) * 128, "recursion_limit", LIMIT, TEXT)]),
    (CHAIN, linked(3), []),
    (CHAIN, linked(128), []),
    (CHAIN, {"v": 1, "next": {"v": "x"}}, [(("next", "v"), "int_type", "int", "'x'")]),
    (CHAIN, cyclic_record(), [(("next",), "recursion_loop", LOOP, TEXT)]),
    (NUMBERS, [1, [2, [3]]], []),
    (NUMBERS, [1, [2, ["x"]]], [((1, 1, 0), "union_error", "one of: int, list", "'x'")]),
    # The loop is a severe failure found deeper than the union: it is what gets reported.
    (NUMBERS, cyclic_list(), [((0,), "recursion_loop", LOOP, TEXT)]),
]


@pytest.mark.parametrize("validator, value, expected", CASES)
def test_recursive_membership(validator, value, expected):
    assert_case(validator, value, expected)


def test_limit_on_a_chain_names_the_deepest_record():
    [(path, code, expected, _)] = violations(CHAIN, linked(129))
    assert (path, code, expected) == (("next",) * 128, "recursion_limit", LIMIT)
    assert not CHAIN.is_valid(linked(400))


def test_loop_through_two_definitions():
    # A dict holding a list holding the dict: the value comes back to the same definition.
    v = recursive(lambda X: {"items": list[X]})
    value = {"items": []}
    value["items"].append(value)
    assert violations(v, value) == [(("items", 0), "recursion_loop", LOOP, TEXT)]
    assert not v.is_valid(value)


class Reentrant(type):
    """An instance test that validates another value with the same validator."""

    def __instancecheck__(cls, value):
        return cls.validator.is_valid(nested_lists(100)) and not TREE.is_valid(cyclic_list())


def test_walk_started_inside_a_walk_has_its_own_guard():
    cls = Reentrant("Reentrant", (), {})
    v = recursive(lambda X: list[X] | cls)
    cls.validator = v
    assert v.is_valid([[object()], []])
    assert v.validate(nested_lists(50) + [object()]) is None


# ---------------------------------------------------------------------------------------------
# Walks stay polynomial where members are retried on the same values.

from typing import Literal, Optional  # noqa: E402

from kestrune import union  # noqa: E402
from growth import cost_ratio  # noqa: E402

# A tree whose records are told apart by a tag that sorts after the field holding the subtree;
# the union tries the "link" record first, and it would descend before it reads the tag.
FILES = recursive(
    lambda N: union(
        {"type": Literal["dir"], "name": str, "children": list[N]},
        {"type": Literal["link"], "name": str, "children?": list[N]},
        {"type": Literal["file"], "name": str},
    )
)
# Two list members that both descend into every item.
LISTS = recursive(lambda X: union(int, list[X], list[Optional[X]]))
# A record and a dict member that both descend into the same entry.
ENTRIES = recursive(lambda X: union(int, {"k": X}, dict[int, X]))


class Box:
    pass


# The list members again, beside a class: testing a list against the class runs no code of the
# user's, so what the walk remembers still holds afterwards.
LISTS_OR_BOXES = recursive(lambda X: union(int, list[X], list[Optional[X]], list[Box]))


def directories(depth):
    node = {"type": "file", "name": "f"}
    for _ in range(depth):
        node = {"children": [node], "name": "d", "type": "dir"}  # the tag last in a document too
    return node


def lists_around_text(depth):
    value = "x"
    for _ in range(depth):
        value = [value]
    return value


def entries_around_text(depth):
    value = "x"
    for _ in range(depth):
        value = {"k": value}
    return value


GROWTH = [
    ("tree_is_valid", FILES.is_valid, directories),
    ("tree_validate", FILES.validate, directories),
    ("tree_is_valid_json", lambda v: FILES.is_valid_json(json.dumps(v)), directories),
    ("lists_is_valid", LISTS.is_valid, lists_around_text),
    ("lists_validate", refused(LISTS.validate), lists_around_text),
    ("lists_is_valid_json", lambda v: LISTS.is_valid_json(json.dumps(v)), lists_around_text),
    ("lists_or_boxes_is_valid", LISTS_OR_BOXES.is_valid, lists_around_text),
    ("lists_or_boxes_is_valid_json", lambda v: LISTS_OR_BOXES.is_valid_json(json.dumps(v)), lists_around_text),
    ("lists_or_boxes_validate", refused(LISTS_OR_BOXES.validate), lists_around_text),
    ("entries_validate", refused(ENTRIES.validate), entries_around_text),
    ("entries_validate_fail_fast", refused(lambda v: ENTRIES.validate(v, fail_fast=True)), entries_around_text),
]


@pytest.mark.parametrize("call, make", [(c, m) for _, c, m in GROWTH], ids=[n for n, _, _ in GROWTH])
def test_retried_members_do_not_double_the_work_per_level(call, make):
    shallow, deep = make(10), make(20)
    # Twice the depth: a polynomial walk takes a few times longer, one that retries from
    # scratch about a thousand times.
    assert cost_ratio(lambda: call(deep), lambda: call(shallow), under=40) < 40


UNION_OF_ENTRIES = "one of: int, dict, dict"


@pytest.mark.parametrize(
    "v, value, expected",
    [
        # The deepest member wins: the dict member's report of the key comes first, and the
        # report of the entry below is the one the record member found (remembered, replayed).
        (
            ENTRIES,
            entries_around_text(3),
            [
                (("k",), "int_type", "int", "'k'"),
                (("k", "k"), "int_type", "int", "'k'"),
                (("k", "k", "k"), "int_type", "int", "'k'"),
                (("k", "k", "k"), "union_error", UNION_OF_ENTRIES, "'x'"),
            ],
        ),
        (ENTRIES, entries_around_text(1), [(("k",), "int_type", "int", "'k'"), (("k",), "union_error", UNION_OF_ENTRIES, "'x'")]),
        (LISTS, lists_around_text(3), [((0, 0, 0), "union_error", "one of: None, int, list, list", "'x'")]),
    ],
)
def test_reports_of_retried_members_are_those_of_the_full_walk(v, value, expected):
    assert_case(v, value, expected)


def nested_definitions(count):
    """`count` recursive schemas, each unfolded inside the next at the same value."""
    v = int
    for _ in range(count):
        v = recursive(lambda s, inner=v: union(inner, list[s]))
    return v


def test_definitions_unfolded_at_one_value_count_as_one_level():
    v = nested_definitions(128)
    for value in ([1], 1, [[1], 2]):
        assert v.is_valid(value) and value in v
        assert v.validate(value) is None and v.validate(value, fail_fast=True) is None
        assert v.is_valid_json(json.dumps(value))
    # The guard still counts levels of the value, and still stops a cycle.
    assert v.is_valid(nested_lists(128)) and not v.is_valid(nested_lists(129))
    assert [c for _, c, _, _ in violations(v, nested_lists(129))] == ["recursion_limit"]
    assert not v.is_valid(cyclic_list())
    assert [c for _, c, _, _ in violations(v, cyclic_list())] == ["recursion_loop"]


# ---------------------------------------------------------------------------------------------
# Values nested close to the limits. A union whose members reach the same definition along
# paths of different lengths (one wraps it in an optional) meets each value at many walk levels,
# and close to the nesting limit (512 walk levels) and the recursion limit (128 values) every
# one of those levels used to be decided anew: the walk doubled with each remaining level.


def three_nested_definitions():
    inner = recursive(lambda X: union(int, list[X], list[Optional[X]]))
    middle = recursive(lambda X: union(inner, list[X], list[Optional[X]]))
    return recursive(lambda X: union(middle, list[X], list[Optional[X]]))


# (validator, one level of the value, its path segment, the union's report at the text, the
# deepest value reported as the union's rather than as refused by the nesting limit)
NEAR_LIMIT = {
    "dicts": (
        recursive(lambda X: union(int, dict[str, X], dict[str, Optional[X]])),
        lambda x: {"k": x},
        "k",
        "one of: None, int, dict, dict",
        127,
    ),
    "lists": (LISTS, lambda x: [x], 0, "one of: None, int, list, list", 127),
    "tuples_and_lists": (
        recursive(lambda X: union(int, tuple[X, ...], list[Optional[X]], list[X])),
        lambda x: [x],
        0,
        "one of: None, int, list, list, tuple",
        127,
    ),
    # Each definition unfolds the next at the same value: more walk levels per value.
    "three_definitions": (three_nested_definitions(), lambda x: [x], 0, "one of: None, list, list, list, list, int, list, list", 126),
}


def json_report(v, document, **kwargs):
    with pytest.raises(ValidationError) as info:
        v.validate_json(document, **kwargs)
    return [(e["path"], e["code"], e["expected"], e["value"]) for e in info.value.errors]


def nested(wrap, depth):
    value = "x"
    for _ in range(depth):
        value = wrap(value)
    return value


@pytest.mark.parametrize("depth", range(119, 131))
@pytest.mark.parametrize("shape", NEAR_LIMIT)
def test_values_nested_near_the_limits_get_the_answers_and_reports_of_the_whole_walk(shape, depth):
    v, wrap, segment, alternatives, last_reported_whole = NEAR_LIMIT[shape]
    value = nested(wrap, depth)
    if depth <= last_reported_whole:
        expected = [((segment,) * depth, "union_error", alternatives, "'x'")]
    else:
        # Past it the deepest member is cut by the nesting limit at the 128th level at most.
        cut = min(depth, 128)
        below = nested(wrap, depth - cut)
        expected = [((segment,) * cut, "recursion_limit", "at most 512 levels of nesting", repr(below))]
    document = json.dumps(value)
    with no_hang():
        assert_case(v, value, expected)
        assert v.is_valid_json(document) is False
        assert json_report(v, document) == expected
        assert json_report(v, document, fail_fast=True) == expected


def decide_in_every_mode(v, values):
    """Every way of checking each value, answers aside: what the cost is measured on."""
    for value in values:
        document = json.dumps(value)
        v.is_valid(value)
        v.is_valid_json(document)
        for fail_fast in (False, True):
            refused(partial(v.validate, fail_fast=fail_fast))(value)
            refused(partial(v.validate_json, fail_fast=fail_fast))(document)


@pytest.mark.parametrize("shape", NEAR_LIMIT)
def test_values_nested_near_the_limits_are_decided_once_per_level(shape):
    v, wrap = NEAR_LIMIT[shape][:2]
    near = [nested(wrap, depth) for depth in range(119, 131)]
    far = [nested(wrap, 100)] * len(near)
    # Deciding the same level anew on every path doubled the walk with each level left before the
    # limits, from about 120 levels on; decided once per level, a value nested 130 deep costs a
    # few times one nested 100 deep.
    with no_hang():
        ratio = cost_ratio(lambda: decide_in_every_mode(v, near), lambda: decide_in_every_mode(v, far), under=10)
    assert ratio < 10


# ---------------------------------------------------------------------------------------------
# A complement refuses a value its inner schema admits. When the inner schema admits it only
# because a limit refused something below a complement inside it, the limit is what refuses the
# value, and the report names it.

from kestrune import complement  # noqa: E402

ALTERNATING = recursive(lambda X: int | list[complement(X)])
ANY_LIST_OR_INTS = recursive(lambda X: int | list[X])


@pytest.mark.parametrize(
    "v, depth, expected",
    [
        # Each list flips the answer below it: 128 lists admit their 1, 127 refuse it.
        (ALTERNATING, 126, None),
        (ALTERNATING, 127, ((0,), "unexpected_match", "not value")),
        # Past the limit the inner check is cut: it admits only because of that.
        (ALTERNATING, 128, ((0,), "recursion_limit", "at most 512 levels of nesting")),
        (ALTERNATING, 200, ((0,), "recursion_limit", "at most 512 levels of nesting")),
    ],
)
def test_a_limit_under_a_complement_is_reported_as_the_limit(v, depth, expected):
    value = 1
    for _ in range(depth):
        value = [value]
    with no_hang():
        if expected is None:
            assert v.is_valid(value) and v.validate(value) is None
            return
        assert not v.is_valid(value)
        [(path, code, text, _)] = violations(v, value)
        assert (path, code, text) == expected
        assert violations(v, value, fail_fast=True)[0][:3] == expected


def test_a_match_beside_a_limit_inside_a_complement_is_a_match():
    # The inner union's first member meets the recursion limit and refuses the list; its second
    # admits it through `list[anything]`, so the complement refuses a match.
    lists_of_anything = recursive(lambda Y: union(list[object], list[Y]))
    v = complement(union(ANY_LIST_OR_INTS, lists_of_anything))
    value = nested_lists(200)
    assert not v.is_valid(value)
    assert [(p, c) for p, c, _, _ in violations(v, value)] == [((), "unexpected_match")]


# ---------------------------------------------------------------------------------------------
# An all-literal union answers exact ints and strs from its sets, and other values member by
# member. At walk level 512 every member is refused by the nesting limit, so the sets must not
# answer there; and the height the walk remembers for an answer above the union must count the
# level its members take. `Literal["a", True]` decides "a" by its sets and True by its members:
# nested alike, the two must fare alike in every mode, below, at and past the limit.

LITERAL_BELOW_LISTS = recursive(lambda X: union(list[Optional[X]], list[Literal["a", True]]))
NESTING_LIMIT = "at most 512 levels of nesting"


def wrapped(leaf, lists):
    for _ in range(lists):
        leaf = [leaf]
    return leaf


def outcome_of(call, argument):
    try:
        answer = call(argument)
    except ValidationError as e:
        return [(x["path"], x["code"], x["expected"]) for x in e.errors]
    return answer


ENTRY_POINTS = {
    "is_valid": lambda v, value: v.is_valid(value),
    "validate": lambda v, value: v.validate(value),
    "fail_fast": lambda v, value: v.validate(value, fail_fast=True),
    "is_valid_json": lambda v, value: v.is_valid_json(json.dumps(value)),
    "validate_json": lambda v, value: v.validate_json(json.dumps(value)),
    "validate_json_fail_fast": lambda v, value: v.validate_json(json.dumps(value), fail_fast=True),
}


@pytest.mark.parametrize("lists", range(120, 131))
def test_a_literal_union_decides_by_its_sets_as_by_its_members_near_the_nesting_limit(lists):
    def values(leaf):
        one = wrapped(leaf, lists)
        # Three in one walk, each a level deeper: what is remembered about one serves the next.
        return [one, [one], [[one]]]

    by_sets, by_members = values("a"), values(True)
    with no_hang():
        for name, entry in ENTRY_POINTS.items():
            expected = outcome_of(partial(entry, LITERAL_BELOW_LISTS), by_members)
            assert outcome_of(partial(entry, LITERAL_BELOW_LISTS), by_sets) == expected, name


@pytest.mark.parametrize(
    "leaf, lists, expected",
    [
        ("a", 127, []),
        # The union's level is 512: its members are refused by the limit, in every mode.
        ("a", 128, [((0,) * 128, "recursion_limit", NESTING_LIMIT, "'a'")]),
        (7, 128, [((0,) * 128, "recursion_limit", NESTING_LIMIT, "7")]),
        (True, 128, [((0,) * 128, "recursion_limit", NESTING_LIMIT, "True")]),
    ],
)
def test_a_literal_union_at_the_nesting_limit_is_refused_by_it(leaf, lists, expected):
    value = wrapped(leaf, lists)
    document = json.dumps(value)
    assert_case(LITERAL_BELOW_LISTS, value, expected)
    assert LITERAL_BELOW_LISTS.is_valid_json(document) is not expected
    if expected:
        assert json_report(LITERAL_BELOW_LISTS, document) == expected
        assert json_report(LITERAL_BELOW_LISTS, document, fail_fast=True) == expected
