"""Membership of literals (by exact type), all-literal unions, sets and frozensets."""

import contextlib
import enum
import itertools
import json
from typing import Annotated, Any, Literal, Optional, Union

import annotated_types as at
import pytest

import reference_walk as ref
from kestrune import ValidationError, Validator, complement, intersection, recursive, union
from growth import cost_ratio
from membership_helpers import assert_case, hooked, violations
from walk_entry_points import (
    differences,
    json_answers,
    python_answers,
    reference_json_answers,
    reference_python_answers,
)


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
    assert cost_ratio(run_wide, run_narrow, repeat=5, under=1.5) < 1.5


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
    # The twin's items are a union whose first member is no literal, each item checked on its own
    # through the union's check rather than by the list's one loop over the sets: the nesting
    # limit and the walk's boundary levels must read both alike, at every depth.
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


# Literals beside other members. The union's sets answer for every literal at once, an exact int
# or str in one probe; the reference below asks each literal on its own, through a validator of
# that one literal, in the union's member order, and chooses the union's report as the rules say:
# the member that got deepest into the value, else the first severe one, else the summary of
# every alternative (64 at most), with members past the 64th asked only yes or no.

CALLS = []


class Logged:
    """A constant whose `==` is the user's: every comparison is observable."""

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        CALLS.append(("eq", self.n, repr(other)))
        return type(other) is Logged and other.n == self.n

    def __hash__(self):
        return self.n

    def __repr__(self):
        return f"Logged({self.n})"


class Plain:
    def __repr__(self):
        return "Plain()"


def positive(x):
    CALLS.append(("positive", repr(x)))
    if x == -7:
        raise ValueError("seven")
    return x > 0


# The member beside the literals, what a `union_error` names it, and whether it stands before
# them (scalars do; the literals come before every other kind).
BESIDE = {
    "int": (int, "int", True),
    "None": (None, "None", True),
    "list[int]": (list[int], "list", False),
    "record": ({"a": int}, "dict", False),
    "class": (Plain, "Plain", False),
    "predicate": (Annotated[int, at.Predicate(positive)], "int", False),
}

# Ints and texts the sets hold (one, two, three and four UTF-8 bytes), and constants they do not:
# a bool, an int beyond 64 bits, a text with a lone surrogate, a float, bytes, an enum member and
# objects whose `==` is the user's. The wide set puts the member after the literals past the
# 64th place.
FEW = (1, "a", True, "é", "日本", "😀", BIG, "\ud800", 1.5, b"a", Color.RED, Logged(1), Logged(2), -3)
WIDE = (*range(2, 40), *(f"t{i}" for i in range(40)), "é", 1, "", Logged(1), 2.5)

VALUES = [
    1, 2, 0, -3, -7, 5, 39, 40, True, False, IntSub(1), IntSub(5), 1.0, 1.5, 2.5, BIG, BIG + 1, 2**64,
    "a", "b", "", "é", "è", "日本", "日", "😀", "😀x", "t3", "t39", "t40", "\ud800", "\ud801", StrSub("a"),
    None, b"a", Color.RED, Logged(1), Logged(3), Plain(), [1, 2], [1, "x"], {"a": 1}, {"a": "x"}, {},
]


def by_itself(member):
    return Validator(Literal[member] if isinstance(member, (int, str, bytes, float)) else member)


class MemberByMember:
    """union(beside, Literal[constants]) decided member by member."""

    def __init__(self, beside, constants):
        member, self.text, leads = BESIDE[beside]
        self.other = Validator(member)
        literals = [(by_itself(c), f"the literal {c!r}") for c in constants]
        other = (self.other, self.text)
        self.members = [other, *literals] if leads else [*literals, other]
        self.other_place = 0 if leads else len(literals)

    def admits(self, value):
        return any(v.is_valid(value) for v, _ in self.members)

    def report(self, value, fail_fast):
        if self.other_place < 64:
            try:
                self.other.validate(value)
            except ValidationError as error:
                found = [(e["path"], e["code"], e["expected"], e["value"]) for e in error.errors]
                deeper = any(path for path, *_ in found)
                if deeper or any(code in ref.SEVERE for _, code, *_ in found):
                    return found[:1] if fail_fast else found
        texts = [text for _, text in self.members]
        more = ", ..." if len(texts) > 64 else ""
        expected = "one of: " + ", ".join(texts[:64]) + more
        return [((), "union_error", expected, ref.value_text(value))]

    def answers(self, value, json_entries=False):
        """The answers of every entry point, and the user calls made deciding membership."""
        CALLS.clear()
        member = self.admits(value)
        calls = list(CALLS)
        report = [] if member else self.report(value, False)
        first = [] if member else self.report(value, True)
        names = ("is_valid_json", "validate_json", "load", "validate_json(fail_fast=True)")
        if not json_entries:
            names = ("is_valid", "in", "validate", "ensure", "validate(fail_fast=True)")
        member_name, *report_names, first_name = names
        out = {name: report for name in report_names}
        out.update({member_name: member, first_name: first})
        if not json_entries:
            out["in"] = member
        CALLS.clear()
        return out, calls


