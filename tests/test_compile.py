"""The spec compiler: which spellings compile to the same schema, and the exact refusals."""

import collections
import collections.abc
import dataclasses
import enum
import subprocess
import sys
import textwrap
import time
import typing
from typing import Any, Callable, ForwardRef, List, Literal, NamedTuple, NewType, Optional, Tuple, TypedDict, Union

import pytest
import typing_extensions

import kestrune
from kestrune import Validator, anything, nothing

Ts = typing.TypeVarTuple("Ts")
T = typing.TypeVar("T")
P = typing.ParamSpec("P")


class Plain:
    pass


class Color(enum.Enum):
    RED = 1
    BLUE = 2


@dataclasses.dataclass
class Point:
    x: int
    y: str


class Pair(NamedTuple):
    left: int
    right: str


class Movie(TypedDict):
    title: str
    year: typing_extensions.NotRequired[int]


class Partial(TypedDict, total=False):
    title: typing.Required[str]
    year: int
    rating: typing.NotRequired[float]


ReadOnly = getattr(typing, "ReadOnly", None)
needs_read_only = pytest.mark.skipif(ReadOnly is None, reason="this Python's typing has no ReadOnly")


@typing.runtime_checkable
class Closable(typing.Protocol):
    def close(self) -> None: ...


class NotCheckable(typing.Protocol):
    def close(self) -> None: ...


def same(a, b):
    va, vb = Validator(a), Validator(b)
    return va == vb and hash(va) == hash(vb)


# ---------------------------------------------------------------------------------------------
# Accepted forms: spellings that must compile to one schema.

EQUAL_SPELLINGS = [
    pytest.param(Any, anything, id="Any-is-anything"),
    pytest.param(object, anything, id="object-is-anything"),
    pytest.param(typing.Never, nothing, id="Never"),
    pytest.param(typing.NoReturn, nothing, id="NoReturn"),
    pytest.param(None, type(None), id="None-and-NoneType"),
    pytest.param(Optional[int], int | None, id="Optional-and-bar"),
    pytest.param(Union[int, None], Union[None, int], id="union-order"),
    pytest.param(Union[int, str], str | int, id="Union-and-bar"),
    pytest.param(Union[int, Union[str, bytes]], int | str | bytes, id="nested-union-flattens"),
    pytest.param(Union[int, Any], Any, id="Any-absorbs"),
    pytest.param(list[int], [int], id="list-generic-and-literal"),
    pytest.param(List[int], [int, ...], id="typing-List-and-repeating-literal"),
    pytest.param(list, List, id="bare-List"),
    pytest.param(list, list[Any], id="list-of-anything"),
    pytest.param(tuple, tuple[Any, ...], id="tuple-class"),
    pytest.param(Tuple[int, ...], tuple[int, ...], id="typing-Tuple"),
    pytest.param(tuple[()], Tuple[()], id="empty-tuple"),
    pytest.param(tuple[int, *tuple[str, bytes]], tuple[int, str, bytes], id="unpacked-fixed"),
    pytest.param(tuple[int, *tuple[str, ...]], tuple[int, str, ...], id="unpacked-tail"),
    pytest.param(tuple[int, typing.Unpack[tuple[str, ...]]], tuple[int, str, ...], id="Unpack-tail"),
    pytest.param(tuple[*tuple[str, ...]], tuple[str, ...], id="only-unpacked-tail"),
    pytest.param(set, set[Any], id="set-class"),
    pytest.param(frozenset, typing.FrozenSet[Any], id="frozenset-class"),
    pytest.param(dict, dict[Any, Any], id="dict-class"),
    pytest.param(dict, {Any: Any}, id="dict-and-open-literal"),
    pytest.param(typing.Dict[str, int], {str: int}, id="mapping-literal"),
    pytest.param({"b?": str, "a": int}, {"a": int, "b?": str}, id="record-key-order"),
    pytest.param({"a": int, str: Any}, {str: object, "a": int}, id="record-with-clause"),
    pytest.param(Literal["a", 1, None], Union[Literal["a"], Literal[1], None], id="Literal-union"),
    pytest.param(Literal[Color.RED], Literal[Color.RED, Color.RED], id="Literal-duplicates"),
    pytest.param(typing.Required[int], int, id="Required-outside-TypedDict"),
    pytest.param(typing.NotRequired[list[int]], [int], id="NotRequired-outside-TypedDict"),
    pytest.param(NewType("UserId", int), int, id="NewType"),
    pytest.param(NewType("Outer", NewType("Inner", str)), str, id="NewType-of-NewType"),
    pytest.param(Callable[[int], str], collections.abc.Callable, id="Callable-ignores-signature"),
    pytest.param(typing.Callable, collections.abc.Callable, id="bare-typing-Callable"),
    pytest.param(Validator(int), int, id="embedded-validator"),
    pytest.param([Validator(Literal["x"])], [Literal["x"]], id="embedded-in-literal"),
    pytest.param(Movie, {"title": str, "year?": int, str: Any}, id="TypedDict-record"),
    pytest.param(Partial, {"title": str, "year?": int, "rating?": float, str: Any}, id="TypedDict-qualifiers"),
]


