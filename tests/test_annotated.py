"""Annotated constraints at compile time: what each metadata item yields, spellings that compile alike, refusals."""

import dataclasses
import re
import threading
from typing import Annotated, Any, Literal, Optional, Union

import annotated_types as at
import pytest

from kestrune import Validator


class Pat:
    """A metadata item of our own carrying a pattern, as the `re` module's objects do."""

    def __init__(self, pattern, flags=0):
        self.pattern = pattern
        self.flags = flags


@dataclasses.dataclass
class Group(at.GroupedMetadata):
    members: tuple

    def __iter__(self):
        return iter(self.members)


def nested(depth, inner=at.Gt(0)):
    item = inner
    for _ in range(depth):
        item = Group((item,))
    return item


def refusal(spec):
    with pytest.raises((ValueError, NotImplementedError)) as info:
        Validator(spec)
    return info.type, str(info.value)


def lacks(kind, asked):
    return (
        f"{kind} values have no {asked}, so this constraint admits none of them; "
        "constrain a base the constraint can be asked of"
    )


def positive(x):
    return x > 0


# Spellings that must compile to the same schema as the reference on the right.
SAME_SCHEMA = [
    (Annotated[int, at.Gt(0)], Annotated[int, at.Interval(gt=0)]),
    (Annotated[int, at.Ge(0), at.Lt(10)], Annotated[int, at.Interval(ge=0, lt=10)]),
    (Annotated[int, at.Lt(10), at.Ge(0)], Annotated[int, at.Ge(0), at.Lt(10)]),
    (Annotated[int, at.Ge(0), at.Ge(0)], Annotated[int, at.Ge(0)]),
    (Annotated[str, at.Len(1, 3)], Annotated[str, at.MinLen(1), at.MaxLen(3)]),
    (Annotated[str, at.Len(2)], Annotated[str, at.MinLen(2)]),
    (Annotated[list[int], at.MinLen(True)], Annotated[list[int], at.MinLen(1)]),
    (Annotated[int, Group((at.Gt(0), Group((at.Lt(9),))))], Annotated[int, at.Gt(0), at.Lt(9)]),
    (Annotated[int, nested(8)], Annotated[int, at.Gt(0)]),
    (Annotated[str, re.compile("a+")], Annotated[str, Pat("a+")]),
    (Annotated[str, re.compile("a+", re.I | re.M)], Annotated[str, Pat("(?im)a+")]),
    (Annotated[str, Pat("a+", re.S | re.X | re.U)], Annotated[str, Pat("(?sx)a+")]),
    # Flags that do not convert to an unsigned 32-bit integer are ignored.
    (Annotated[str, Pat("a", -1)], Annotated[str, Pat("a")]),
    (Annotated[str, Pat("a", 2**40)], Annotated[str, Pat("a")]),
    (Annotated[str, Pat("a", "i")], Annotated[str, Pat("a")]),
    # Unrelated metadata: classes, notes, docs, a non-callable func, an empty interval.
    (Annotated[int, int], int),
    (Annotated[int, "a note"], int),
    (Annotated[int, at.doc("the count")], int),
    (Annotated[int, at.Interval()], int),
    (Annotated[Annotated[int, at.Gt(0)], at.Lt(5)], Annotated[int, at.Gt(0), at.Lt(5)]),
    (Annotated[Literal["a", "b"], at.MinLen(1)], Annotated[Literal["a", "b"], at.Len(1)]),
]


@pytest.mark.parametrize("spec, reference", SAME_SCHEMA)
def test_spellings_compile_to_the_same_schema(spec, reference):
    assert Validator(spec) == Validator(reference)


@pytest.mark.parametrize(
    "spec, other",
    [
        (Annotated[int, at.Gt(0)], Annotated[int, at.Ge(0)]),
        (Annotated[int, at.Gt(0)], Annotated[int, at.Gt(1)]),
        (Annotated[int, at.Gt(0)], int),
        (Annotated[str, Pat("a+")], Annotated[str, Pat("a+", re.I)]),
        (Annotated[str, at.MinLen(1)], Annotated[str, at.MaxLen(1)]),
    ],
)
def test_different_constraints_compile_to_different_schemas(spec, other):
    assert Validator(spec) != Validator(other)


