"""Membership of constrained schemas: each constraint on each base, violation texts and order, exceptions, patterns."""

import re
import typing
from typing import Annotated, Any, Literal, Union

import annotated_types as at
import pytest

from kestrune import ValidationError, Validator


class Pat:
    def __init__(self, pattern, flags=0):
        self.pattern = pattern
        self.flags = flags


def error_of(validator, value, **kwargs):
    with pytest.raises(ValidationError) as info:
        validator.validate(value, **kwargs)
    return info.value


def reports(validator, value, **kwargs):
    return [(e["code"], e["expected"], e["value"]) for e in error_of(validator, value, **kwargs).errors]


class ListLen0(list):
    def __len__(self):
        return 0


class StrLen9(str):
    def __len__(self):
        return 9


class DictLenRaises(dict):
    def __len__(self):
        raise RuntimeError("no length")


class Sized:
    def __len__(self):
        return 4


def even(x):
    return x % 2 == 0


# (schema, value, None when accepted or the one (code, expected) pair it violates)
CASES = [
    # Bounds on numbers, bools and their literals and unions.
    (Annotated[int, at.Ge(0)], 0, None),
    (Annotated[int, at.Ge(0)], -1, ("greater_than_equal", ">= 0")),
    (Annotated[int, at.Gt(0)], 0, ("greater_than", "> 0")),
    (Annotated[int, at.Le(10)], 10, None),
    (Annotated[int, at.Le(10)], 11, ("less_than_equal", "<= 10")),
    (Annotated[int, at.Lt(10)], 10, ("less_than", "< 10")),
    (Annotated[int, at.Gt(2**70)], 2**70 + 1, None),
    (Annotated[int, at.Gt(0.5)], 1, None),
    (Annotated[float, at.Gt(0.5)], 0.5, ("greater_than", "> 0.5")),
    (Annotated[float, at.Le(2)], 2.0, None),
    (Annotated[float, at.Lt(float("inf"))], float("inf"), ("less_than", "< inf")),
    (Annotated[float, at.Ge(0)], float("nan"), ("greater_than_equal", ">= 0")),
    (Annotated[bool, at.Gt(0)], True, None),
    (Annotated[bool, at.Gt(0)], False, ("greater_than", "> 0")),
    (Annotated[Literal[1, 5, 9], at.Lt(6)], 5, None),
    (Annotated[Literal[1, 5, 9], at.Lt(6)], 9, ("less_than", "< 6")),
    (Annotated[Union[int, float], at.Ge(1)], 0.5, ("greater_than_equal", ">= 1")),
    # Bounds on ordered builtins.
    (Annotated[str, at.Gt("b")], "c", None),
    (Annotated[str, at.Gt("b")], "a", ("greater_than", "> 'b'")),
    (Annotated[bytes, at.Le(b"m")], b"z", ("less_than_equal", "<= b'm'")),
    (Annotated[list[int], at.Ge([1, 2])], [1, 3], None),
    (Annotated[list[int], at.Ge([1, 2])], [1], ("greater_than_equal", ">= [1, 2]")),
    (Annotated[tuple[int, ...], at.Lt((2,))], (1, 9), None),
    (Annotated[set[int], at.Le({1, 2})], {1}, None),
    (Annotated[set[int], at.Le({1, 2})], {3}, ("less_than_equal", "<= {1, 2}")),
    # Lengths.
    (Annotated[str, at.MinLen(2)], "é", ("too_short", "length >= 2")),
    (Annotated[str, at.MaxLen(1)], "é", None),
    (Annotated[bytes, at.MaxLen(1)], b"ab", ("too_long", "length <= 1")),
    (Annotated[list[int], at.Len(1, 2)], [], ("too_short", "length >= 1")),
    (Annotated[list[int], at.Len(1, 2)], [1, 2, 3], ("too_long", "length <= 2")),
    (Annotated[tuple[int, ...], at.MinLen(1)], (), ("too_short", "length >= 1")),
    (Annotated[set[int], at.MaxLen(0)], {1}, ("too_long", "length <= 0")),
    (Annotated[frozenset[int], at.MaxLen(1)], frozenset({1}), None),
    (Annotated[dict[str, int], at.MinLen(1)], {}, ("too_short", "length >= 1")),
    (Annotated[Literal["ab", "abc"], at.MaxLen(2)], "abc", ("too_long", "length <= 2")),
    (Annotated[Union[str, list[int]], at.MinLen(2)], [1], ("too_short", "length >= 2")),
    # A subclass is measured by its builtin length, whatever its own __len__ says.
    (Annotated[list[int], at.MinLen(5)], ListLen0([1, 2, 3, 4, 5]), None),
    (Annotated[str, at.MaxLen(2)], StrLen9("ab"), None),
    (Annotated[dict[str, int], at.MinLen(1)], DictLenRaises(a=1), None),
    # Without a builtin base, len() answers; no length at all fails the length.
    (Annotated[Any, at.MinLen(4)], Sized(), None),
    (Annotated[Any, at.MinLen(5)], Sized(), ("too_short", "length >= 5")),
    (Annotated[Any, at.MinLen(0)], 3, ("too_short", "length >= 0")),
    # Divisors.
    (Annotated[int, at.MultipleOf(3)], 9, None),
    (Annotated[int, at.MultipleOf(3)], -3, None),
    (Annotated[int, at.MultipleOf(3)], 10, ("multiple_of", "a multiple of 3")),
    (Annotated[float, at.MultipleOf(0.5)], 2.5, None),
    (Annotated[float, at.MultipleOf(0.5)], 0.2, ("multiple_of", "a multiple of 0.5")),
    (Annotated[int, at.MultipleOf(2**65)], 2**66, None),
    (Annotated[bool, at.MultipleOf(2)], False, None),
    (Annotated[bool, at.MultipleOf(2)], True, ("multiple_of", "a multiple of 2")),
    (Annotated[Literal[4, 6], at.MultipleOf(4)], 6, ("multiple_of", "a multiple of 4")),
    # Predicates.
    (Annotated[int, even], 4, None),
    (Annotated[int, even], 3, ("predicate_failed", "a passing predicate")),
    (at.LowerCase[str], "Ab", ("predicate_failed", "a passing predicate")),
    (Annotated[int, at.Not(even)], 3, None),
    (Annotated[Any, lambda x: x], [], ("predicate_failed", "a passing predicate")),
    # Patterns: whole-text matches on str only.
    (Annotated[str, Pat("a+")], "aaa", None),
    (Annotated[str, Pat("a+")], "aab", ("string_pattern_mismatch", 'a string matching "a+"')),
    (Annotated[str, Pat("a+")], "baa", ("string_pattern_mismatch", 'a string matching "a+"')),
    (Annotated[str, re.compile("a+", re.I)], "AaA", None),
    (Annotated[Literal["x1", "yy"], Pat("[a-z]\\d")], "yy", ("string_pattern_mismatch", 'a string matching "[a-z]\\\\d"')),
    (Annotated[Union[str, bytes], Pat("a+")], b"aaa", ("string_pattern_mismatch", 'a string matching "a+"')),
    (Annotated[Any, Pat("1")], 1, ("string_pattern_mismatch", 'a string matching "1"')),
    (Annotated[str, Pat("a+")], "\ud800", ("string_pattern_mismatch", 'a string matching "a+"')),
    (Annotated[str, Pat(".")], "\ud800", ("string_pattern_mismatch", 'a string matching "."')),
    (Annotated[str, Pat('"\t')], "x", ("string_pattern_mismatch", 'a string matching "\\"\\t"')),
]