def document(value):
    """The JSON document of a value that reads back as a value of the same types, nested no
    deeper than the parser reads, else None."""
    if type(value) not in (int, str, type(None), list, dict, bool, float):
        return None
    text = json.dumps(value)
    if "\\ud8" in text or text.startswith("[" * 200) or json.loads(text) != value:
        return None
    return text


@pytest.mark.parametrize("constants", [FEW, WIDE], ids=["few", "wide"])
@pytest.mark.parametrize("beside", list(BESIDE))
def test_literals_beside_another_member_answer_as_each_literal_alone(beside, constants):
    literals = (c if isinstance(c, Logged) else Literal[c] for c in constants)
    v = Validator(union(BESIDE[beside][0], *literals))
    reference = MemberByMember(beside, constants)
    for value in VALUES:
        expected, expected_calls = reference.answers(value)
        for name, found in python_answers(v, value).items():
            assert found == expected[name], (name, value)
        # Each entry point makes the user's calls the member-by-member walk makes, in its order.
        for call in (v.is_valid, v.validate, lambda x: v.validate(x, fail_fast=True)):
            CALLS.clear()
            with contextlib.suppress(ValidationError):
                call(value)
            assert CALLS == expected_calls, value
        text = document(value)
        if text is None:
            continue
        expected, _ = reference.answers(json.loads(text), json_entries=True)
        assert json_answers(v, text) == expected, text


# The same unions held by recursion, intersections and complements, and values that reach the
# nesting and recursion limits through them, against the reference walk. Its schemas are built
# here, each beside kestrune's: the literals stand in the order their constants entered the
# validator, which the reference's reader of a `repr` does not learn for every constant.

READABLE = (1, "a", True, "é", "日本", "😀", BIG, "\ud800", 1.5, b"a", -3)
READABLE_WIDE = (*range(2, 40), *(f"t{i}" for i in range(40)), "é", "\ud800", BIG, 1)


def holders(constants):
    lit = Literal[constants]

    def lits():
        return [ref.Literal(c) for c in constants]

    return {
        "recursive": (
            recursive(lambda r: union(lit, int, list[r])),
            ref.recursive(lambda r: ref.union(ref.INT, *lits(), ref.list_of(r))),
        ),
        "list of optional": (list[Optional[lit]], ref.list_of(ref.union(ref.NONE, *lits()))),
        "intersection": (
            intersection(union(lit, str, list[int]), union(None, lit, int)),
            ref.intersection(
                ref.union(ref.NONE, ref.INT, *lits()),
                ref.union(ref.STR, *lits(), ref.list_of(ref.INT)),
            ),
        ),
        "complement": (
            complement(union(lit, list[int])),
            ref.Complement(ref.union(*lits(), ref.list_of(ref.INT))),
        ),
        "complement of recursion": (
            complement(recursive(lambda r: union(lit, None, list[r]))),
            ref.Complement(ref.recursive(lambda r: ref.union(ref.NONE, *lits(), ref.list_of(r)))),
        ),
        "recursion of complements": (
            recursive(lambda r: union(lit, list[complement(union(None, r))])),
            ref.recursive(
                lambda r: ref.union(*lits(), ref.list_of(ref.Complement(ref.union(ref.NONE, r))))
            ),
        ),
    }


def nested(value, levels):
    for _ in range(levels):
        value = [value]
    return value


HELD_VALUES = [
    *(v for v in VALUES if not isinstance(v, (Logged, Plain, Color))),
    [1, "a", None, True, "zz"],
    [[1, "é"], ["😀", [BIG]]],
    # Around the recursion limit, and at the nesting limit.
    *(nested(leaf, levels) for leaf in ("a", "zz", None) for levels in (127, 129, 511)),
]


@pytest.mark.parametrize("constants", [READABLE, READABLE_WIDE], ids=["few", "wide"])
@pytest.mark.parametrize("holder", list(holders(READABLE)))
def test_literals_beside_other_members_in_holders_answer_as_the_reference_walk(holder, constants):
    schema, reference = holders(constants)[holder]
    v = Validator(schema)
    walk = ref.ReferenceWalk(reference)
    for value in HELD_VALUES:
        assert not differences(reference_python_answers(walk, value), python_answers(v, value)), value
        text = document(value)
        if text is not None:
            expected = reference_json_answers(walk, json.loads(text))
            assert not differences(expected, json_answers(v, text)), value


def test_many_unions_with_literals_in_one_validator_each_answer_by_their_own():
    # Each union's literals differ, so a union reading another's sets (or sets that moved when
    # more were made) admits or refuses the wrong texts.
    fields = {f"k{i}": Optional[Literal[f"a{i}", f"é{i}", i]] for i in range(60)}
    v = Validator(list[fields])
    good = {f"k{i}": (f"a{i}", f"é{i}", i, None)[i % 4] for i in range(60)}
    assert v.is_valid([good]) and v.is_valid_json(json.dumps([good]))
    for i in range(60):
        bad = dict(good, **{f"k{i}": f"a{(i + 1) % 60}"})
        named = f"one of: None, the literal 'a{i}', the literal 'é{i}', the literal {i}"
        expected = [((0, f"k{i}"), "union_error", named, repr(bad[f"k{i}"]))]
        assert not v.is_valid([bad])
        assert violations(v, [bad]) == expected
        assert not v.is_valid_json(json.dumps([bad]))
