"""Bounded texts of Python values, seen through the constants and classes a schema's repr quotes."""

import sys
from typing import Annotated, Union

import annotated_types as at
import pytest

from kestrune import ValidationError, Validator
from plain_texts import plain_text


class Shown:
    """An object whose repr is exactly the given text."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def literal_text(obj):
    text = repr(Validator(obj))
    assert text.startswith("Literal[") and text.endswith("]")
    return text[len("Literal[") : -1]


def bound_text(obj):
    # A lower bound may be any object, containers included, so it shows how containers read.
    text = repr(Validator(Annotated[object, at.Ge(obj)]))
    assert text.startswith("Annotated[anything, Ge(") and text.endswith(")]")
    return text[len("Annotated[anything, Ge(") : -2]


def nested_lists(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize(
    ("text", "shown"),
    [
        ("x" * 80, "x" * 80),
        ("x" * 81, "x" * 80 + "..."),
        ("", ""),
        # Characters, not bytes: each combining mark counts one, each wide character one.
        ("e\u0301" * 50, "e\u0301" * 40 + "..."),
        ("\u4e2d" * 81, "\u4e2d" * 80 + "..."),
        # Lone surrogates read as three replacement characters each.
        ("a\ud800b", "a\ufffd\ufffd\ufffdb"),
    ],
    ids=["80 kept", "81 cut", "empty", "combining", "wide", "surrogate"],
)
def test_texts_are_cut_at_80_characters(text, shown):
    assert literal_text(Shown(text)) == shown


def test_long_string_keeps_its_opening_quote():
    assert bound_text("x" * 200) == "'" + "x" * 79 + "..."


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        # The formatter stops after 32 items, then the whole text is cut.
        (list(range(100)), ("[" + ", ".join(map(str, range(32))) + ", ...]")[:80] + "..."),
        # Deeper than 12 levels the formatter elides.
        (nested_lists(20), "[" * 12 + "[...]" + "]" * 12),
        # Strings inside containers are shortened in the middle, as the formatter does.
        (["x" * 100], "['" + "x" * 37 + "..." + "x" * 38 + "..."),
        ({1: "a"}, "{1: 'a'}"),
        ({3, 1, 2}, "{1, 2, 3}"),
        (frozenset(), "frozenset()"),
        ((1, 2), "(1, 2)"),
    ],
    ids=["long list", "deep list", "long item", "dict", "set", "frozenset", "tuple"],
)
def test_containers_go_through_the_formatter(value, shown):
    assert bound_text(value) == shown


class IterationRaises(list):
    def __iter__(self):
        raise RuntimeError("no iteration")


# The formatter picks its method by the type's name, so this one is read item by item.
IterationRaises.__name__ = "list"


def test_container_the_formatter_cannot_show_falls_back_to_repr():
    assert bound_text(IterationRaises([1, 2])) == "[1, 2]"


class RaisingRepr:
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [ValueError("no"), KeyboardInterrupt(), MemoryError()])
def test_repr_that_raises_is_unrepresentable(exc):
    # Rendering never fails, so even a fatal exception from a constant's repr is dropped.
    assert literal_text(RaisingRepr(exc)) == "<unrepresentable>"


class UnprintableText(str):
    def __str__(self):
        raise RuntimeError("cannot print")


def test_repr_whose_text_cannot_be_printed_is_reported(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    assert literal_text(Shown(UnprintableText("hidden"))) == "<unprintable UnprintableText object>"
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, RuntimeError)
    assert isinstance(reports[0].object, UnprintableText)


class NameIsNotText(type):
    def __getattribute__(cls, name):
        if name == "__name__":
            return 42
        return super().__getattribute__(name)


class NameRaises(type):
    @property
    def __name__(cls):
        raise RuntimeError("no name")


class OddlyNamed(metaclass=NameIsNotText):
    pass


class Unnamed(metaclass=NameRaises):
    pass


@pytest.mark.parametrize("cls", [OddlyNamed, Unnamed], ids=["not a str", "raises"])
def test_class_without_a_usable_name_shows_its_repr(cls):
    assert repr(Validator(cls)) == repr(cls)


def test_class_name_is_not_shortened():
    long_named = type("N" * 100, (), {})
    assert repr(Validator(long_named)) == "N" * 100


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        (list(range(100)), ("[" + ", ".join(map(str, range(32))) + ", ...]")[:80] + "..."),
        ("y" * 100, "'" + "y" * 79 + "..."),
        (RaisingRepr(ValueError("no")), "<unrepresentable>"),
    ],
    ids=["long list", "long str", "repr raises"],
)
def test_violation_shows_the_bounded_value(value, shown):
    with pytest.raises(ValidationError) as info:
        Validator(int).validate(value)
    assert str(info.value) == f"expected int, got {shown} [int_type]"


# ---------------------------------------------------------------------------------------------
# Exceptions while the formatter writes a container's text. An ordinary one leaves a text (the
# formatter's own stand-in for the item, or the builtin repr's text); a fatal one reaches the
# caller, though a second try at the text, the builtin repr's, might succeed.


class FirstReprRaises:
    """Raises from its first repr only, as an interrupt arriving while it is written does."""

    def __init__(self, exc):
        self.exc = exc
        self.reprs = 0

    def __repr__(self):
        self.reprs += 1
        if self.reprs == 1:
            raise self.exc
        return "FirstReprRaises()"


class IterationRaisesThis(tuple):
    """Read by the formatter item by item (it takes it for a tuple), by the builtin repr not."""

    def __iter__(self):
        raise self.exc


IterationRaisesThis.__name__ = "tuple"


def iteration_raising(exc):
    value = IterationRaisesThis((1, 2))
    value.exc = exc
    return value


# Where a container's text is written: (schema, the value holding the container). The
# containers are tuples, so one can be a dict's key, named in a violation's path.
TEXT_SITES = {
    "top": (int, lambda c: c),
    "item": (list[int], lambda c: [1, c, "after"]),
    "union": (Union[int, str], lambda c: c),
    "union item": (list[Union[int, str]], lambda c: [c, None]),
    "dict key": (dict[object, int], lambda c: {c: "x"}),
}
# (the exception reaching the caller, the container whose text raises it)
FATAL_CONTAINERS = {
    "item repr, KeyboardInterrupt": (
        KeyboardInterrupt,
        lambda: (FirstReprRaises(KeyboardInterrupt()),),
    ),
    "item repr, SystemExit": (SystemExit, lambda: (FirstReprRaises(SystemExit()),)),
    "iteration, KeyboardInterrupt": (
        KeyboardInterrupt,
        lambda: iteration_raising(KeyboardInterrupt()),
    ),
    "iteration, MemoryError": (MemoryError, lambda: iteration_raising(MemoryError())),
    "iteration, RecursionError": (RecursionError, lambda: iteration_raising(RecursionError())),
}
ORDINARY_CONTAINERS = {
    "item repr": lambda: (RaisingRepr(ValueError("no")), 1),
    "iteration": lambda: iteration_raising(ValueError("no")),
}


@pytest.mark.parametrize("fail_fast", [False, True])
@pytest.mark.parametrize("site", TEXT_SITES)
@pytest.mark.parametrize("container", FATAL_CONTAINERS)
def test_fatal_exception_while_a_container_text_is_written_reaches_the_caller(
    container, site, fail_fast
):
    raised, make = FATAL_CONTAINERS[container]
    schema, place = TEXT_SITES[site]
    with pytest.raises(raised):
        Validator(schema).validate(place(make()), fail_fast=fail_fast)


@pytest.mark.parametrize("site", TEXT_SITES)
@pytest.mark.parametrize("container", ORDINARY_CONTAINERS)
def test_ordinary_exception_while_a_container_text_is_written_leaves_its_text(container, site):
    value = ORDINARY_CONTAINERS[container]()
    schema, place = TEXT_SITES[site]
    with pytest.raises(ValidationError) as info:
        Validator(schema).validate(place(value))
    shown = [text for e in info.value.errors for text in (e["value"], *e["path"])]
    assert plain_text(value) in shown