@pytest.mark.parametrize(("left", "right"), EQUAL_SPELLINGS)
def test_spellings_compile_to_one_schema(left, right):
    left_v = left if isinstance(left, Validator) else Validator(left)
    right_v = right if isinstance(right, Validator) else Validator(right)
    assert left_v == right_v
    assert hash(left_v) == hash(right_v)


UNEQUAL_SPELLINGS = [
    pytest.param(int, bool, id="int-is-not-bool"),
    pytest.param(list[int], tuple[int, ...], id="list-is-not-tuple"),
    pytest.param(set[int], frozenset[int], id="set-is-not-frozenset"),
    pytest.param([int], [int, int], id="repeating-is-not-fixed"),
    pytest.param([], [int], id="empty-list-literal"),
    pytest.param(tuple[()], tuple[int, ...], id="empty-tuple-is-not-any-tuple"),
    pytest.param({"a": int}, {"a?": int}, id="required-is-not-optional"),
    pytest.param({"?": int}, {"": int}, id="question-mark-key-is-optional-empty"),
    pytest.param({"a??": int}, {"a?": int}, id="only-one-question-mark-stripped"),
    pytest.param({}, dict, id="empty-record-is-closed"),
    pytest.param(Literal[1], Literal[True], id="Literal-1-is-not-True"),
    pytest.param("int", int, id="top-level-str-is-a-literal"),
    pytest.param(Plain, object, id="plain-class-is-an-instance-test"),
    pytest.param(Color, Plain, id="enum-is-its-own-instance-test"),
]


@pytest.mark.parametrize(("left", "right"), UNEQUAL_SPELLINGS)
def test_distinct_schemas_stay_distinct(left, right):
    assert Validator(left) != Validator(right)


def test_int_subclass_is_an_instance_test_of_that_class():
    class MyInt(int):
        pass

    assert Validator(MyInt) != Validator(int)
    assert same(MyInt, MyInt)


@needs_read_only
def test_read_only_layers_decide_requiredness():
    class Layered(TypedDict, total=False):
        a: ReadOnly[typing.Required[int]]
        b: ReadOnly[int]
        c: ReadOnly[ReadOnly[typing.NotRequired[str]]]

    assert same(ReadOnly[int], int)
    assert same(Layered, {"a": int, "b?": int, "c?": str, str: Any})


def test_closed_and_extra_items_typed_dicts():
    class Closed(TypedDict):
        a: int

    Closed.__closed__ = True

    class Extra(TypedDict):
        a: int

    Extra.__extra_items__ = int

    class NoExtra(TypedDict):
        a: int

    NoExtra.__extra_items__ = None

    assert same(Closed, {"a": int})
    assert same(Extra, {"a": int, str: int})
    assert same(NoExtra, {"a": int, str: Any})


