"""recursive: placeholders, the fixpoint and its contractiveness; type aliases where the running Python has them."""

import textwrap
import threading
import typing

import pytest

import kestrune
from kestrune import Validator, complement, intersection, recursive, union

RECURSIVE_NOT_CONTRACTIVE = (
    "recursive schema is not contractive: the recursive reference must occur under a structural constructor (a "
    "list, tuple, set, dict, record, or object)"
)
ALIAS_NOT_CONTRACTIVE = (
    "recursive type alias is not contractive: the alias names itself outside any structural constructor, so it "
    "denotes no set. Put the self-reference under a list, tuple, set, dict, record, or object"
)
UNRESOLVED = (
    "schema holds an unresolved recursive placeholder: the validator a recursive(...) builder receives stands for "
    "the schema being defined and is only meaningful inside that call. Build the schema that uses it inside the "
    "builder, and use the validator recursive(...) returns outside."
)


@pytest.mark.parametrize(
    ("builder", "expected"),
    [
        (lambda x: union(int, list[x]), "recursive(lambda X: int | list[X])"),
        (lambda x: union(None, list[x]), "recursive(lambda X: None | list[X])"),
        (lambda x: {"value": int, "next?": x}, "recursive(lambda X: {'next?': X, 'value': int})"),
        (lambda x: dict[str, x], "recursive(lambda X: dict[str, X])"),
        (lambda x: union(str, tuple[x, x]), "recursive(lambda X: str | tuple[X, X])"),
        (lambda x: complement(set[x]), "recursive(lambda X: complement(set[X]))"),
        (lambda x: [int, x, ...], "recursive(lambda X: [int, X, ...])"),
        # No self-reference: still a definition of its own, admitting what the body admits.
        (lambda x: int, "recursive(lambda X: int)"),
        (
            lambda x: recursive(lambda y: union(list[x], set[y])),
            "recursive(lambda X: recursive(lambda Y: list[X] | set[Y]))",
        ),
    ],
)
def test_fixpoint_reprs(builder, expected):
    assert repr(recursive(builder)) == expected


@pytest.mark.parametrize(
    "builder",
    [
        lambda x: x,
        lambda x: union(int, x),
        lambda x: intersection(x, list[int]),
        lambda x: complement(x),
        lambda x: union(str, complement(union(int, x))),
        # The inner fixpoint guards its own reference but not the outer one.
        lambda x: recursive(lambda y: union(x, list[y])),
    ],
)
def test_non_contractive_bodies(builder):
    with pytest.raises(ValueError) as info:
        recursive(builder)
    assert str(info.value) == RECURSIVE_NOT_CONTRACTIVE


def test_guarded_reference_through_another_definition():
    # The outer reference sits under list inside the inner fixpoint: contractive.
    v = recursive(lambda x: recursive(lambda y: union(int, list[x], set[y])))
    assert repr(v) == "recursive(lambda X: recursive(lambda Y: int | list[X] | set[Y]))"


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((5,), {}), ((), {}), ((lambda x: x, lambda x: x), {}), ((), {"builder": lambda x: int})],
)
def test_signature_and_callability(args, kwargs):
    with pytest.raises(TypeError):
        recursive(*args, **kwargs)


def test_builder_exception_propagates_and_closes_placeholder():
    kept = []

    def builder(x):
        kept.append(x)
        raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="boom"):
        recursive(builder)
    with pytest.raises(ValueError) as info:
        Validator(list[kept[0]])
    assert str(info.value) == UNRESOLVED


def test_placeholder_is_open_only_inside_its_builder():
    inside = []
    kept = []

    def builder(x):
        kept.append(x)
        inside.append(repr(Validator(list[x])))
        return union(int, list[x])

    v = recursive(builder)
    assert inside == ["list[<...>]"]
    assert repr(kept[0]) == "<...>"
    assert repr(v) == "recursive(lambda X: int | list[X])"
    with pytest.raises(ValueError) as info:
        Validator({"a": kept[0]})
    assert str(info.value) == UNRESOLVED


