"""Forms spelled with typing_extensions compile to what their typing counterparts compile to."""

import subprocess
import sys
import textwrap
import typing
from typing import Any, Union

import pytest
import typing_extensions as te

from kestrune import Validator, recursive

ALIAS_NOT_CONTRACTIVE = (
    "recursive type alias is not contractive: the alias names itself outside any structural constructor, so it "
    "denotes no set. Put the self-reference under a list, tuple, set, dict, record, or object"
)


class Plain(te.TypedDict):
    a: int


class PlainTyping(typing.TypedDict):
    a: int


class Closed(te.TypedDict, closed=True):
    a: int


class NotClosed(te.TypedDict, closed=False):
    a: int


class ExtraInts(te.TypedDict, extra_items=int):
    a: int


class ReadOnlyFields(te.TypedDict):
    a: te.ReadOnly[int]
    b: te.ReadOnly[te.NotRequired[str]]
    c: te.NotRequired[te.ReadOnly[str]]


class ReadOnlyRequired(te.TypedDict, total=False):
    a: te.ReadOnly[te.Required[int]]
    b: te.ReadOnly[int]


class ReadOnlyInTypingDict(typing.TypedDict, total=False):
    # typing's own metaclass does not see through te.ReadOnly, so `a` is optional in
    # __required_keys__; the qualifier inside decides.
    a: te.ReadOnly[te.Required[int]]


Json = te.TypeAliasType("Json", Union[dict[str, "Json"], list["Json"], str, int, float, bool, None])
Tree = te.TypeAliasType("Tree", Union[int, list["Tree"]])
IntList = te.TypeAliasType("IntList", list[int])

RECORD_VALUES = [
    {},
    {"a": 1},
    {"a": True},
    {"a": "1"},
    {"a": 1, "x": 2},
    {"a": 1, "x": "s"},
    {"a": 1, "b": "s"},
    {"a": 1, "b": 2},
    {"a": 1, "b": "s", "c": "t"},
    {"a": 1, 3: 4},
    {"b": "s"},
    [("a", 1)],
]

ALIAS_VALUES = [1, True, 1.5, "s", None, [], [1, [2, [3]]], [1, "s"], {"k": [1, {"j": None}]}, {1: 2}, (1,)]

# (typing_extensions form, its counterpart without typing_extensions, repr of both, values)
COUNTERPARTS = [
    pytest.param(Plain, PlainTyping, "{'a': int, str: anything}", RECORD_VALUES, id="typed_dict_open"),
    pytest.param(NotClosed, PlainTyping, "{'a': int, str: anything}", RECORD_VALUES, id="typed_dict_closed_false"),
    pytest.param(Closed, {"a": int}, "{'a': int}", RECORD_VALUES, id="typed_dict_closed"),
    pytest.param(ExtraInts, {"a": int, str: int}, "{'a': int, str: int}", RECORD_VALUES, id="typed_dict_extra_items"),
    pytest.param(
        ReadOnlyFields,
        {"a": int, "b?": str, "c?": str, str: object},
        "{'a': int, 'b?': str, 'c?': str, str: anything}",
        RECORD_VALUES,
        id="read_only_fields",
    ),
    pytest.param(
        ReadOnlyRequired,
        {"a": int, "b?": int, str: object},
        "{'a': int, 'b?': int, str: anything}",
        RECORD_VALUES,
        id="read_only_total_false",
    ),
    pytest.param(
        ReadOnlyInTypingDict,
        {"a": int, str: object},
        "{'a': int, str: anything}",
        RECORD_VALUES,
        id="read_only_in_typing_typed_dict",
    ),
    pytest.param(te.ReadOnly[int], int, "int", ALIAS_VALUES, id="read_only_alone"),
    pytest.param(Tree, recursive(lambda x: int | list[x]), "recursive(lambda X: int | list[X])", ALIAS_VALUES, id="alias_tree"),
    pytest.param(
        Json,
        recursive(lambda x: Union[dict[str, x], list[x], str, int, float, bool, None]),
        "recursive(lambda X: None | bool | int | float | str | list[X] | dict[str, X])",
        ALIAS_VALUES,
        id="alias_json",
    ),
    pytest.param(IntList, list[int], "list[int]", ALIAS_VALUES, id="alias_plain"),
    pytest.param(
        tuple[int, te.Unpack[tuple[str, ...]]],
        tuple[int, *tuple[str, ...]],
        "tuple[int, str, ...]",
        [(1,), (1, "a", "b"), ("a",), (1, 2), [1]],
        id="unpack",
    ),
]


