"""Membership of literals (by exact type), all-literal unions, sets and frozensets."""

import enum
import itertools
import json
from typing import Annotated, Any, Literal, Union

import annotated_types as at
import pytest

from kestrune import ValidationError, Validator
from growth import cost_ratio
from membership_helpers import assert_case, hooked, violations


class IntSub(int):
    pass


class StrSub(str):
    pass


class Color(enum.Enum):
    RED = 1


class SetSub(set):
    pass


class HidingSet(set):
    """A set whose own iteration shows nothing: its elements are checked anyway."""

    def __iter__(self):
        return iter(())


NAN = float("nan")
BIG = 2**70


def lit(schema, value):
    return [((), "literal_error", "the literal " + schema, value)]


LITERALS = [
    (Literal[1], 1, []),
    (Literal[1], True, lit("1", "True")),
    (Literal[1], 1.0, lit("1", "1.0")),
    (Literal[1], IntSub(1), lit("1", "1")),
    (Literal[-3], -3, []),
    (Literal[BIG], BIG, []),
    (Literal[BIG], BIG + 1, lit(str(BIG), str(BIG + 1))),
    (Literal[True], True, []),
    (Literal[True], 1, lit("True", "1")),
    (Literal[False], 0, lit("False", "0")),
    (Literal["a"], "a", []),
    (Literal["a"], StrSub("a"), lit("'a'", "'a'")),
    (Literal["a"], b"a", lit("'a'", "b'a'")),
    (Literal["é"], "é", []),
    (Literal[b"x"], b"x", []),
    (Literal[b"x"], bytearray(b"x"), lit("b'x'", "bytearray(b'x')")),
    (Literal[1.5], 1.5, []),
    (Literal[1.5], 3 / 2, []),
    (Literal[NAN], NAN, lit("nan", "nan")),  # nan == nan is false, even for the pooled object
    (Literal[Color.RED], Color.RED, []),
    (Literal[Color.RED], 1, lit("<Color.RED: 1>", "1")),
    (Literal[None], 0, [((), "none_type", "None", "0")]),
]


@pytest.mark.parametrize("schema, value, expected", LITERALS)
def test_literal_membership(schema, value, expected):
    assert_case(Validator(schema), value, expected)


class Touchy:
    """A constant whose comparison raises `exc` once armed."""

    def __init__(self, exc):
        self.exc = exc

    def __eq__(self, other):
        raise self.exc

    __hash__ = object.__hash__

    def __repr__(self):
        return "Touchy()"


def test_literal_comparison_that_raises():
    constant = Touchy(ValueError("no"))
    v = Validator(Literal[constant])
    # The value is the left operand: an exact-type value runs its own __eq__.
    assert violations(v, Touchy(ValueError("no"))) == lit("Touchy()", "Touchy()")
    assert not v.is_valid(constant)
    # A value of another type is refused without any comparison.
    assert not Validator(Literal[Touchy(KeyboardInterrupt())]).is_valid(1)
    with pytest.raises(KeyboardInterrupt):
        Validator(Literal[Touchy(ValueError())]).is_valid(Touchy(KeyboardInterrupt()))


def union_error(texts, value):
    return [((), "union_error", "one of: " + texts, value)]


UNIONS = [
    (Literal[1, 2, 3], 2, []),
    (Literal[1, 2, 3], True, union_error("the literal 1, the literal 2, the literal 3", "True")),
    (Literal[1, 2, 3], IntSub(2), union_error("the literal 1, the literal 2, the literal 3", "2")),
    (Literal[1, 2, 3], 10**100, union_error("the literal 1, the literal 2, the literal 3", "1" + "0" * 79 + "...")),
    (Literal["a", "b"], 1, union_error("the literal 'a', the literal 'b'", "1")),
    (Literal["a", "b"], "b", []),
    (Literal["a", "b"], StrSub("a"), union_error("the literal 'a', the literal 'b'", "'a'")),
    (Literal["a", "b"], "\ud800", union_error("the literal 'a', the literal 'b'", "'\\ud800'")),
    (Literal[1, BIG], BIG, []),
    (Literal[1, "a", b"a", None], None, []),
    (Literal[1, "a", b"a"], b"a", []),
]


@pytest.mark.parametrize("schema, value, expected", UNIONS)
def test_all_literal_unions(schema, value, expected):
    assert_case(Validator(schema), value, expected)