# Each metadata item and the constraints it yields, by the annotation the schema prints.
YIELDS = [
    (Annotated[int, at.Gt(0)], "Annotated[int, Gt(0)]"),
    (Annotated[float, at.Interval(gt=0.5, le=2)], "Annotated[float, Gt(0.5), Le(2)]"),
    (Annotated[int, at.MultipleOf(3)], "Annotated[int, MultipleOf(3)]"),
    (Annotated[float, at.MultipleOf(0.5)], "Annotated[float, MultipleOf(0.5)]"),
    (Annotated[int, at.Predicate(positive)], "Annotated[int, Predicate(...)]"),
    (Annotated[int, positive], "Annotated[int, Predicate(...)]"),
    (Annotated[int, lambda x: True], "Annotated[int, Predicate(...)]"),
    (at.LowerCase[str], "Annotated[str, Predicate(...)]"),
    (Annotated[int, at.Not(positive)], "Annotated[int, Predicate(...)]"),
    (Annotated[str, re.compile("a+", re.I | re.M)], "Annotated[str, Regex('(?im)a+')]"),
    (Annotated[str, re.compile("(?x)a # note")], "Annotated[str, Regex('(?x)(?x)a # note')]"),
    (Annotated[str, Pat("a # note", re.X)], "Annotated[str, Regex('(?x)a # note')]"),
    (Annotated[set[int], at.MaxLen(2)], "Annotated[set[int], MaxLen(2)]"),
    (Annotated[dict[str, int], at.MinLen(1)], "Annotated[dict[str, int], MinLen(1)]"),
    (Annotated[tuple[int, ...], at.Ge((1,))], "Annotated[tuple[int, ...], Ge((1,))]"),
    (Annotated[bool, at.Gt(0)], "Annotated[bool, Gt(0)]"),
    (Annotated[Any, at.Gt(0), at.MinLen(1), Pat("a")], "Annotated[Any, Gt(0), MinLen(1), Regex('a')]"),
    (Annotated[Optional[int], at.Gt(0)], "Annotated[None | int, Gt(0)]"),
    (Annotated[Union[bytes, list[int]], at.MinLen(1)], "Annotated[bytes | list[int], MinLen(1)]"),
    (Annotated[Literal[1, "a"], at.Gt(0)], "Annotated[Literal['a'] | Literal[1], Gt(0)]"),
    (Annotated[Literal[b"ab"], at.MaxLen(1)], "Annotated[Literal[b'ab'], MaxLen(1)]"),
    (Annotated[str, at.Gt("nan")], "Annotated[str, Gt('nan')]"),
]


@pytest.mark.parametrize("spec, text", YIELDS)
def test_metadata_items_yield_constraints(spec, text):
    assert repr(Validator(spec)) == text


@dataclasses.dataclass
class FieldGe:
    """A dataclass without slots keeps `ge` in the instance dict only."""

    ge: int


class SlotLe:
    __slots__ = ("le",)

    def __init__(self, le):
        self.le = le


class Forwarding:
    """Answers every constraint attribute through `__getattr__`; only `lt` is set."""

    def __getattr__(self, name):
        if name == "lt":
            return 7
        raise AttributeError(name)


class PatternAndLength:
    pattern = "a+"
    min_length = 3


class DefaultNone:
    ge = None

    def __init__(self, ge=None):
        if ge is not None:
            self.ge = ge


class FuncNotCallable:
    func = 3


@pytest.mark.parametrize(
    "item, text",
    [
        (FieldGe(3), "Annotated[int, Ge(3)]"),
        (SlotLe(4), "Annotated[int, Le(4)]"),
        (Forwarding(), "Annotated[int, Lt(7)]"),
        (DefaultNone(), "int"),
        (DefaultNone(2), "Annotated[int, Ge(2)]"),
        (FuncNotCallable(), "int"),
    ],
)
def test_items_are_read_by_their_attributes(item, text):
    assert repr(Validator(Annotated[int, item])) == text