@pytest.mark.parametrize("schema, value, violated", CASES)
def test_each_constraint_on_its_bases(schema, value, violated):
    v = Validator(schema)
    assert v.is_valid(value) is (violated is None)
    if violated is None:
        assert v.validate(value) is None
    else:
        err = error_of(v, value)
        assert [(e["code"], e["expected"]) for e in err.errors] == [violated]
        assert err.errors[0]["message"] == f"expected {violated[1]}, got {err.value} [{violated[0]}]"


EDGES = [-(2**64), -(2**63) - 1, -(2**63), -1, 0, 1, 2**63 - 1, 2**63, 2**64]
BOUNDS = [(at.Ge, int.__ge__), (at.Gt, int.__gt__), (at.Le, int.__le__), (at.Lt, int.__lt__)]


# Integers on both sides of the 64-bit edges, where a native comparison has to give way to the
# interpreter's.
@pytest.mark.parametrize("bound", EDGES)
@pytest.mark.parametrize("constraint, holds", BOUNDS)
def test_int_bounds_agree_with_python_at_the_64_bit_edges(constraint, holds, bound):
    v = Validator(Annotated[int, constraint(bound)])
    assert [v.is_valid(x) for x in EDGES] == [holds(x, bound) for x in EDGES]
    assert [x in v for x in EDGES] == [holds(x, bound) for x in EDGES]