def test_literal_union_shortcut_agrees_with_exact_equality():
    constants = [0, 1, -1, 2**63 - 1, -(2**63), 2**63, BIG, "", "a", "é", "\ud800", b"a", True, 1.0]
    values = constants + [False, 2, "b", IntSub(1), StrSub("a"), None, 2**64, 0.0]
    for size in (1, 2, 3):
        for chosen in itertools.combinations(constants, size):
            v = Validator(Literal[chosen])
            for value in values:
                expected = any(type(value) is type(c) and value == c for c in chosen)
                assert v.is_valid(value) is expected, (chosen, value)
                assert (value in v) is expected


def test_wide_literal_union_lists_64_alternatives():
    v = Validator(Literal[tuple(range(70))])
    [(path, code, expected, value)] = violations(v, "x")
    assert code == "union_error" and value == "'x'"
    texts = expected.removeprefix("one of: ").split(", ")
    assert texts == [f"the literal {i}" for i in range(64)] + ["..."]
    assert v.is_valid(69) and not v.is_valid(70)


# Wide all-literal unions. Their sets answer exact ints and strs in one probe, and every refused
# value reports the union's summary, which names the first 64 literals whatever the union's width.


def literals(kind, count):
    return tuple(range(count)) if kind == "int" else tuple(f"v{i}" for i in range(count))


def summary(constants):
    named = ", ".join(f"the literal {c!r}" for c in constants[:64])
    return "one of: " + named + (", ..." if len(constants) > 64 else "")


# Values outside every union below: of the constants' types, of others the sets do not hold, and
# two members among them.
OUTSIDE = [-1, "w", 2**70, -(2**63) - 1, 1.5, True, None, [1], {"k": 1}, "v0 ", 10**6]


@pytest.mark.parametrize("count", [2, 63, 64, 65, 10000])
@pytest.mark.parametrize("kind", ["int", "str"])
def test_a_wide_literal_union_reports_the_same_summary_for_every_value(kind, count):
    constants = literals(kind, count)
    v = Validator(list[Literal[constants]])
    value = [constants[-1]] + OUTSIDE + [constants[0]]
    expected = [((i + 1,), "union_error", summary(constants), repr(x)) for i, x in enumerate(OUTSIDE)]
    assert not v.is_valid(value)
    assert violations(v, value) == expected
    assert violations(v, value, fail_fast=True) == expected[:1]
    document = json.dumps(value)
    assert not v.is_valid_json(document)
    with pytest.raises(ValidationError) as info:
        v.validate_json(document)
    assert [(e["path"], e["code"], e["expected"], e["value"]) for e in info.value.errors] == expected
    assert v.is_valid(list(constants)) and v.is_valid_json(json.dumps(constants))


def refusing(call, argument):
    def run():
        with pytest.raises(ValidationError):
            call(argument)

    return run


@pytest.mark.parametrize("entry", ["validate", "validate_json"])
@pytest.mark.parametrize("kind", ["int", "str"])
def test_a_violation_costs_the_same_however_many_literals_the_union_holds(kind, entry):
    outside = list(range(-1, -3001, -1)) if kind == "int" else [f"w{i}" for i in range(3000)]
    narrow, wide = (Validator(list[Literal[literals(kind, count)]]) for count in (10000, 20000))
    argument = outside if entry == "validate" else json.dumps(outside)
    run_narrow = refusing(getattr(narrow, entry), argument)
    run_wide = refusing(getattr(wide, entry), argument)
    # Twice the literals: the same work per violation, not twice.
    assert cost_ratio(run_wide, run_narrow, repeat=5) < 1.5


SETS = [
    (set[int], {1, 2}, []),
    (set[int], set(), []),
    (set[int], SetSub({1}), []),
    (set[int], [1, 2], [((), "set_type", "set", "[1, 2]")]),
    (set[int], frozenset({1}), [((), "set_type", "set", "frozenset({1})")]),
    (frozenset[int], frozenset({1}), []),
    (frozenset[int], {1}, [((), "frozen_set_type", "frozenset", "{1}")]),
    (
        set[int],
        {"c", "a", "b"},
        [((), "int_type", "int", "'a'"), ((), "int_type", "int", "'b'"), ((), "int_type", "int", "'c'")],
    ),
    # Sorted by the text of each element's first violation: "'" < "1" < "N".
    (
        set[int],
        {None, 1.5, "b", 3},
        [((), "int_type", "int", "'b'"), ((), "int_type", "int", "1.5"), ((), "int_type", "int", "None")],
    ),
    # Elements of nested values keep their own inner paths, grouped per element.
    (
        set[tuple[int, str]],
        {(1, 2), ("a", 5), (3, "ok")},
        [
            ((0,), "int_type", "int", "'a'"),
            ((1,), "string_type", "str", "5"),
            ((1,), "string_type", "str", "2"),
        ],
    ),
    (set[int], HidingSet({"a"}), [((), "int_type", "int", "'a'")]),
    ({"s": frozenset[str]}, {"s": frozenset({1})}, [(("s",), "string_type", "str", "1")]),
    (set[Literal[1, 2]], {1, 3}, [((), "union_error", "one of: the literal 1, the literal 2", "3")]),
]