def test_a_pattern_item_yields_the_pattern_alone():
    assert repr(Validator(Annotated[str, PatternAndLength()])) == "Annotated[str, Regex('a+')]"


def test_the_same_class_read_again_sees_the_instance_values():
    # The second item's class is cached; its own instance dict is still read.
    assert repr(Validator(Annotated[int, FieldGe(1)])) == "Annotated[int, Ge(1)]"
    assert repr(Validator(Annotated[int, FieldGe(5)])) == "Annotated[int, Ge(5)]"
    assert repr(Validator(Annotated[int, DefaultNone(), DefaultNone(6)])) == "Annotated[int, Ge(6)]"


def test_classes_beyond_the_cache_bound_are_still_read():
    classes = [type(f"Bound{i}", (), {"__init__": lambda self, v: setattr(self, "gt", v)}) for i in range(300)]
    for i, cls in enumerate(classes):
        assert repr(Validator(Annotated[int, cls(i)])) == f"Annotated[int, Gt({i})]"
    # The early classes are cached and still answer the same.
    assert repr(Validator(Annotated[int, classes[0](9)])) == "Annotated[int, Gt(9)]"


def test_items_read_from_many_threads_agree():
    classes = [type(f"Threaded{i}", (), {"__init__": lambda self, v: setattr(self, "le", v)}) for i in range(40)]
    failures = []

    def work(offset):
        try:
            for k in range(40):
                i = (k + offset) % 40
                if repr(Validator(Annotated[int, classes[i](i)])) != f"Annotated[int, Le({i})]":
                    failures.append(i)
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


class Boom(Exception):
    pass


class RaisingGe:
    @property
    def ge(self):
        raise Boom("ge")


class RaisingGroup:
    __is_annotated_types_grouped_metadata__ = True

    def __iter__(self):
        raise Boom("iter")


class RaisingFlagTest:
    @property
    def __is_annotated_types_grouped_metadata__(self):
        raise Boom("flag")


@pytest.mark.parametrize("item", [RaisingGe(), RaisingGroup()])
def test_exceptions_from_reading_an_item_pass_through(item):
    with pytest.raises(Boom):
        Validator(Annotated[int, item])


def test_a_group_test_that_raises_counts_as_not_grouped():
    assert Validator(Annotated[int, RaisingFlagTest()]) == Validator(int)


def grouped_too_deep(item):
    return (
        f"{item} groups markers nested too deeply: a marker stands for the constraints it yields, and following "
        "this one does not bottom out"
    )


def not_text(what):
    return f"{what} cannot constrain a schema: a pattern is matched against text, so write the pattern as a str"


def class_set(operator, position, quoted):
    return (
        f"possible {operator} at position {position} in {quoted}: this is a class-set operator here and a literal "
        "character to `re`, so the two read the pattern as different sets. Escape the characters to mean them "
        "literally, or write the classes out."
    )


def nan_bound(name):
    return (
        f"{name} cannot be nan: every comparison with nan is false, so the bound admits no value at all. Write the "
        "bound you mean, or `nothing` for the empty set"
    )


ZERO_DIVISOR = "MultipleOf(0) is not a valid constraint: no value is a multiple of zero. Use a nonzero divisor."
NAN_DIVISOR = (
    "MultipleOf(nan) is not a valid constraint: no value is a multiple of nan, because every comparison with nan "
    "is false. Write the step you mean"
)


def not_a_number(text):
    return (
        f"MultipleOf({text}) is not a valid constraint: a multiple is `value % n == 0`, and the remainder of a value "
        "that is not a number equals no zero, so no value would belong. Write the step as a number"
    )


def bad_length(name, text):
    return f"{name} must be a length a value can have, and {text} is not"


def unchecked(text):
    return (
        f"{text} is a constraint this frontend does not check; a schema carrying it would admit the values it "
        "excludes, so it is refused rather than ignored"
    )