def test_typing_extensions_closed_typed_dict():
    closed = typing_extensions.TypedDict("Closed", {"a": int}, closed=True)
    extra = typing_extensions.TypedDict("Extra", {"a": int}, extra_items=bytes)
    assert same(closed, {"a": int})
    assert same(extra, {"a": int, str: bytes})


def test_class_specs_compile_their_fields():
    # A field's annotation is compiled like any spec, so its refusal surfaces.
    @dataclasses.dataclass
    class Bad:
        x: list[int, str]

    class BadPair(NamedTuple):
        x: set[int, str]

    class BadDict(TypedDict):
        x: dict[str]

    with pytest.raises(NotImplementedError, match=r"^list\[int, str\] takes exactly one"):
        Validator(Bad)
    with pytest.raises(NotImplementedError, match=r"^set\[int, str\] takes exactly one"):
        Validator(BadPair)
    with pytest.raises(NotImplementedError, match=r"^dict\[\.\.\.\] needs"):
        Validator(BadDict)


def test_string_annotations_are_resolved_through_get_type_hints():
    @dataclasses.dataclass
    class Later:
        x: "int"
        y: "list[Undefined]"  # noqa: F821

    with pytest.raises(NameError):
        Validator(Later)


def test_most_derived_annotation_wins():
    @dataclasses.dataclass
    class Base:
        x: list[int, str]
        z: int

    @dataclasses.dataclass
    class Derived(Base):
        x: int

    with pytest.raises(NotImplementedError):
        Validator(Base)
    assert same(Derived, Derived)


def test_no_type_check_reads_annotations_through_get_type_hints():
    # typing.get_type_hints answers {} for such a class, so the bad field is never compiled.
    @dataclasses.dataclass
    class Unchecked:
        x: list[int, str]

    Unchecked.__no_type_check__ = True
    assert same(Unchecked, Unchecked)


def test_class_specs_compile():
    Untyped = collections.namedtuple("Untyped", "a b")

    @dataclasses.dataclass
    class Bare:
        pass

    for spec in (Point, Pair, Untyped, Bare, Movie, Color, Closable, Plain):
        assert same(spec, spec)
    assert Validator(Point) != Validator(Pair)


def test_callable_and_protocol_are_instance_tests():
    assert same(Callable[..., int], collections.abc.Callable)
    assert same(Closable, Closable)


def test_or_joins_with_any_spec_on_either_side():
    v = Validator(int)
    assert v | str == Validator(int | str)
    assert str | v == Validator(int | str)
    assert v | None == Validator(Optional[int])
    assert v | Validator(bytes) == Validator(Union[int, bytes])
    assert v | Literal["a"] == Validator(Literal["a"]) | v
    with pytest.raises(NotImplementedError, match="^a set literal is not a schema"):
        v | {1, 2}
    with pytest.raises(NotImplementedError, match="^a set literal is not a schema"):
        {1, 2} | v


def test_embedded_recursive_free_validator_keeps_constants():
    inner = Validator({"k": Literal["x", b"y", 3]})
    assert Validator({"a": inner, "b": inner}) == Validator(
        {"a": {"k": Literal["x", b"y", 3]}, "b": {"k": Literal["x", b"y", 3]}}
    )


# ---------------------------------------------------------------------------------------------
# Refused forms: exact class and message.

