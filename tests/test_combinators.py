"""union, intersection and complement: their normal forms, reprs, sharing and refusals; simplify's warning."""

import typing
import warnings

import pytest

import kestrune
from kestrune import Validator, complement, intersection, union


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        (lambda: union(), "nothing"),
        (lambda: intersection(), "anything"),
        (lambda: union(int), "int"),
        (lambda: union(str, int), "int | str"),
        (lambda: union(int, union(str, bytes)), "int | str | bytes"),
        (lambda: union(int, int, int), "int"),
        (lambda: union(int, complement(int)), "anything"),
        (lambda: union(complement(int), int, str), "anything"),
        (lambda: union(int, typing.Any, str), "Any"),
        (lambda: union(int, typing.Never), "int"),
        (lambda: intersection(int, complement(int)), "nothing"),
        (lambda: intersection(int, typing.Any), "int"),
        (lambda: intersection(str, int), "intersection(int, str)"),
        (lambda: intersection(int, typing.Never, str), "nothing"),
        (lambda: complement(int), "complement(int)"),
        (lambda: complement(complement(int)), "int"),
        (lambda: complement(typing.Any), "nothing"),
        (lambda: complement(typing.Never), "anything"),
        (lambda: union(list[int], complement(list[int])), "anything"),
        (lambda: union([int], list[int]), "list[int]"),
        (lambda: union(None, int), "None | int"),
    ],
    ids=lambda x: x if isinstance(x, str) else None,
)
def test_normal_form_reprs(build, expected):
    assert repr(build()) == expected


@pytest.mark.parametrize(
    ("built", "plain"),
    [
        (lambda: union(), lambda: kestrune.nothing),
        (lambda: intersection(), lambda: kestrune.anything),
        (lambda: union(int), lambda: Validator(int)),
        (lambda: intersection(list[str]), lambda: Validator(list[str])),
        (lambda: complement(complement(bytes)), lambda: Validator(bytes)),
        (lambda: union(Validator(int), Validator(str)), lambda: Validator(int | str)),
    ],
)
def test_equal_to_the_plain_validator(built, plain):
    left, right = built(), plain()
    assert left == right
    assert hash(left) == hash(right)


def test_operands_share_constants():
    # Equal literals of different operands take one pool index, so the union dedups them.
    assert repr(union(typing.Literal["a"], typing.Literal["a"], typing.Literal["b"])) == "Literal['a'] | Literal['b']"


def test_embedded_recursive_validator_keeps_its_definition():
    tree = kestrune.recursive(lambda x: union(int, list[x]))
    assert repr(union(str, tree)) == "str | recursive(lambda X: int | list[X])"
    assert repr(complement(tree)) == "complement(recursive(lambda X: int | list[X]))"


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda: union(int, {1, 2}), NotImplementedError, "a set literal is not a schema; write a set as set[T]"),
        (lambda: intersection(int, (1, 2)), NotImplementedError, "a tuple literal is not a schema"),
        (lambda: complement(frozenset()), NotImplementedError, "a frozen set literal is not a schema"),
        (lambda: union(int, schemas=str), TypeError, None),
        (lambda: intersection(int, x=str), TypeError, None),
        (lambda: complement(), TypeError, None),
        (lambda: complement(int, str), TypeError, None),
        (lambda: complement(schema=int), TypeError, None),
    ],
)
def test_refusals(call, error, text):
    with pytest.raises(error) as info:
        call()
    if text is not None:
        assert str(info.value).startswith(text)


def test_error_in_a_later_operand_builds_nothing():
    class Boom(Exception):
        pass

    class Spec:
        def __getattr__(self, name):
            raise Boom(name)

    with pytest.raises(Boom):
        union(int, Spec())


def test_combinators_cross_the_node_bound():
    v = Validator(int)
    with pytest.raises(ValueError, match="^schema is too large: "):
        for _ in range(40):
            v = union(list[v], set[v])


SIMPLIFY_TEXT = (
    "Validator.simplify is deprecated and is removed in the next minor version: a schema is built in the lattice "
    "normal form, so `repr` already shows it, and `is_empty`/`is_subtype_of`/`is_equivalent` decide what this "
    "folds and more."
)


def test_simplify_warns_once_with_its_text():
    v = Validator(int)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert v.simplify() == v
    deprecations = [w for w in caught if issubclass(w.category, DeprecationWarning)]
    assert len(deprecations) == 1
    assert str(deprecations[0].message) == SIMPLIFY_TEXT


def test_simplify_warning_as_error_raises_before_any_work():
    v = Validator(int)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match="^Validator.simplify is deprecated"):
            v.simplify()
