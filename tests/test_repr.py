"""`repr` of a validator: the annotation that produces it, for every accepted form."""

import collections
import dataclasses
import enum
import re
import typing
from collections.abc import Callable
from typing import Annotated, Any, Literal, NamedTuple, NotRequired, Optional, TypedDict, Union

import annotated_types as at
import pytest

from kestrune import Validator, anything, complement, intersection, nothing, recursive, union


class Plain:
    pass


class Other:
    pass


class Color(enum.Enum):
    RED = 1


@dataclasses.dataclass
class Point:
    x: int
    y: str


@dataclasses.dataclass
class Bare:
    pass


class Pair(NamedTuple):
    left: int
    right: str


Untyped = collections.namedtuple("Untyped", "a b")


class Movie(TypedDict):
    title: str
    year: NotRequired[int]


def positive(value):
    return value > 0


LEAVES = [
    (Any, "Any"),
    (object, "anything"),
    (typing.Never, "nothing"),
    (typing.NoReturn, "nothing"),
    (None, "None"),
    (type(None), "None"),
    (bool, "bool"),
    (int, "int"),
    (float, "float"),
    (str, "str"),
    (bytes, "bytes"),
]

LITERALS = [
    (5, "Literal[5]"),
    ("abc", "Literal['abc']"),
    (b"x", "Literal[b'x']"),
    (True, "Literal[True]"),
    (1.5, "Literal[1.5]"),
    (..., "Literal[Ellipsis]"),
    (Literal["b", "a"], "Literal['a'] | Literal['b']"),
    # Ordered by text, not by the order written: '1' sorts after the quote of 'a'.
    (Literal[1, "a"], "Literal['a'] | Literal[1]"),
    (Literal[None], "None"),
    (Color.RED, "Literal[<Color.RED: 1>]"),
    ("x" * 200, "Literal['" + "x" * 79 + "...]"),
]

SEQUENCES = [
    (list[int], "list[int]"),
    (list, "list[anything]"),
    (typing.List, "list[anything]"),
    (tuple, "tuple[anything, ...]"),
    (tuple[int, ...], "tuple[int, ...]"),
    (tuple[int, str], "tuple[int, str]"),
    (tuple[()], "tuple[()]"),
    (tuple[int, *tuple[str, ...]], "tuple[int, str, ...]"),
    ([], "[]"),
    ([int], "list[int]"),
    ([int, ...], "list[int]"),
    ([int, str], "[int, str]"),
    ([int, str, ...], "[int, str, ...]"),
    ([[int]], "list[list[int]]"),
    (set[int], "set[int]"),
    (set, "set[anything]"),
    (frozenset[str], "frozenset[str]"),
    (frozenset, "frozenset[anything]"),
]

RECORDS = [
    (dict, "dict[anything, anything]"),
    (dict[str, int], "dict[str, int]"),
    ({}, "{}"),
    ({"b?": str, "a": int}, "{'a': int, 'b?': str}"),
    ({str: int}, "dict[str, int]"),
    ({"a": int, str: Any}, "{'a': int, str: Any}"),
    ({"?": int}, "{'?': int}"),
    # Keys stand raw inside the quotes: this is annotation text, not a message.
    ({"it's": int}, "{'it's': int}"),
    ({"a": {"b": [int]}}, "{'a': {'b': list[int]}}"),
    (Movie, "{'title': str, 'year?': int, str: anything}"),
]

UNIONS = [
    (int | str | None, "None | int | str"),
    (Optional[int], "None | int"),
    (Union[list[str], int], "int | list[str]"),
    (Literal["b", "a"] | int, "int | Literal['a'] | Literal['b']"),
    # Pooled 3 before 1, shown 1 before 3.
    (Union[Literal[3], str, Literal[1]], "str | Literal[1] | Literal[3]"),
]

CLASSES = [
    (Plain, "Plain"),
    (Color, "Color"),
    (Callable, "Callable"),
    (Callable[[int], str], "Callable"),
    (Point, "Point"),
    (Pair, "Pair"),
    (Untyped, "Untyped"),
    (Bare, "Bare"),
]

REFINEMENTS = [
    (Annotated[int, at.Ge(0), at.Lt(10)], "Annotated[int, Ge(0), Lt(10)]"),
    (Annotated[float, at.Gt(0.5), at.Le(2)], "Annotated[float, Gt(0.5), Le(2)]"),
    (Annotated[list[int], at.MinLen(1), at.MaxLen(3)], "Annotated[list[int], MinLen(1), MaxLen(3)]"),
    (Annotated[int, at.MultipleOf(3)], "Annotated[int, MultipleOf(3)]"),
    (Annotated[int, at.Predicate(positive)], "Annotated[int, Predicate(...)]"),
    (Annotated[int, positive], "Annotated[int, Predicate(...)]"),
    (Annotated[str, re.compile(r"a+\d")], "Annotated[str, Regex('a+\\\\d')]"),
    (Annotated[str, re.compile("a+", re.I | re.M)], "Annotated[str, Regex('(?im)a+')]"),
    (Annotated[str, re.compile("it's")], 'Annotated[str, Regex("it\'s")]'),
    # The pattern is shown as Python writes the str, escapes and all, and never shortened.
    (Annotated[str, re.compile("\u00e9\t\"'")], "Annotated[str, Regex('\u00e9\\t\"\\'')]"),
    (Annotated[str, re.compile("a" * 100)], "Annotated[str, Regex('" + "a" * 100 + "')]"),
    (Annotated[str, at.Len(1, 4)], "Annotated[str, MinLen(1), MaxLen(4)]"),
    (Annotated[Annotated[int, at.Le(5)], at.Ge(1)], "Annotated[int, Ge(1), Le(5)]"),
    (Annotated[int | None, at.Gt(1)], "Annotated[None | int, Gt(1)]"),
    (list[Annotated[int, at.Ge(0)]], "list[Annotated[int, Ge(0)]]"),
    (Annotated[int, "a note"], "int"),
]


