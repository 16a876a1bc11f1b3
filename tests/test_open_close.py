"""open and close: the records of a schema made to admit, or to refuse, keys they do not declare."""

import typing

import pytest

from kestrune import Validator, complement, recursive, union


class Movie(typing.TypedDict):
    title: str
    year: typing.NotRequired[int]


@pytest.mark.parametrize(
    ("spec", "opened", "closed"),
    [
        (dict, "dict[anything, anything]", "{}"),
        ({}, "dict[anything, anything]", "{}"),
        ({"a": int}, "{'a': int, anything: anything}", "{'a': int}"),
        (dict[str, int], "{str: int, complement(str): anything}", "dict[str, int]"),
        (Movie, "{'title': str, 'year?': int, anything: anything}", "{'title': str, 'year?': int, str: anything}"),
        # Optional fields that add nothing once rewritten go; the others keep their word on the key.
        ({"a?": typing.Never}, "{'a?': nothing, anything: anything}", "{}"),
        ({"a?": typing.Any, typing.Any: typing.Any}, "dict[anything, anything]", "{'a?': Any}"),
        ({"a": typing.Never}, "{'a': nothing, anything: anything}", "{'a': nothing}"),
        # Records anywhere but in a clause are rewritten.
        (list[{"a": int}], "list[{'a': int, anything: anything}]", "list[{'a': int}]"),
        (union(int, {"a": int}), "int | {'a': int, anything: anything}", "int | {'a': int}"),
        (complement({"a": int}), "complement({'a': int, anything: anything})", "complement({'a': int})"),
        ({"inner": {"a": int}}, "{'inner': {'a': int, anything: anything}, anything: anything}", "{'inner': {'a': int}}"),
        (dict[str, {"a": int}], "{str: {'a': int}, complement(str): anything}", "dict[str, {'a': int}]"),
        (recursive(lambda x: {"next?": x}), "recursive(lambda X: {'next?': X, anything: anything})",
         "recursive(lambda X: {'next?': X})"),
        # Nothing to rewrite.
        (list[int], "list[int]", "list[int]"),
    ],
)
def test_open_and_close_reprs(spec, opened, closed):
    v = Validator(spec)
    before = repr(v)
    assert repr(v.open()) == opened
    assert repr(v.close()) == closed
    assert repr(v) == before


@pytest.mark.parametrize("spec", [dict, {"a": int}, dict[str, int], Movie, list[{"b?": str}]])
def test_rewrites_are_stable(spec):
    v = Validator(spec)
    assert v.open().open() == v.open()
    assert v.close().close() == v.close()
    assert v.open().close().open() == v.open()


def test_results_are_new_validators():
    v = Validator(dict[str, int])
    assert v.close() is not v
    assert v.close() == v
    assert v.open() != v
    assert v.open().close() == v


def test_members_equal_after_open_collapse():
    v = union({"a": int}, {"a": int, str: typing.Any})
    assert repr(v.open()) == "{'a': int, anything: anything}"