# Floats and ints where doubles hold them exactly and where they do not (past 2**53, an int and
# the nearest double differ), NaN, infinities and both zeros: a native comparison must answer as
# the interpreter's.
MIXED = [float("nan"), float("-inf"), -(2**53) - 1, -(2**53), -1.5, -0.0, 0, 0.0, 1, 2.0**53, 2**53, 2**53 + 1, 1e300, float("inf")]
OPS = [(at.Ge, lambda x, b: x >= b), (at.Gt, lambda x, b: x > b), (at.Le, lambda x, b: x <= b), (at.Lt, lambda x, b: x < b)]


def annotated_afresh(base, constraint):
    """`Annotated[base, constraint]` as made anew: typing keeps the forms it made, found again by
    equality, so equal bounds of other types (0 and -0.0, 2**53 and 2.0**53) would be handed one
    another's form, here and in every later test."""
    for clear in typing._cleanups:
        clear()
    form = Annotated[base, constraint]
    for clear in typing._cleanups:
        clear()
    return form


@pytest.mark.parametrize("bound", MIXED[1:], ids=repr)  # a NaN bound is refused when compiled
@pytest.mark.parametrize("constraint, holds", OPS, ids=["ge", "gt", "le", "lt"])
def test_float_and_int_bounds_agree_with_python(constraint, holds, bound):
    for base, values in ((float, [x for x in MIXED if isinstance(x, float)]), (int, [x for x in MIXED if isinstance(x, int)])):
        v = Validator(annotated_afresh(base, constraint(bound)))
        assert repr(v) == f"Annotated[{base.__name__}, {constraint.__name__}({bound!r})]"
        assert [v.is_valid(x) for x in values] == [holds(x, bound) for x in values], base


def test_violation_text_shows_the_value():
    err = error_of(Validator(Annotated[int, at.Ge(0), at.Le(10)]), 11)
    assert str(err) == "expected <= 10, got 11 [less_than_equal]"
    assert err.value == "11"


@pytest.mark.parametrize(
    "schema, value, collected",
    [
        (
            Annotated[str, at.MinLen(3), Pat("a+")],
            "ab",
            [("too_short", "length >= 3"), ("string_pattern_mismatch", 'a string matching "a+"')],
        ),
        # Stored order, not written order: bounds, lengths, divisor, predicate, pattern.
        (
            Annotated[int, even, at.MultipleOf(5), at.Lt(0), at.Gt(10)],
            3,
            [
                ("greater_than", "> 10"),
                ("less_than", "< 0"),
                ("multiple_of", "a multiple of 5"),
                ("predicate_failed", "a passing predicate"),
            ],
        ),
        (
            Annotated[list[int], at.MaxLen(1), at.Ge([5])],
            [1, 2],
            [("greater_than_equal", ">= [5]"), ("too_long", "length <= 1")],
        ),
    ],
)
def test_collect_reports_every_failure_in_order_fail_fast_the_first(schema, value, collected):
    v = Validator(schema)
    assert [(c, e) for c, e, _ in reports(v, value)] == collected
    assert [(c, e) for c, e, _ in reports(v, value, fail_fast=True)] == collected[:1]


def test_the_base_failure_hides_the_constraints():
    assert reports(Validator(Annotated[int, at.Gt(0), even]), "x") == [("int_type", "int", "'x'")]


def test_constraints_report_at_the_path_of_their_value():
    err = error_of(Validator(dict[str, list[Annotated[int, at.Gt(0)]]]), {"k": [1, -2]})
    assert err.path == ("k", 1)
    assert str(err) == 'at k[1]: expected > 0, got -2 [greater_than]'


class Raiser:
    def __init__(self, exc):
        self.exc = exc

    def __call__(self, value):
        raise self.exc