@pytest.mark.parametrize("schema, value, expected", SETS)
def test_set_membership(schema, value, expected):
    assert_case(Validator(schema), value, expected)


def test_set_changed_during_its_check_reports_mutation_only():
    s = {"x", "m", "y"}

    def action(value):
        if value == "m":
            s.add("new")
        return value == "ok"

    v = Validator(set[hooked(action, "Grows")])
    errs = violations(v, s)
    assert [(p, c) for p, c, _, _ in errs] == [((), "mutated_during_validation")]
    s.discard("new")
    assert not v.is_valid(s)


def rebuilt_set():
    """A set holding 20 and 40 in a large table; checking 20 rebuilds it with the same elements
    in a small table, where 40 sits below the position the iteration has reached."""
    s = set(range(200))
    s.difference_update(set(range(200)) - {20, 40})
    armed = [True]

    def rebuild(x):
        if x == 20 and armed[0]:
            armed[0] = False
            keep = set(s)
            s.clear()
            s.update(keep)
        return x != 40

    return s, rebuild


@pytest.mark.parametrize("mode", ["is_valid", "validate", "fail_fast"])
def test_set_whose_table_is_rebuilt_under_its_check_is_not_a_member(mode):
    s, rebuild = rebuilt_set()
    v = Validator(set[Annotated[Any, rebuild]])
    if mode == "is_valid":
        assert v.is_valid(s) is False
    else:
        errs = violations(v, s, fail_fast=mode == "fail_fast")
        assert [(p, c) for p, c, _, _ in errs] == [((), "mutated_during_validation")]


def report(v, value):
    try:
        v.validate(value)
    except ValidationError as e:
        return [(x["path"], x["code"]) for x in e.errors]
    return []


SEQUENCE_CONSTANTS = [(1, 2, 3), ("a", "b"), (1, "a", 1.0), (0, BIG, b"a")]
SEQUENCE_ITEMS = [1, 2, 3, 0, "a", "b", 1.0, True, IntSub(1), StrSub("a"), BIG, b"a", None, 2**64]


@pytest.mark.parametrize("constants", SEQUENCE_CONSTANTS, ids=repr)
@pytest.mark.parametrize("sequence", [list, tuple])
def test_sequences_of_a_literal_union_agree_with_exact_equality(sequence, constants):
    # The items are decided by the union's sets in one loop until an item they leave undecided
    # (a float among the constants): the loop must hand over there and agree with each item's check.
    schema = list[Literal[constants]] if sequence is list else tuple[Literal[constants], ...]
    v = Validator(schema)
    single = Validator(Literal[constants])
    rng = __import__("random").Random(7)
    for _ in range(400):
        items = sequence(rng.choice(SEQUENCE_ITEMS) for _ in range(rng.randint(0, 6)))
        expected = all(any(type(x) is type(c) and x == c for c in constants) for x in items)
        assert all(single.is_valid(x) for x in items) is expected
        assert v.is_valid(items) is expected, items
        assert (not report(v, items)) is expected, items


@pytest.mark.parametrize("levels", [*range(13, 19), *range(234, 260)])
def test_a_literal_union_list_at_every_depth_answers_as_a_twin_without_the_sets(levels):
    # The twin's items are a union whose first member is no literal, checked member by member:
    # the nesting limit and the walk's boundary levels must read both alike, at every depth.
    from kestrune import recursive

    literals = Literal[1, 2]
    twin_items = Annotated[int, at.Ge(100)] | Literal[1, 2]
    v = Validator(recursive(lambda r: Union[list[r], list[literals]]))
    t = Validator(recursive(lambda r: Union[list[r], list[twin_items]]))
    value, bad = [1, 2] * 8, [1, 2, 3]
    for _ in range(levels):
        value, bad = [value], [bad]
    for x in (value, bad):
        assert v.is_valid(x) is t.is_valid(x)
        assert report(v, x) == report(t, x)
