"""Membership of scalars, lists and tuples: answers, violation texts, codes and paths, fatal exceptions."""

import threading
import tracemalloc
from typing import Annotated

import pytest

from kestrune import ValidationError, Validator, anything, nothing, recursive


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


def error_of(validator, value, **kwargs):
    with pytest.raises(ValidationError) as info:
        validator.validate(value, **kwargs)
    return info.value


# (schema, value, accepted); refused values carry the one violation text they produce.
SCALARS = [
    (int, 1, None),
    (int, True, None),
    (int, IntSub(3), None),
    (int, 2**100, None),
    (int, 1.0, "expected int, got 1.0 [int_type]"),
    (int, "1", "expected int, got '1' [int_type]"),
    (int, None, "expected int, got None [int_type]"),
    (float, 1.5, None),
    (float, FloatSub(2.5), None),
    (float, float("nan"), None),
    (float, 1, "expected float, got 1 [float_type]"),
    (float, True, "expected float, got True [float_type]"),
    (bool, True, None),
    (bool, 1, "expected bool, got 1 [bool_type]"),
    (str, "a", None),
    (str, StrSub("s"), None),
    (str, b"a", "expected str, got b'a' [string_type]"),
    (bytes, b"a", None),
    (bytes, bytearray(b"a"), "expected bytes, got bytearray(b'a') [bytes_type]"),
    (bytes, "a", "expected bytes, got 'a' [bytes_type]"),
    (None, None, None),
    (None, 0, "expected None, got 0 [none_type]"),
    (None, False, "expected None, got False [none_type]"),
]


@pytest.mark.parametrize("schema, value, text", SCALARS)
def test_scalar_kinds(schema, value, text):
    v = Validator(schema)
    assert v.is_valid(value) is (text is None)
    assert (value in v) is (text is None)
    if text is None:
        assert v.validate(value) is None
        assert v.ensure(value) is value
        return
    for kwargs in ({}, {"fail_fast": True}):
        err = error_of(v, value, **kwargs)
        assert str(err) == text
        assert err.path == ()
    assert error_of(v, value).code == text[text.rindex("[") + 1 : -1]


def test_memoryview_is_not_bytes():
    assert not Validator(bytes).is_valid(memoryview(b"a"))


def test_anything_and_nothing():
    assert anything.is_valid(object()) and object() in anything
    assert not nothing.is_valid(None)
    err = error_of(nothing, 3)
    assert (str(err), err.code, err.expected, err.value) == ("expected nothing, got 3 [no_match]", "no_match", "nothing", "3")


# (schema, value, message in collect mode, message with fail_fast); None: a member.
SEQUENCES = [
    (list[int], [], None, None),
    (list[int], [1, 2, True], None, None),
    (
        list[int],
        [1, "a", 2.5],
        "2 validation errors:\nat [1]: expected int, got 'a' [int_type]\nat [2]: expected int, got 2.5 [int_type]",
        "at [1]: expected int, got 'a' [int_type]",
    ),
    (list[int], (1, 2), "expected list, got (1, 2) [list_type]", "expected list, got (1, 2) [list_type]"),
    (list[int], {1: 2}, "expected list, got {1: 2} [list_type]", "expected list, got {1: 2} [list_type]"),
    (list[float], [1.0, 1], "at [1]: expected float, got 1 [float_type]", "at [1]: expected float, got 1 [float_type]"),
    (
        list[list[int]],
        [[1], [2, "x"], "y"],
        "2 validation errors:\nat [1][1]: expected int, got 'x' [int_type]\nat [2]: expected list, got 'y' [list_type]",
        "at [1][1]: expected int, got 'x' [int_type]",
    ),
    (tuple[int, str], (1, "a"), None, None),
    (tuple[int, str], (1,), "expected tuple of length 2, got (1,) [tuple_length]", None),
    (tuple[int, str], (1, "a", 2), "expected tuple of length 2, got (1, 'a', 2) [tuple_length]", None),
    (tuple[int, str], [1, "a"], "expected tuple, got [1, 'a'] [tuple_type]", None),
    (
        tuple[int, str],
        ("a", 1),
        "2 validation errors:\nat [0]: expected int, got 'a' [int_type]\nat [1]: expected str, got 1 [string_type]",
        "at [0]: expected int, got 'a' [int_type]",
    ),
    (tuple[int, ...], (), None, None),
    (tuple[int, ...], (1, 2, "z"), "at [2]: expected int, got 'z' [int_type]", None),
    (tuple[()], (), None, None),
    (tuple[()], (1,), "expected tuple of length 0, got (1,) [tuple_length]", None),
    (list[tuple[int, int]], [(1, 2), (3,)], "at [1]: expected tuple of length 2, got (3,) [tuple_length]", None),
]