# (spec, exception type, exact message)
REFUSALS = [
    # Constraints the base cannot be asked.
    (Annotated[str, at.Gt(0)], NotImplementedError, lacks("str", "order against that bound")),
    (Annotated[int, at.Gt("a")], NotImplementedError, lacks("int", "order against that bound")),
    (Annotated[list[int], at.Gt((1,))], NotImplementedError, lacks("list", "order against that bound")),
    (Annotated[tuple[int, ...], at.Gt([1])], NotImplementedError, lacks("tuple", "order against that bound")),
    (Annotated[int, at.Gt(object())], NotImplementedError, lacks("int", "order against that bound")),
    (Annotated[None, at.Ge(0)], NotImplementedError, lacks("None", "order against that bound")),
    (Annotated[dict[str, int], at.Lt(3)], NotImplementedError, lacks("dict", "order against that bound")),
    (Annotated[Literal["a"], at.Le(1)], NotImplementedError, lacks("str", "order against that bound")),
    (Annotated[Optional[str], at.Gt(0)], NotImplementedError, lacks("union", "order against that bound")),
    (Annotated[int, at.MinLen(1)], NotImplementedError, lacks("int", "length")),
    (Annotated[Literal[1, 2], at.MaxLen(1)], NotImplementedError, lacks("union", "length")),
    (Annotated[str, at.MultipleOf(2)], NotImplementedError, lacks("str", "number for a divisor")),
    (Annotated[None, at.MultipleOf(2)], NotImplementedError, lacks("None", "number for a divisor")),
    (Annotated[bytes, Pat("a")], NotImplementedError, lacks("bytes", "text for a pattern to match")),
    (Annotated[list[str], Pat("a")], NotImplementedError, lacks("list", "text for a pattern to match")),
    (Annotated[Literal[b"a"], Pat("a")], NotImplementedError, lacks("bytes", "text for a pattern to match")),
    # Grouped markers nested too deeply: the group met at depth 8 is named.
    (Annotated[int, nested(9)], ValueError, grouped_too_deep("Group(members=(Gt(gt=0),))")),
    # Patterns that are not text.
    (Annotated[str, re.compile(b"a+")], NotImplementedError, not_text("a bytes pattern")),
    (Annotated[str, Pat(None)], NotImplementedError, not_text("the pattern None")),
    (Annotated[str, Pat("\ud800")], NotImplementedError, not_text("the pattern '\\ud800'")),
    # Flags that cannot be carried, ASCII first.
    (
        Annotated[str, Pat("a", re.A | re.L | re.DEBUG)],
        NotImplementedError,
        "re.ASCII cannot be carried into this pattern: write the ASCII spellings ([0-9], [A-Za-z0-9_]) instead",
    ),
    (
        Annotated[str, Pat("a", re.L | re.DEBUG)],
        NotImplementedError,
        "re.LOCALE cannot be carried into this pattern: a pattern here does not depend on a locale",
    ),
    (
        Annotated[str, Pat("a", re.DEBUG | re.I)],
        NotImplementedError,
        "re.DEBUG cannot be carried into this pattern: it asks the other engine to report on itself",
    ),
    # Class-set operators, at code-point positions of the pattern as formed with its flags.
    (Annotated[str, Pat("[a-z--b]")], ValueError, class_set("set difference", 4, '"[a-z--b]"')),
    (Annotated[str, Pat("[a[b]]")], ValueError, class_set("nested set", 2, '"[a[b]]"')),
    (Annotated[str, Pat("[ab&&c]")], ValueError, class_set("set intersection", 3, '"[ab&&c]"')),
    (Annotated[str, Pat("x[^a~~b]")], ValueError, class_set("set symmetric difference", 4, '"x[^a~~b]"')),
    (Annotated[str, Pat("é[é--]")], ValueError, class_set("set difference", 3, '"é[é--]"')),
    (Annotated[str, Pat("[a-b--c]", re.I)], ValueError, class_set("set difference", 8, '"(?i)[a-b--c]"')),
    (Annotated[str, Pat("[]--]")], ValueError, class_set("set difference", 2, '"[]--]"')),
    (Annotated[str, Pat("[\\]a[]")], ValueError, class_set("nested set", 4, '"[\\\\]a[]"')),
    (Annotated[str, Pat("[\t[")], ValueError, class_set("nested set", 2, '"[\\t["')),
    (Annotated[str, Pat("[a\u0301[")], ValueError, class_set("nested set", 3, '"[a\\u{301}["')),
    # NaN bounds, named by their attribute.
    (Annotated[float, at.Gt(float("nan"))], ValueError, nan_bound("gt")),
    (Annotated[float, at.Interval(ge=0, le=float("nan"))], ValueError, nan_bound("le")),
    (Annotated[float, at.Ge(float("nan"))], ValueError, nan_bound("ge")),
    (Annotated[float, at.Lt(float("nan"))], ValueError, nan_bound("lt")),
    # Divisors: NaN, then zero, then not a number.
    (Annotated[int, at.MultipleOf(0)], ValueError, ZERO_DIVISOR),
    (Annotated[float, at.MultipleOf(-0.0)], ValueError, ZERO_DIVISOR),
    (Annotated[int, at.MultipleOf(False)], ValueError, ZERO_DIVISOR),
    (Annotated[float, at.MultipleOf(float("nan"))], ValueError, NAN_DIVISOR),
    (Annotated[int, at.MultipleOf("a")], ValueError, not_a_number("'a'")),
    (Annotated[int, at.MultipleOf([2])], ValueError, not_a_number("[2]")),
    # Impossible lengths.
    (Annotated[str, at.MinLen(-1)], ValueError, bad_length("min_length", "-1")),
    (Annotated[str, at.MinLen(1.5)], ValueError, bad_length("min_length", "1.5")),
    (Annotated[str, at.MaxLen("3")], ValueError, bad_length("max_length", "'3'")),
    (Annotated[str, at.Len(0, 2**64)], ValueError, bad_length("max_length", "18446744073709551616")),
    # annotated_types markers this system does not check.
    (Annotated[int, at.Timezone(None)], NotImplementedError, unchecked("Timezone(tz=None)")),
    (Annotated[int, at.Gt(None)], NotImplementedError, unchecked("Gt(gt=None)")),
    (Annotated[int, at.Predicate(3)], NotImplementedError, unchecked("Predicate(3)")),
]