TUPLE_LITERAL = (
    "a tuple literal is not a schema; write a fixed-length tuple as tuple[A, B] (the list literal [A, B] is the "
    "fixed-length list)"
)
FORWARD_REFERENCE = (
    "{} is a forward reference, and a schema is built from the types themselves: resolve the annotation first "
    "with typing.get_type_hints(..., include_extras=True), or write the type rather than its name"
)
TYPING_CONSTRUCT = (
    "{} is a typing construct, not a value: a type variable, ParamSpec, TypeVarTuple, or special form (such as "
    "Final or ClassVar) cannot be a schema; use a concrete type"
)
WRONG_ARITY = "{} takes exactly one type argument, and this one is written with {}: {}"
LIST_GUIDANCE = "write the element type on its own, or a list of fixed length as the list literal [A, B]"
SET_GUIDANCE = (
    "write the element type on its own -- a set schema is homogeneous, so several element types are their "
    "union, set[A | B]"
)
AFTER_TAIL = (
    "a tuple schema carries a fixed prefix and then a repeating tail, so nothing may follow the tail: write the "
    "repeating part last"
)
LEADING_ELLIPSIS = "`...` repeats the element before it, so a tuple schema cannot begin with one"
UNPACKED_NON_TUPLE = "only a tuple can be unpacked into a tuple schema; {} binds no element types at runtime"
TYPE_IN_LITERAL = (
    "{} is a type rather than a constant, and is not a Literal argument: the typing spec allows None, an enum "
    "member, or an int, bool, str or bytes value. Write the type on its own to admit its values, or a constant "
    "to admit one"
)
CONTAINER_IN_LITERAL = (
    "{} is not a Literal argument: the typing spec allows None, an enum member, or an int, bool, str or bytes "
    "value, and this one would be read as a schema of its own rather than as a constant. Write {}"
)
UNSUPPORTED_ORIGIN = "unsupported typing form with origin {}; supported: list, set, dict, tuple, Union, Optional, Literal, Callable"
MISPLACED_ELLIPSIS = "`...` may appear only as the last element of a list schema"