@pytest.mark.parametrize("schema, value, collect, fail_fast", SEQUENCES)
def test_lists_and_tuples(schema, value, collect, fail_fast):
    v = Validator(schema)
    assert v.is_valid(value) is (collect is None)
    if collect is None:
        v.validate(value)
        return
    assert str(error_of(v, value)) == collect
    assert str(error_of(v, value, fail_fast=True)) == (fail_fast or collect)


def test_tuple_with_a_fixed_prefix_and_a_tail():
    v = Validator(tuple[int, *tuple[str, ...]])
    assert v.is_valid((1,)) and v.is_valid((1, "a", "b"))
    assert str(error_of(v, ())) == "expected tuple of length at least 1, got () [tuple_length]"
    assert str(error_of(v, (1, "a", 2))) == "at [2]: expected str, got 2 [string_type]"


def test_violation_attributes_of_a_list_item():
    err = error_of(Validator(list[list[int]]), [[0], [1, 2, "q"]])
    assert err.path == (1, 2)
    assert all(type(p) is int for p in err.path)
    assert (err.code, err.expected, err.value) == ("int_type", "int", "'q'")


class LyingList(list):
    """A list subclass whose protocols claim it is empty."""

    def __len__(self):
        return 0

    def __iter__(self):
        return iter(())

    def __getitem__(self, i):
        raise AssertionError("never read through __getitem__")


class LyingTuple(tuple):
    calls = 0

    def __len__(self):
        LyingTuple.calls += 1
        return 0


def test_list_subclass_is_read_from_its_storage():
    v = Validator(list[int])
    assert not v.is_valid(LyingList([1, "a"]))
    assert str(error_of(v, LyingList([1, "a"]))) == "at [1]: expected int, got 'a' [int_type]"
    assert v.is_valid(LyingList([1, 2]))


def test_tuple_subclass_overriding_len_is_checked_on_its_items():
    LyingTuple.calls = 0
    v = Validator(tuple[int, int])
    assert v.is_valid(LyingTuple((1, 2)))
    assert not v.is_valid(LyingTuple((1,)))
    assert not v.is_valid(LyingTuple((1, "x")))
    assert str(error_of(v, LyingTuple((1, "x")))) == "at [1]: expected int, got 'x' [int_type]"
    assert not Validator(tuple[()]).is_valid(LyingTuple((1,)))
    assert LyingTuple.calls == 0


def test_nesting_to_the_schema_depth_bound():
    depth = 120
    schema = int
    for _ in range(depth):
        schema = list[schema]
    v = Validator(schema)
    value = 7
    for _ in range(depth):
        value = [value]
    assert v.is_valid(value)
    bad = "x"
    for _ in range(depth):
        bad = [bad]
    err = error_of(v, bad)
    assert err.path == (0,) * depth and err.code == "int_type"