def cases(table):
    return pytest.mark.parametrize(("spec", "text"), table, ids=[t for _, t in table])


@cases(LEAVES)
def test_leaves(spec, text):
    assert repr(Validator(spec)) == text


@cases(LITERALS)
def test_literals(spec, text):
    assert repr(Validator(spec)) == text


@cases(SEQUENCES)
def test_sequences_and_sets(spec, text):
    assert repr(Validator(spec)) == text


@cases(RECORDS)
def test_records(spec, text):
    assert repr(Validator(spec)) == text


@cases(UNIONS)
def test_unions(spec, text):
    assert repr(Validator(spec)) == text


@cases(CLASSES)
def test_classes(spec, text):
    assert repr(Validator(spec)) == text


@cases(REFINEMENTS)
def test_refinements(spec, text):
    assert repr(Validator(spec)) == text


def test_module_validators():
    assert repr(anything) == "anything"
    assert repr(nothing) == "nothing"


def test_combinators():
    assert repr(complement(int)) == "complement(int)"
    assert repr(intersection(int, complement(Literal[0]))) == "intersection(int, complement(Literal[0]))"
    assert repr(Validator({"a": int}).open()) == "{'a': int, anything: anything}"
    assert repr(union(str, int)) == "int | str"
    # Instances order by when their classes entered the pool.
    assert repr(intersection(Plain, Other)) == "intersection(Plain, Other)"
    assert repr(Validator(int) | None) == "None | int"


def test_class_form_with_a_further_member():
    spec = intersection(Point, Annotated[object, at.Predicate(positive)])
    assert repr(spec) == "intersection(Point, Annotated[anything, Predicate(...)])"


def test_two_classes_show_the_object_part():
    # With two instance members this is no longer the form of one class, so the attributes show.
    assert repr(intersection(Point, Plain)) == "intersection(Point, Plain, object(x=int, y=str))"


class Row(tuple):
    pass


# Only a named tuple compiles to its class met with a tuple; any other class met with a
# sequence shape was written as an intersection and reads as one.
SHAPED_CLASSES = [
    ("named_tuple_reads_as_its_class", Pair, "Pair"),
    ("named_tuple_with_a_list", intersection(Pair, list[int]), "intersection(list[int], tuple[int, str], Pair)"),
    ("plain_class_with_a_list", intersection(Plain, list[int]), "intersection(list[int], Plain)"),
    ("plain_class_with_a_tuple", intersection(Plain, tuple[int]), "intersection(tuple[int], Plain)"),
    ("fieldless_dataclass_with_a_tuple", intersection(Bare, tuple[int, ...]), "intersection(tuple[int, ...], Bare)"),
    ("tuple_subclass_with_a_tuple", intersection(Row, tuple[int]), "intersection(tuple[int], Row)"),
]


@pytest.mark.parametrize(("spec", "text"), [c[1:] for c in SHAPED_CLASSES], ids=[c[0] for c in SHAPED_CLASSES])
def test_a_class_met_with_a_shape_reads_as_its_class_only_when_it_compiles_so(spec, text):
    assert repr(Validator(spec)) == text


def test_recursive_binders():
    tree = recursive(lambda X: None | list[X])
    assert repr(tree) == "recursive(lambda X: None | list[X])"
    # A second binder opened inside the first is Y; the inner one refers to its own name.
    forest = recursive(lambda X: union(None, {"tree": tree, "rest": X}))
    assert repr(forest) == (
        "recursive(lambda X: None | {'rest': X, 'tree': recursive(lambda Y: None | list[Y])})"
    )


def test_sibling_binders_reuse_letters():
    a = recursive(lambda X: None | list[X])
    b = recursive(lambda X: None | set[X])
    text = repr(Validator([a, b]))
    assert text == "[recursive(lambda X: None | list[X]), recursive(lambda X: None | set[X])]"


def test_binders_past_the_third_are_numbered():
    nested = recursive(lambda X: None | list[X])
    for _ in range(3):
        nested = (lambda inner: recursive(lambda X: union(inner, list[X])))(nested)
    assert repr(nested) == (
        "recursive(lambda X: list[X] | recursive(lambda Y: list[Y] | "
        "recursive(lambda Z: list[Z] | recursive(lambda T3: None | list[T3]))))"
    )


def test_deep_nesting_is_cut():
    # Each tree stays within the depth bound, but rendering one inside the other does not: the
    # root is at depth 0, so the inner body's lists reach depth 200 after 96 levels and the
    # node below them is cut.
    inner = recursive(lambda X: None | _nest(X, 100))
    outer = recursive(lambda Y: None | _nest(inner | Y, 100))
    expected = (
        "recursive(lambda X: None | "
        + "list[" * 100
        + "recursive(lambda Y: None | "
        + "list[" * 96
        + "<...>"
        + "]" * 96
        + ") | X"
        + "]" * 100
        + ")"
    )
    assert repr(outer) == expected


def _nest(spec, levels):
    for _ in range(levels):
        spec = list[spec]
    return spec