@pytest.mark.parametrize(("form", "counterpart", "text", "values"), COUNTERPARTS)
def test_typing_extensions_forms_admit_what_their_counterparts_admit(form, counterpart, text, values):
    ours, theirs = Validator(form), Validator(counterpart)
    assert repr(ours) == text
    assert repr(theirs) == text
    assert [ours.is_valid(v) for v in values] == [theirs.is_valid(v) for v in values]


def test_typed_dict_without_extra_items_admits_undeclared_keys():
    # The reported fault: the "no extra items" marker was read as the type of extra values.
    assert Validator(Plain).is_valid({"a": 1, "x": 2})
    assert not Validator(Closed).is_valid({"a": 1, "x": 2})


needs_aliases = pytest.mark.skipif(not hasattr(typing, "TypeAliasType"), reason="no TypeAliasType before 3.12")
needs_read_only = pytest.mark.skipif(not hasattr(typing, "ReadOnly"), reason="no typing.ReadOnly before 3.13")


@needs_aliases
def test_recursive_alias_matches_the_type_statement():
    namespace = {}
    exec("type Tree = int | list[Tree]\ntype Json = dict[str, Json] | list[Json] | str | int | float | bool | None", namespace)
    assert Validator(Tree) == Validator(namespace["Tree"])
    assert Validator(Json) == Validator(namespace["Json"])
    # typing's own class with a self-naming string is read the same way.
    same_tree = typing.TypeAliasType("Tree", Union[int, list["Tree"]])
    assert Validator(same_tree) == Validator(namespace["Tree"])


@needs_read_only
def test_read_only_matches_typing_read_only():
    class Typed(typing.TypedDict):
        a: typing.ReadOnly[int]
        b: typing.ReadOnly[typing.NotRequired[str]]
        c: typing.NotRequired[typing.ReadOnly[str]]

    assert Validator(ReadOnlyFields) == Validator(Typed)


@pytest.mark.parametrize(
    ("alias", "error", "message"),
    [
        pytest.param(
            te.TypeAliasType("Bad", Union[int, "Bad"]), ValueError, ALIAS_NOT_CONTRACTIVE, id="self_name_unguarded"
        ),
        pytest.param(
            te.TypeAliasType("Named", list["Other"]),
            NotImplementedError,
            "'Other' is a forward reference, and a schema is built from the types themselves: resolve the "
            "annotation first with typing.get_type_hints(..., include_extras=True), or write the type rather "
            "than its name",
            id="other_name_is_a_forward_reference",
        ),
    ],
)
def test_alias_names_that_are_refused(alias, error, message):
    with pytest.raises(error) as info:
        Validator(alias)
    assert str(info.value) == message


def test_self_name_outside_an_alias_is_a_forward_reference():
    with pytest.raises(NotImplementedError, match="^'Tree' is a forward reference"):
        Validator(list["Tree"])


def test_the_compiler_never_imports_typing_extensions_and_reads_it_once_loaded():
    # A fresh interpreter: compile first without the module, then load it and compile its forms.
    script = textwrap.dedent(
        """
        import sys
        from typing import Literal, TypedDict
        from kestrune import Validator

        class Point(TypedDict):
            x: int
        Validator(Point); Validator(Literal["x"]); Validator(tuple[int, ...]); Validator(object())
        assert "typing_extensions" not in sys.modules, "the compiler imported typing_extensions"

        import typing_extensions as te
        class Loose(te.TypedDict):
            x: te.ReadOnly[int]
        assert repr(Validator(Loose)) == "{'x': int, str: anything}", repr(Validator(Loose))
        print("ok")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