REFUSED = [
    pytest.param((int, str), NotImplementedError, TUPLE_LITERAL, id="tuple_literal"),
    pytest.param(Pair(1, "a"), NotImplementedError, TUPLE_LITERAL, id="named_tuple_instance"),
    pytest.param({int}, NotImplementedError, "a set literal is not a schema; write a set as set[T]", id="set_literal"),
    pytest.param(
        frozenset(),
        NotImplementedError,
        "a frozen set literal is not a schema; write a frozen set as frozenset[T]",
        id="frozenset_literal",
    ),
    pytest.param(
        {"\ud800": int},
        ValueError,
        "a record key must be valid Unicode; a field name cannot contain a lone surrogate",
        id="lone_surrogate_key",
    ),
    pytest.param(
        TypedDict("Odd", {"ok": int, "\ud800": int}),
        ValueError,
        "a record key must be valid Unicode; a field name cannot contain a lone surrogate",
        id="lone_surrogate_typeddict_field",
    ),
    pytest.param(
        {"a": int, "a?": str},
        ValueError,
        'the key "a" is declared twice in this record: a name and the same name with a trailing `?` are one '
        "field, so write it once with the type and the optionality it has",
        id="key_declared_twice",
    ),
    pytest.param(
        {"b": int, "a\t\"?": int, 'a\t"': str, "b?": str},
        ValueError,
        'the key "a\\t\\"" is declared twice in this record: a name and the same name with a trailing `?` are one '
        "field, so write it once with the type and the optionality it has",
        id="key_declared_twice_first_in_field_order_quoted",
    ),
    pytest.param(ForwardRef("Node"), NotImplementedError, FORWARD_REFERENCE.format("ForwardRef('Node')"), id="forward_ref"),
    pytest.param(list["int"], NotImplementedError, FORWARD_REFERENCE.format("'int'"), id="str_type_argument"),
    pytest.param(dict[str, ForwardRef("X")], NotImplementedError, FORWARD_REFERENCE.format("ForwardRef('X')"), id="forward_ref_argument"),
    pytest.param(Union[int, "str"], NotImplementedError, FORWARD_REFERENCE.format("ForwardRef('str')"), id="forward_ref_in_union"),
    pytest.param(tuple[int, "X"], NotImplementedError, FORWARD_REFERENCE.format("'X'"), id="str_in_tuple"),
    pytest.param(T, NotImplementedError, TYPING_CONSTRUCT.format("~T"), id="typevar_refused"),
    pytest.param(P, NotImplementedError, TYPING_CONSTRUCT.format("~P"), id="paramspec_refused"),
    pytest.param(Ts, NotImplementedError, TYPING_CONSTRUCT.format("Ts"), id="typevartuple_refused"),
    pytest.param(typing.ClassVar, NotImplementedError, TYPING_CONSTRUCT.format("typing.ClassVar"), id="special_form_refused"),
    pytest.param(
        NotCheckable,
        NotImplementedError,
        "a Protocol must be @runtime_checkable to be used as a schema",
        id="protocol_not_runtime_checkable",
    ),
    pytest.param(list[int, str], NotImplementedError, WRONG_ARITY.format("list[int, str]", 2, LIST_GUIDANCE), id="list_wrong_arity"),
    pytest.param(set[int, str], NotImplementedError, WRONG_ARITY.format("set[int, str]", 2, SET_GUIDANCE), id="set_wrong_arity"),
    pytest.param(
        frozenset[int, str, bytes],
        NotImplementedError,
        WRONG_ARITY.format("frozenset[int, str, bytes]", 3, SET_GUIDANCE),
        id="frozenset_wrong_arity",
    ),
    pytest.param(dict[str], NotImplementedError, "dict[...] needs a key type and a value type", id="dict_wrong_arity"),
    pytest.param(tuple[int, ..., str], NotImplementedError, AFTER_TAIL, id="element_after_ellipsis"),
    pytest.param(tuple[*tuple[int, ...], str], NotImplementedError, AFTER_TAIL, id="element_after_unpacked_tail"),
    pytest.param(tuple[int, ..., ...], NotImplementedError, AFTER_TAIL, id="two_ellipses_in_tuple"),
    pytest.param(tuple[..., int], NotImplementedError, LEADING_ELLIPSIS, id="tuple_starts_with_ellipsis"),
    pytest.param(tuple[*Ts], NotImplementedError, UNPACKED_NON_TUPLE.format("Ts"), id="unpacked_typevartuple"),
    pytest.param(tuple[int, *list[int]], NotImplementedError, UNPACKED_NON_TUPLE.format("*list[int]"), id="unpacked_list"),
    pytest.param(Literal[int], NotImplementedError, TYPE_IN_LITERAL.format("<class 'int'>"), id="type_in_literal"),
    pytest.param(
        Literal[[1]],
        NotImplementedError,
        CONTAINER_IN_LITERAL.format("a list", "list[T] for a list of values, or a tuple of them in the Literal"),
        id="list_in_literal",
    ),
    pytest.param(
        Literal[1, {"a": 1}],
        NotImplementedError,
        CONTAINER_IN_LITERAL.format("a dict", "dict[K, V], or a record written as a dict literal"),
        id="dict_in_literal",
    ),
    pytest.param(Literal[{1}], NotImplementedError, CONTAINER_IN_LITERAL.format("a set", "set[T]"), id="set_in_literal"),
    pytest.param(
        collections.abc.Sequence[int],
        NotImplementedError,
        UNSUPPORTED_ORIGIN.format("<class 'collections.abc.Sequence'>"),
        id="unsupported_origin",
    ),
    pytest.param(typing.Sequence[int], NotImplementedError, UNSUPPORTED_ORIGIN.format("<class 'collections.abc.Sequence'>"), id="unsupported_typing_alias"),
    pytest.param([...], NotImplementedError, MISPLACED_ELLIPSIS, id="ellipsis_alone_in_list"),
    pytest.param([..., int], NotImplementedError, MISPLACED_ELLIPSIS, id="ellipsis_first_in_list"),
    pytest.param([int, ..., str], NotImplementedError, MISPLACED_ELLIPSIS, id="ellipsis_in_middle_of_list"),
    pytest.param([int, ..., ...], NotImplementedError, MISPLACED_ELLIPSIS, id="two_ellipses_in_list"),
]


@pytest.mark.parametrize(("spec", "exc", "message"), REFUSED)
def test_refused_forms(spec, exc, message):
    with pytest.raises(exc) as info:
        Validator(spec)
    assert type(info.value) is exc
    assert str(info.value) == message


class Tree(TypedDict):
    children: list["Tree"]


