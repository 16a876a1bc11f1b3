"""Membership of class instances: plain classes, enums, protocols, dataclasses, named tuples, TypedDicts."""

import dataclasses
import enum
from typing import NamedTuple, NotRequired, Protocol, Required, TypedDict, runtime_checkable

import pytest

from kestrune import Validator
from membership_helpers import assert_case, raising, violations


class Base:
    def __repr__(self):
        return f"<{type(self).__name__}>"


class Derived(Base):
    pass


class Color(enum.Enum):
    RED = 1
    GREEN = "g"


class Admits(type):
    def __instancecheck__(cls, value):
        return True


class Anything(metaclass=Admits):
    pass


@runtime_checkable
class Closable(Protocol):
    def close(self): ...


class File:
    def close(self):
        pass

    def __repr__(self):
        return "<File>"


@dataclasses.dataclass
class Point:
    x: int
    y: str


class Moved(Point):
    """A Point whose x is read through a property that raises."""

    def __init__(self, exc):
        self.exc = exc
        self.y = "s"

    @property
    def x(self):
        raise self.exc

    def __repr__(self):
        return "Moved()"


def point_without_x():
    p = Point(1, "s")
    del p.x
    return p


class Pair(NamedTuple):
    a: int
    b: str


class Movie(TypedDict):
    title: str
    year: NotRequired[int]


class Partial(TypedDict, total=False):
    name: Required[str]
    tags: list[str]


CASES = [
    (Base, Base(), []),
    (Base, Derived(), []),
    (Base, 3, [((), "instance_type", "Base", "3")]),
    (Derived, Base(), [((), "instance_type", "Derived", "<Base>")]),
    (Color, Color.RED, []),
    (Color, 1, [((), "instance_type", "Color", "1")]),
    (Anything, object, []),
    (Closable, File(), []),
    (Closable, 3, [((), "instance_type", "Closable", "3")]),
    # Dataclasses: the class, then every field (all of them in collect mode).
    (Point, Point(1, "s"), []),
    (Point, (1, "s"), [((), "instance_type", "Point", "(1, 's')")]),
    (
        Point,
        Point("a", 1),
        [(("x",), "int_type", "int", "'a'"), (("y",), "string_type", "str", "1")],
    ),
    (Point, point_without_x(), [(("x",), "missing_attribute", 'attribute "x"', "missing")]),
    (Point, Moved(ValueError("gone")), [(("x",), "missing_attribute", 'attribute "x"', "missing")]),
    (list[Point], [Point(1, "s"), Point(2, 3)], [((1, "y"), "string_type", "str", "3")]),
    # Named tuples: the class, then the items.
    (Pair, Pair(1, "b"), []),
    (Pair, (1, "b"), [((), "instance_type", "Pair", "(1, 'b')")]),
    (
        Pair,
        Pair("a", 2),
        [((0,), "int_type", "int", "'a'"), ((1,), "string_type", "str", "2")],
    ),
    # TypedDicts are records; undeclared str keys are admitted.
    (Movie, {"title": "x"}, []),
    (Movie, {"title": "x", "year": 1999, "extra": object}, []),
    (Movie, {"year": "y"}, [(("title",), "missing_key", 'required key "title"', "missing"), (("year",), "int_type", "int", "'y'")]),
    (Movie, {"title": "x", 1: 2}, [((1,), "string_type", "str", "1")]),
    (Partial, {"name": "n"}, []),
    (Partial, {"tags": ["a", 1]}, [(("name",), "missing_key", 'required key "name"', "missing"), (("tags", 1), "string_type", "str", "1")]),
]


@pytest.mark.parametrize("schema, value, expected", CASES)
def test_instance_membership(schema, value, expected):
    assert_case(Validator(schema), value, expected)


def test_instance_check_that_raises_an_exception_refuses():
    v = Validator(raising(ValueError("no"), "Guarded"))
    assert not v.is_valid(1)
    assert violations(v, 1) == [((), "instance_type", "Guarded", "1")]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, SystemExit])
def test_fatal_exceptions_stop_the_walk(exc):
    instance = Validator([raising(exc("stop"), "Guarded")])
    attribute = Validator(Point)
    for v, value in ((instance, [1, 2]), (attribute, Moved(exc("stop")))):
        for call in (v.is_valid, v.validate, lambda x: x in v, lambda x: v.validate(x, fail_fast=True)):
            with pytest.raises(exc):
                call(value)


def test_attribute_names_are_quoted_in_expected_texts():
    Odd = dataclasses.make_dataclass("Odd", [("a\u0301", int)], init=False, repr=False, eq=False)
    value = Odd()  # no attribute set
    assert violations(Validator(Odd), value) == [
        (("a\u0301",), "missing_attribute", 'attribute "a\\u{301}"', "missing")
    ]


def test_attributes_are_read_with_getattr_semantics():
    class Lazy(Point):
        def __init__(self):
            pass

        def __getattr__(self, name):
            return {"x": 1, "y": "s"}[name]

    assert Validator(Point).is_valid(Lazy())


def test_class_name_falls_back_to_repr():
    class Nameless(type):
        def __getattribute__(cls, name):
            if name == "__name__":
                raise RuntimeError
            return super().__getattribute__(name)

        def __repr__(cls):
            return "<nameless class>"

    C = Nameless("C", (), {})
    assert violations(Validator(C), 1) == [((), "instance_type", "<nameless class>", "1")]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, SystemExit])
@pytest.mark.parametrize("use", ["repr", "validate", "repr_fallback"])
def test_fatal_exception_reading_a_class_name_propagates(exc, use):
    armed = [False]

    class Nameless(type):
        def __getattribute__(cls, name):
            if armed[0] and name == "__name__":
                raise exc if use != "repr_fallback" else RuntimeError
            return super().__getattribute__(name)

        def __repr__(cls):
            if armed[0] and use == "repr_fallback":
                raise exc
            return "<nameless class>"

    v = Validator(Nameless("C", (), {}))
    armed[0] = True
    with pytest.raises(exc):
        if use == "validate":
            v.validate(1)
        else:
            repr(v)