class Outer:
    class Failure(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Falsy:
    def __bool__(self):
        raise ValueError("no truth")


@pytest.mark.parametrize(
    "exc, raised",
    [
        (ValueError("bad"), "ValueError: bad"),
        (Outer.Failure("x"), "Outer.Failure: x"),
        (KeyError("k"), "KeyError: 'k'"),
        (BadStr(), "BadStr: <exception str() failed>"),
        (ValueError("y" * 100), "ValueError: " + "y" * 68 + "..."),
    ],
)
def test_a_predicate_that_raises_fails_only_its_own_check(exc, raised):
    v = Validator(Annotated[int, Raiser(exc), at.Lt(0), at.Gt(5), even])
    assert reports(v, 3) == [
        ("greater_than", "> 5", "3"),
        ("less_than", "< 0", "3"),
        ("predicate_error", f"a predicate that does not raise (raised {raised})", "3"),
        ("predicate_failed", "a passing predicate", "3"),
    ]
    assert v.is_valid(3) is False


def test_a_predicate_result_whose_truth_raises_is_a_predicate_error():
    assert reports(Validator(Annotated[int, lambda x: Falsy()]), 1) == [
        ("predicate_error", "a predicate that does not raise (raised ValueError: no truth)", "1")
    ]


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), MemoryError(), RecursionError()])
def test_a_fatal_exception_in_a_predicate_stops_the_walk_and_is_reraised(exc):
    seen = []

    def pred(x):
        seen.append(x)
        if x == 2:
            raise exc
        return True

    v = Validator(list[Annotated[int, pred]])
    for call in (v.validate, v.is_valid, lambda x: v.validate(x, fail_fast=True)):
        seen.clear()
        with pytest.raises(type(exc)):
            call([1, 2, 3])
        assert seen == [1, 2]


class Cmp:
    """An int-like value whose comparisons raise what it is given."""

    def __init__(self, exc):
        self.exc = exc

    def __ge__(self, other):
        raise self.exc

    def __mod__(self, other):
        raise self.exc


def test_a_comparison_that_raises_fails_its_constraint():
    v = Validator(Annotated[Any, at.Ge(0), at.MultipleOf(2), at.MinLen(1)])
    value = Cmp(TypeError("no order"))
    assert [c for c, _, _ in reports(v, value)] == ["greater_than_equal", "too_short", "multiple_of"]


