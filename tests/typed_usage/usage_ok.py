"""Typed use of every public name of kestrune; a type checker must accept all of it."""

from __future__ import annotations

import copy
from typing import Any, Literal, TypedDict, assert_type

import kestrune
from kestrune import (
    MAX_DEFINITIONS,
    MAX_SCHEMA_DEPTH,
    MAX_SCHEMA_NODES,
    ValidationError,
    Validator,
    anything,
    complement,
    intersection,
    nothing,
    recursive,
    union,
)


class Point(TypedDict):
    x: int
    y: int


points = Validator(list[Point])
assert_type(points, Validator)
assert_type(points.is_valid([{"x": 1, "y": 2}]), bool)
assert_type(points.validate([], fail_fast=True), None)
assert_type(points.ensure([{"x": 1, "y": 2}]), list[dict[str, int]])
assert_type(points.validate_json(b"[]"), None)
assert_type(points.load("[]", fail_fast=False), Any)
assert_type(points.is_valid_json(bytearray(b"[]")), bool)
assert_type([] in points, bool)

assert_type(points.is_empty(), bool)
assert_type(points.is_subtype_of(list), bool)
assert_type(points.is_equivalent(list[Point]), bool)
assert_type(points.relation_to(object), Literal["subset", "not_subset", "undecided"])
assert_type(points.open(), Validator)
assert_type(points.close(), Validator)

assert_type(points | None, Validator)
assert_type(None | points, Validator)
assert_type(points == anything, bool)
assert_type(points != nothing, bool)
assert_type(hash(points), int)
assert_type(copy.copy(points), Validator)
assert_type(copy.deepcopy(points), Validator)

assert_type(union(int, str, [int]), Validator)
assert_type(intersection(), Validator)
assert_type(complement({"a": int}), Validator)
assert_type(recursive(lambda tree: union(int, [tree])), Validator)

depth: int = MAX_SCHEMA_DEPTH
assert_type(MAX_DEFINITIONS + MAX_SCHEMA_NODES, int)
assert_type(kestrune.__version__, str)


def report(error: ValidationError) -> list[str]:
    assert_type(error.code, str)
    assert_type(error.path, tuple[str | int, ...])
    assert_type(error.value, str)
    assert_type(error.expected, str)
    assert_type(error.message, str)
    lines = [error.message]
    for item in error.errors:
        assert_type(item["path"], tuple[str | int, ...])
        lines.append(f"{item['code']} at {item['path']}: expected {item['expected']}, got {item['value']}")
    return lines


try:
    points.validate([{"x": "1"}])
except ValidationError as error:
    report(error)