def test_self_naming_class_hits_the_nesting_limit():
    # A string argument inside a class's annotation is resolved, then the class recurses.
    with pytest.raises(NotImplementedError, match="^schema nesting is too deep to compile"):
        Validator(Tree)


def test_frozendict_literal_refused_where_python_has_one():
    frozendict = getattr(__import__("builtins"), "frozendict", None)
    if frozendict is None:
        pytest.skip("this Python has no frozendict")
    with pytest.raises(NotImplementedError) as info:
        Validator(frozendict())
    assert str(info.value) == (
        'a frozen dict literal is not a schema; write a record as a dict literal {"key": T}, or a mapping as '
        "dict[K, V]"
    )


def test_bare_union_refused():
    # On Pythons where typing.Union is a class it is refused as a special form; elsewhere it is
    # one of typing's special-form objects.
    with pytest.raises(NotImplementedError) as info:
        Validator(Union)
    if isinstance(Union, type):
        assert str(info.value) == (
            f"{Union!r} is a typing special form, not a value; write a concrete type (for a union, X | Y or "
            "Union[X, Y])"
        )
    else:
        assert str(info.value) == TYPING_CONSTRUCT.format("typing.Union")


def test_errors_of_spec_code_pass_through():
    class Meta(type):
        def __getattr__(cls, name):
            if name == "__required_keys__":
                raise KeyError("boom")
            raise AttributeError(name)

    class Odd(metaclass=Meta):
        pass

    with pytest.raises(KeyError, match="boom"):
        Validator(Odd)
    with pytest.raises(KeyError, match="boom"):
        Validator([int, {"a": Odd}])


# ---------------------------------------------------------------------------------------------
# Literals read safely while their specs run code.


def test_dict_that_changes_size_while_read():
    record = {}

    class Meta(type):
        def __getattr__(cls, name):
            if name == "__required_keys__":
                record["late"] = int
            raise AttributeError(name)

    class Grows(metaclass=Meta):
        pass

    record["a"] = Grows
    record["b"] = int
    with pytest.raises(RuntimeError) as info:
        Validator(record)
    assert type(info.value) is RuntimeError
    assert str(info.value) == "dictionary changed size during iteration"


def test_dict_value_replaced_while_it_compiles():
    record = {}

    class Meta(type):
        def __getattr__(cls, name):
            if name == "__required_keys__":
                record["a"] = str  # drops the last reference to the class being compiled
            raise AttributeError(name)

    record["a"] = Meta("Gone", (), {})
    record["b"] = int
    first = Validator(record)  # compiles the class it read, held while it compiled
    assert record["a"] is str
    assert first != Validator(record)


def test_list_that_shrinks_while_read():
    items = []

    class Meta(type):
        def __getattr__(cls, name):
            if name == "__required_keys__":
                items.clear()
            raise AttributeError(name)

    items.extend([Meta("Gone", (), {}), int, str])
    v = Validator(items)
    assert v != Validator([])


# ---------------------------------------------------------------------------------------------
# Bounds.

NESTING_TOO_DEEP = (
    "schema nesting is too deep to compile: the frontend descended 129 levels without reaching a leaf. A class "
    "whose own type appears in its fields is recursive and never bottoms out; write it with recursive(...), which "
    "ties the fixpoint explicitly."
)


def nested_lists(levels, leaf=int):
    spec = leaf
    for _ in range(levels):
        spec = [spec]
    return spec


def depth_message(depth):
    return (
        f"schema nesting is too deep: this validator reaches {depth} levels of nesting, past the limit of 128. A "
        "validator this deep comes from building in an unbounded loop; checking it would risk a native stack "
        "overflow. Express structural recursion with recursive(...) instead of nesting schemas."
    )


def nodes_message(nodes):
    return (
        f"schema is too large: this validator spans {nodes} nodes, past the limit of 100000. A schema this large "
        "comes from combining a validator with itself in an unbounded loop, which doubles its size each step; "
        "building it would exhaust memory."
    )