def test_a_fatal_exception_in_a_comparison_is_reraised():
    v = Validator(Annotated[Any, at.Ge(0)])
    with pytest.raises(KeyboardInterrupt):
        v.validate(Cmp(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        v.is_valid(Cmp(KeyboardInterrupt()))


def test_after_a_fatal_exception_the_first_one_is_kept():
    calls = []

    def first(x):
        calls.append("first")
        raise KeyboardInterrupt

    def second(x):
        calls.append("second")
        raise SystemExit

    v = Validator(Annotated[int, first, second])
    with pytest.raises(KeyboardInterrupt):
        v.validate(1)
    assert sorted(calls) == ["first", "second"]


@pytest.mark.parametrize(
    "schema, document, expected",
    [
        (Annotated[int, at.MultipleOf(7)], "7", True),
        (Annotated[int, at.MultipleOf(7)], "8", False),
        (Annotated[int, at.Gt(2**64)], str(2**65), True),
        (Annotated[float, at.Le(1.5)], "1.25", True),
        (Annotated[str, at.MinLen(2), Pat("é+")], '"\\u00e9\\u00e9"', True),
        (Annotated[str, Pat("a+")], '"ab"', False),
        (Annotated[list[int], at.MaxLen(2)], "[1, 2, 3]", False),
        (Annotated[dict[str, int], at.MinLen(2)], '{"a": 1, "a": 2}', False),
        (Annotated[dict[str, int], lambda d: d == {"a": 2, "b": 1}], '{"a": 1, "b": 1, "a": 2}', True),
        (Annotated[Any, lambda v: v == [None, True, {"k": [1.5]}]], '[null, true, {"k": [1.5]}]', True),
        (Annotated[int, at.Gt(0)], '"1"', False),
    ],
)
def test_json_values_are_seen_as_the_python_objects_they_parse_to(schema, document, expected):
    v = Validator(schema)
    assert v.is_valid_json(document) is expected
    import json

    assert v.is_valid(json.loads(document)) is expected


# Patterns whose reading differs between engines in subtle ways; every one must be accepted and
# agree with re.fullmatch on every text below.
TRICKY_PATTERNS = [
    "a+", "a|ab", "ab|a", "(a|ab)(c|bcd)", "a*?", "(?:a|b)*c", r"\d+", r"\w+", r"\s*", "[^a]", ".", "(?s).",
    "^a$", "a$", "(?m)^a$\n^b$", r"a\Z", r"\Aa", r"\bfoo\b", r"foo\b.*", r"\B", r"a\B", "(?i)straße", "(?i)k",
    "(?i)[a-z]+", "(?i)ß", "(?i)ſ", "(?i)é", "(?i)[^é]", "(?i)ǅ", "(?i)σ", "é+", "[à-ÿ]+", r"\u00e9",
    r"\N{LATIN SMALL LETTER E WITH ACUTE}", "x{2,3}", "x{,2}", "x{2,}", "a{0}", "(a?){3}", "(?:a{2})*",
    "(?x) a b # c", r"\D", r"\W", r"\S", r"[\d\s]+", r"[^\W\d]+", "(?:)", "", "a|", "|a", r"\.", "[.]", r"\$",
    "😀+", "(?s)a.b", "a.b", r"(?:\r\n|\n)+", r"\x41", r"\101", r"[\x00-\x7f]+", r"\t", "(a)|b", "(?P<n>a)b",
    "[a-c]*d?", "(?m)a$", "(?m)$", "[]a]", "[^]a]", "[a-]", r"[\]]", r"\\", "(?:ab)+?", r"\d{3}-\d{4}",
    r"[-+]?[0-9]*\.?[0-9]+", "(?i:a)b", "(?-i:a)b", "(?i)(?-i:a)b", "[\u0100-\uffff]", "x{2}",
]
TEXTS = [
    "", "a", "aa", "aaa", "aab", "ab", "abc", "abcd", "bcd", "b", "c", "\n", "a\n", "a\nb", "ab\n", "a\r\nb",
    "foo", "foo bar", "straße", "STRASSE", "STRAßE", "K", "\u212a", "k", "é", "É", "ÉÉ", "ée", "x", "xx", "xxx",
    "xxxx", "1", "٣", "_", " ", "\u00a0", "😀😀", "A", "Ab", "AB", "aB", "\r\n", "\t", ".", "$", "ǅ", "ǆ", "Ǆ",
    "ß", "ẞ", "s", "ſ", "S", "σ", "ς", "Σ", "]", "-", "\\", "123-4567", "-1.5", "+.5", "\u0100", "\uffff",
    "\U0001F600", "a.b", "a\u2028b",
]


@pytest.mark.parametrize("pattern", TRICKY_PATTERNS)
def test_patterns_agree_with_re_fullmatch(pattern):
    v = Validator(Annotated[str, Pat(pattern)])
    differing = [t for t in TEXTS if v.is_valid(t) is not bool(re.fullmatch(pattern, t))]
    assert differing == []
    assert v.is_valid("a\ud800") is False
    assert Validator(Annotated[Union[str, bytes], Pat(pattern)]).is_valid(b"") is False


def test_patterns_agree_for_str_subclasses():
    class Text(str):
        pass

    v = Validator(Annotated[str, Pat("[a-z]+")])
    assert v.is_valid(Text("abc")) is True
    assert v.is_valid(Text("ab1")) is False


def test_copies_and_threads_share_one_compiled_pattern_answer():
    import copy
    import threading

    v = Validator(Annotated[str, Pat("(?:ab)+")])
    w = copy.copy(v)
    results = []

    def work():
        results.append(all(x.is_valid("ab" * n) and not x.is_valid("ab" * n + "a") for n in range(1, 50) for x in (v, w)))

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 6


@pytest.mark.parametrize(
    "schema, value",
    [
        (Annotated[int, at.Ge(0), at.Lt(10), at.MultipleOf(3)], 9),
        (Annotated[int, at.Ge(0), at.Lt(10)], 11),
        (Annotated[str, at.Len(1, 8), Pat("[a-z]+")], "abcdef"),
        (Annotated[str, Pat("[a-z]+")], "abc1"),
        (Annotated[list[int], at.MinLen(2)], [1, 2, 3]),
    ],
)
def test_boolean_checks_allocate_nothing(schema, value):
    import tracemalloc

    check = Validator(schema).is_valid
    expected = check(value)  # builds the tables first
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        assert check(value) is expected
        assert check(value) is expected
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak == before and current == before, peak - before
