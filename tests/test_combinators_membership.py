"""Membership of validators built by union, intersection, complement, recursive, type aliases, open and close."""

import typing

import pytest

from kestrune import ValidationError, Validator, complement, intersection, recursive, union
from membership_helpers import cyclic_list


class Movie(typing.TypedDict):
    title: str
    year: typing.NotRequired[int]


def nested(depth, leaf=1):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def cyclic_dict():
    value = {"value": 1}
    value["next"] = value
    return value


TREE = recursive(lambda x: union(int, list[x]))
LINKED = recursive(lambda x: {"value": int, "next?": x})

CASES = [
    # (validator factory, value, member?)
    (lambda: union(), 0, False),
    (lambda: union(), None, False),
    (lambda: intersection(), object(), True),
    (lambda: intersection(), None, True),
    (lambda: union(int, str), "a", True),
    (lambda: union(int, str), 1.5, False),
    (lambda: union(int, complement(int)), object(), True),
    (lambda: union(int, complement(int)), 3, True),
    (lambda: complement(int), "3", True),
    (lambda: complement(int), 3, False),
    (lambda: complement(int), True, False),  # bool is an int
    (lambda: complement(complement(int)), 3, True),
    (lambda: complement(complement(int)), "3", False),
    (lambda: intersection(list[int], complement([])), [1], True),
    (lambda: intersection(list[int], complement([])), [], False),
    (lambda: complement(union(int, str)), b"x", True),
    (lambda: complement(union(int, str)), "x", False),
    (lambda: TREE, 1, True),
    (lambda: TREE, [1, [2, [3, []]]], True),
    (lambda: TREE, [1, ["2"]], False),
    (lambda: TREE, nested(100), True),
    (lambda: TREE, nested(200), False),  # past 128 unfoldings
    (lambda: TREE, cyclic_list(), False),
    (lambda: LINKED, {"value": 1, "next": {"value": 2}}, True),
    (lambda: LINKED, {"value": 1, "next": {"value": "2"}}, False),
    (lambda: LINKED, cyclic_dict(), False),
    (lambda: recursive(lambda x: int), 5, True),
    (lambda: recursive(lambda x: int), "5", False),
]


@pytest.mark.parametrize(("build", "value", "member"), CASES)
def test_membership(build, value, member):
    v = build()
    assert v.is_valid(value) is member
    assert (value in v) is member
    if member:
        v.validate(value)
    else:
        with pytest.raises(ValidationError):
            v.validate(value)


def test_cyclic_value_reports_recursion_loop():
    with pytest.raises(ValidationError) as info:
        TREE.validate(cyclic_list())
    assert [e["code"] for e in info.value.errors] == ["recursion_loop"]
    assert info.value.path == (0,)


OPEN_CLOSE_CASES = [
    # (spec, method, value, member?)
    ({"a": int}, "open", {"a": 1, "b": "x"}, True),
    ({"a": int}, "open", {"b": "x"}, False),
    ({"a": int, str: typing.Any}, "close", {"a": 1, "b": "x"}, True),  # a typed clause stays
    (dict, "close", {}, True),
    (dict, "close", {"a": 1}, False),
    (dict[str, int], "open", {"a": 1, 2: "x"}, True),
    (dict[str, int], "open", {"a": "x"}, False),
    (dict[str, int], "close", {"a": 1}, True),
    (Movie, "close", {"title": "t", "extra": 1}, True),
    (Movie, "open", {"title": "t", 1: 2}, True),
    (Movie, "open", {"title": "t", "year": "1999"}, False),
    # Declared fields keep admitting exactly what they admitted.
    ({"a?": typing.Any, typing.Any: typing.Any}, "close", {"a": 1}, True),
    ({"a?": typing.Any, typing.Any: typing.Any}, "close", {"b": 1}, False),
    ({"a?": typing.Never}, "open", {"a": 1}, False),
    ({"a?": typing.Never}, "open", {"b": 1}, True),
    ({"a?": typing.Never}, "close", {"a": 1}, False),
    (list[{"a": int}], "open", [{"a": 1, "z": 0}], True),
    (recursive(lambda x: {"next?": x}), "open", {"next": {"next": {}, "z": 1}}, True),
    (recursive(lambda x: {"next?": x, typing.Any: typing.Any}), "close", {"next": {"z": 1}}, False),
]


@pytest.mark.parametrize(("spec", "method", "value", "member"), OPEN_CLOSE_CASES)
def test_open_close_membership(spec, method, value, member):
    v = getattr(Validator(spec), method)()
    assert v.is_valid(value) is member