def test_compile_nesting_limit_and_recovery():
    Validator(nested_lists(127))  # 128 levels deep: within every bound
    with pytest.raises(ValueError) as info:
        Validator(nested_lists(128))  # 129 compile steps are allowed, 129 levels are not
    assert str(info.value) == depth_message(129)
    with pytest.raises(NotImplementedError) as info:
        Validator(nested_lists(129))
    assert type(info.value) is NotImplementedError
    assert str(info.value) == NESTING_TOO_DEEP
    # The counter is back at zero: a deep compile succeeds again at once.
    Validator(nested_lists(127))


def test_compile_nesting_counts_validators_built_inside_a_compile():
    depth_seen = []

    class Meta(type):
        def __getattr__(cls, name):
            if name == "__required_keys__" and not depth_seen:
                depth_seen.append(True)
                Validator(nested_lists(125))  # the outer compile's levels count too
            raise AttributeError(name)

    with pytest.raises(NotImplementedError) as info:
        Validator(nested_lists(5, Meta("Deep", (), {})))
    assert str(info.value) == NESTING_TOO_DEEP
    Validator(nested_lists(127))


def test_depth_bound_through_embedding():
    v = Validator(int)
    for _ in range(127):
        v = Validator([v])
    assert isinstance(v, Validator)
    with pytest.raises(ValueError) as info:
        Validator([v])
    assert str(info.value) == depth_message(129)


@pytest.mark.parametrize(
    ("spec", "nodes"),
    [
        pytest.param([int] * 99999, None, id="at-the-bound"),
        pytest.param([int] * 100000, 100001, id="one-past"),
        pytest.param(Literal[tuple(range(100000))], 100001, id="wide-union"),
    ],
)
def test_node_bound(spec, nodes):
    if nodes is None:
        Validator(spec)
        return
    with pytest.raises(ValueError) as info:
        Validator(spec)
    assert str(info.value) == nodes_message(nodes)


def test_node_bound_through_embedding():
    half = Validator([int] * 50000)
    with pytest.raises(ValueError) as info:
        Validator([half, half])
    assert str(info.value) == nodes_message(100003)
    with pytest.raises(ValueError) as info:
        half | [str] * 50000
    assert str(info.value) == nodes_message(100003)


def test_shared_subtrees_fail_fast():
    spec = int
    for _ in range(40):
        spec = tuple[spec, spec]
    start = time.monotonic()
    with pytest.raises(ValueError, match=r"^schema is too large: this validator spans \d+ nodes"):
        Validator(spec)
    assert time.monotonic() - start < 10


def test_embedding_one_recursive_validator_twice_shares_its_definitions():
    tree = kestrune.recursive(lambda self: [self])
    # Two hundred separate copies would cross MAX_DEFINITIONS.
    assert Validator([tree] * 200) == Validator([tree] * 200)
    assert Validator({"a": tree, "b": [tree]}) == Validator({"b": [tree], "a": tree})


def test_definition_bound():
    recursive = kestrune.recursive
    parts = [recursive(lambda self, i=i: [self, i]) for i in range(129)]
    Validator(parts[:128])
    with pytest.raises(ValueError) as info:
        Validator(parts)
    assert str(info.value) == (
        "schema holds too many recursive definitions: this validator has 129 of them, past the limit of 128. A "
        "validator with this many comes from chaining recursive schemas in an unbounded loop; rendering or "
        "deciding it would risk a native stack overflow."
    )


# ---------------------------------------------------------------------------------------------
# Typing names: built once, rebuilt after a failed build.


def test_typing_import_failure_is_retried():
    script = textwrap.dedent(
        """
        import sys
        import typing
        saved = sys.modules["typing"]
        sys.modules["typing"] = None
        from kestrune import Validator
        print(Validator(None) == Validator(None))  # needs no typing names
        for _ in range(2):
            try:
                Validator(int)
            except ImportError:
                print("import-error")
        sys.modules["typing"] = saved
        print(Validator(int) == Validator(typing.Optional[int]), Validator(None) == Validator(type(None)))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "import-error", "import-error", "False", "True"]