class Repr:
    """A value whose repr raises the given exception."""

    def __init__(self, exc):
        self.exc = exc
        self.reprs = 0

    def __repr__(self):
        self.reprs += 1
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError, RecursionError, GeneratorExit])
def test_fatal_exception_from_a_value_text_stops_the_walk(exc):
    first, second = Repr(exc()), Repr(exc())
    v = Validator(list[int])
    with pytest.raises(exc):
        v.validate([first, second])
    assert (first.reprs, second.reprs) == (1, 0)
    assert v.is_valid([first]) is False  # boolean mode never builds a value text
    assert first.reprs == 1


def test_ordinary_exception_from_a_value_text_reads_unrepresentable():
    v = Validator(list[int])
    err = error_of(v, [Repr(ValueError("no")), "b"])
    assert str(err) == (
        "2 validation errors:\nat [0]: expected int, got <unrepresentable> [int_type]\n"
        "at [1]: expected int, got 'b' [int_type]"
    )


@pytest.mark.parametrize("flag", [0, 1, None, "yes"])
def test_fail_fast_accepts_only_bool(flag):
    with pytest.raises(TypeError):
        Validator(int).validate(1, fail_fast=flag)


def test_fail_fast_accepts_a_numpy_bool():
    numpy = pytest.importorskip("numpy")
    err = error_of(Validator(list[int]), ["a", "b"], fail_fast=numpy.True_)
    assert str(err) == "at [0]: expected int, got 'a' [int_type]"


@pytest.mark.parametrize(
    "call",
    [
        lambda v: v.validate(),
        lambda v: v.validate(1, 2),
        lambda v: v.validate(obj=1),
        lambda v: v.is_valid(),
        lambda v: v.is_valid(1, fail_fast=True),
        lambda v: v.ensure(1, fail_fast=False),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call(Validator(int))


def test_is_valid_allocates_nothing_for_a_member():
    cases = [
        (Validator(list[int]), list(range(200))),
        (Validator(list[list[float]]), [[1.5, 2.5]] * 50),
        (Validator(tuple[int, str, list[bytes]]), (1, "a", [b"x"] * 10)),
        (Validator(int), 5),
    ]
    for v, value in cases:
        check = v.is_valid
        assert check(value)  # builds the tables first
        tracemalloc.start()
        try:
            before, _ = tracemalloc.get_traced_memory()
            tracemalloc.reset_peak()
            check(value)
            check(value)
            current, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert peak == before and current == before, (v, peak - before)


def test_nesting_limit_in_a_small_thread_stack():
    # Nesting deeper than the schema depth bound needs a recursive schema.
    v = recursive(lambda s: list[list[list[list[s | int]]]])
    value = 1
    for _ in range(600):
        value = [value]
    outcome = {}

    def run():
        try:
            outcome["bool"] = v.is_valid(value)
            v.validate(value)
        except ValidationError as err:
            outcome["error"] = err
        except BaseException as exc:  # noqa: BLE001 - reported below
            outcome["other"] = exc

    old = threading.stack_size(256 * 1024)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert "other" not in outcome, outcome.get("other")
    assert outcome["bool"] is False
    messages = [e["message"] for e in outcome["error"].errors]
    assert any("expected at most 512 levels of nesting" in m or "levels of recursion" in m for m in messages)


def test_keyboard_interrupt_in_a_predicate_propagates():
    seen = []

    def pred(x):
        seen.append(x)
        if x == 2:
            raise KeyboardInterrupt
        return True

    v = Validator(list[Annotated[int, pred]])
    for call in (v.is_valid, v.validate, v.__contains__):
        seen.clear()
        with pytest.raises(KeyboardInterrupt):
            call([1, 2, 3])
        assert seen == [1, 2]


def test_a_list_changed_by_an_item_check_is_reported():
    target = [1, 2, 3]

    def grow(x):
        if x == 2:
            target.append(4)
        return True

    v = Validator(list[Annotated[int, grow]])
    err = error_of(v, target)
    assert err.code == "mutated_during_validation"
    assert err.path == ()
    assert err.expected == "a value that does not change while it is checked"
