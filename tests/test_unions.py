"""Membership of unions (which failure is reported), intersections and complements."""

import collections
import dataclasses
from typing import Annotated

import annotated_types as at
import pytest

from kestrune import Validator, complement, intersection, recursive, union
from membership_helpers import assert_case, raising, violations


@dataclasses.dataclass
class Point:
    x: int
    y: str


def boom(value):
    raise ZeroDivisionError("division by zero")


RAISES = "a predicate that does not raise (raised ZeroDivisionError: division by zero)"

CASES = [
    # No member gets into the value: one summary of the alternatives.
    (Validator(int | str), [1], [((), "union_error", "one of: int, str", "[1]")]),
    (Validator(int | str), 1.5, [((), "union_error", "one of: int, str", "1.5")]),
    (Validator(int | str), "a", []),
    (Validator(int | None), None, []),
    (Validator(Point | int), "x", [((), "union_error", "one of: int, Point", "'x'")]),
    (union(int, complement(str)), "x", [((), "union_error", "one of: int, not str", "'x'")]),
    (union(int, complement(str)), 2.5, []),
    (Validator(Annotated[int, at.Gt(0)] | str), None, [((), "union_error", "one of: str, int", "None")]),
    # The member that got deepest into the value is reported.
    (Validator(list[int] | dict[str, int]), [1, "a"], [((1,), "int_type", "int", "'a'")]),
    (Validator(list[int] | dict[str, int]), {"k": "v"}, [(("k",), "int_type", "int", "'v'")]),
    (union([int], [str]), [1.5], [((0,), "int_type", "int", "1.5")]),
    (
        union({"a": int}, {"b": str}),
        {"a": "x", "b": 1},
        [(("a",), "int_type", "int", "'x'"), (("b",), "extra_forbidden", "no unexpected key", "'b'")],
    ),
    (Validator({"k": int | list[str]}), {"k": ["a", 2]}, [(("k", 1), "string_type", "str", "2")]),
    # A severe failure on the value itself beats a summary.
    (Validator(Annotated[int, at.Predicate(boom)] | str), 5, [((), "predicate_error", RAISES, "5")]),
    # Recursive unions: alternatives are described through the back edge.
    (recursive(lambda X: int | list[X]), None, [((), "union_error", "one of: int, list", "None")]),
    (recursive(lambda X: int | list[X]), [1, [2, "x"]], [((1, 1), "union_error", "one of: int, list", "'x'")]),
    # Intersections: failures inside the value go on to the next member, one on the value stops.
    (intersection(collections.OrderedDict, {"a": int}), collections.OrderedDict(a=1), []),
    (
        intersection(collections.OrderedDict, {"a": int}),
        collections.OrderedDict(a="x"),
        [(("a",), "int_type", "int", "'x'")],
    ),
    (
        intersection(collections.OrderedDict, {"a": int}),
        {"a": "x"},
        [(("a",), "int_type", "int", "'x'"), ((), "instance_type", "OrderedDict", "{'a': 'x'}")],
    ),
    (Validator(Point), [1], [((), "instance_type", "Point", "[1]")]),
    (Validator(Point), Point("a", 1), [(("x",), "int_type", "int", "'a'"), (("y",), "string_type", "str", "1")]),
    # Complements admit exactly what the inner schema refuses.
    (complement(int), 3, [((), "unexpected_match", "not int", "3")]),
    (complement(int), True, [((), "unexpected_match", "not int", "True")]),
    (complement(int), "x", []),
    (complement(list[int]), [1], [((), "unexpected_match", "not list", "[1]")]),
    (complement(list[int]), [1, "a"], []),
    (Validator({"a": complement(str)}), {"a": "s"}, [(("a",), "unexpected_match", "not str", "'s'")]),
]


@pytest.mark.parametrize("validator, value, expected", CASES)
def test_union_intersection_complement(validator, value, expected):
    assert_case(validator, value, expected)


def test_union_wider_than_64_members():
    classes = [type(f"C{i}", (), {}) for i in range(70)]
    v = union(*classes)
    [(path, code, expected, value)] = violations(v, 1)
    assert (path, code, value) == ((), "union_error", "1")
    assert expected == "one of: " + ", ".join(f"C{i}" for i in range(64)) + ", ..."
    # Members past the 64th are still asked, in every mode.
    last = classes[69]()
    assert v.is_valid(last) and last in v
    assert v.validate(last) is None and v.validate(last, fail_fast=True) is None


def test_complement_admits_what_a_raising_check_refuses():
    v = complement(raising(ValueError("no")))
    assert v.is_valid(1) and v.validate(1) is None


@pytest.mark.parametrize(
    "build, value",
    [
        (lambda cls: complement(cls), 1),
        (lambda cls: union(cls, str), 1),
        (lambda cls: union(str, [cls]), [1]),
        (lambda cls: intersection(int, cls), 1),
    ],
)
def test_fatal_exception_inside_a_combinator_is_raised(build, value):
    v = build(raising(KeyboardInterrupt()))
    for call in (v.is_valid, v.validate, lambda x: x in v, lambda x: v.validate(x, fail_fast=True)):
        with pytest.raises(KeyboardInterrupt):
            call(value)
