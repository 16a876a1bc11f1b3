"""Membership of recursive schemas: deep and cyclic values, the recursion limit, re-entrant walks."""

from unittest.mock import ANY

import pytest

from kestrune import recursive
from membership_helpers import cyclic_list, assert_case, violations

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