@pytest.mark.parametrize("spec, exc_type, message", REFUSALS)
def test_refusals_carry_their_exact_messages(spec, exc_type, message):
    assert refusal(spec) == (exc_type, message)


@pytest.mark.parametrize(
    "pattern, quoted",
    [("a(", '"a("'), ("(a)\\1", '"(a)\\\\1"'), ("a\\", '"a\\\\"'), ('"\n*(', '"\\"\\n*("')],
)
def test_invalid_patterns_carry_the_engine_error_after_the_quote(pattern, quoted):
    kind, text = refusal(Annotated[str, Pat(pattern)])
    prefix = f"invalid regular expression {quoted}: "
    assert kind is ValueError
    assert text.startswith(prefix) and text[len(prefix) :].strip()


@pytest.mark.parametrize(
    "pattern",
    ["[--]", "[[:alpha:]]", "a--b", "a&&b~~c", "[a\\-\\-b]", "\\[a--b", "[-a-]", "[&&]", "[^--a]", "[a-]--"],
)
def test_doubled_characters_outside_operators_compile(pattern):
    assert repr(Validator(Annotated[str, Pat(pattern)])).startswith("Annotated[str, Regex(")


def test_a_refused_item_refuses_the_whole_schema_after_earlier_items():
    with pytest.raises(ValueError):
        Validator(Annotated[int, at.Gt(0), at.MultipleOf(0)])
    with pytest.raises(NotImplementedError):
        Validator(list[Annotated[str, at.Gt(0)]])