def test_failing_inner_recursive_leaves_outer_placeholder_open():
    def builder(x):
        with pytest.raises(TypeError):
            recursive(5)
        with pytest.raises(ValueError):
            recursive(lambda y: y)
        # Still open: a schema over it finishes.
        Validator(list[x])
        return union(int, list[x])

    assert repr(recursive(builder)) == "recursive(lambda X: int | list[X])"


def test_placeholder_of_another_thread_is_unresolved():
    ready = threading.Event()
    release = threading.Event()
    box = {}

    def builder(x):
        box["placeholder"] = x
        ready.set()
        release.wait(10)
        return union(int, list[x])

    worker = threading.Thread(target=lambda: box.setdefault("result", recursive(builder)))
    worker.start()
    try:
        assert ready.wait(10)
        with pytest.raises(ValueError) as info:
            Validator(list[box["placeholder"]])
        assert str(info.value) == UNRESOLVED
    finally:
        release.set()
        worker.join(10)
    assert repr(box["result"]) == "recursive(lambda X: int | list[X])"


def test_chained_fixpoints_cross_max_definitions():
    v = Validator(int)
    with pytest.raises(ValueError, match="^schema holds too many recursive definitions: this validator has 129 "):
        for _ in range(kestrune.MAX_DEFINITIONS + 1):
            v = recursive(lambda x, previous=v: union(list[x], set[previous]))


# Type aliases exist from Python 3.12 on; the `type` statement is compiled from text so this
# module still imports on older interpreters.
needs_aliases = pytest.mark.skipif(not hasattr(typing, "TypeAliasType"), reason="no TypeAliasType before 3.12")


def aliases(source):
    namespace = {"typing": typing}
    exec(textwrap.dedent(source), namespace)
    return namespace


@needs_aliases
@pytest.mark.parametrize(
    ("source", "name", "expected"),
    [
        ("type Tree = list[Tree] | int", "Tree", "recursive(lambda X: int | list[X])"),
        ("type IntList = list[int]", "IntList", "list[int]"),
        (
            "type Json = dict[str, Json] | list[Json] | str | int | float | bool | None",
            "Json",
            "recursive(lambda X: None | bool | int | float | str | list[X] | dict[str, X])",
        ),
        ("type A = list[B] | int\ntype B = A | str", "A", "recursive(lambda X: int | list[str | X])"),
        ("type Node = {'next?': Node}", "Node", "recursive(lambda X: {'next?': X})"),
    ],
)
def test_alias_reprs(source, name, expected):
    assert repr(Validator(aliases(source)[name])) == expected


@needs_aliases
@pytest.mark.parametrize(
    ("source", "name"),
    [
        ("type Bad = Bad | int", "Bad"),
        ("type Bad = Bad", "Bad"),
        ("type A = B | int\ntype B = A | str", "A"),
    ],
)
def test_non_contractive_aliases(source, name):
    with pytest.raises(ValueError) as info:
        Validator(aliases(source)[name])
    assert str(info.value) == ALIAS_NOT_CONTRACTIVE


@needs_aliases
def test_non_recursive_alias_is_its_value():
    assert Validator(aliases("type P = dict[str, int]")["P"]) == Validator(dict[str, int])


@needs_aliases
def test_alias_value_error_propagates_each_time():
    alias = aliases("type U = Undefined")["U"]
    for _ in range(2):
        with pytest.raises(NameError):
            Validator(alias)


@needs_aliases
def test_one_definition_per_recursive_alias_in_a_build():
    json = aliases("type Json = dict[str, Json] | list[Json] | str | int | None")["Json"]
    fields = {f"f{i}": json for i in range(200)}
    big = typing.TypedDict("Big", fields)
    v = Validator(big)
    # Two hundred references, one definition behind them: the build stays under MAX_DEFINITIONS.
    assert repr(v).count("recursive(lambda X: None | int | str | list[X] | dict[str, X])") == 200


@needs_aliases
def test_mutually_recursive_aliases_share_definitions_across_references():
    # B is recursive on its own and names A, so each compile of A makes two definitions that
    # name each other; two hundred references must still share those two.
    names = aliases("type A = list[B] | int\ntype B = list[B] | A")
    fields = {f"f{i}": names["A"] for i in range(200)}
    v = Validator(typing.TypedDict("Mutual", fields))
    assert v == Validator(typing.TypedDict("Mutual", fields))
