"""Membership of dicts and records: declared, optional and extra keys, clauses, key paths, mutation."""

import collections
import json
import random
import tracemalloc
import types
from typing import Annotated, Any, Literal

import pytest

from kestrune import ValidationError, Validator, complement, intersection, recursive
from growth import cost_ratio
from membership_helpers import assert_case, hooked, violations


class StrSub(str):
    pass


class OtherHash(str):
    """Same text as a plain str but another hash: never taken for a declared key."""

    def __hash__(self):
        return 7

    __eq__ = str.__eq__


class Tagged(int):
    """An int whose `repr`, and so its `str`, is a text of its own."""

    def __repr__(self):
        return f"Tagged<{int.__repr__(self)}>"


class Seven(int):
    """An int whose `str` names another number."""

    def __str__(self):
        return "7"


BIG = 2**70

# (schema, value, violations in collect mode as (path, code, expected, value text))
CASES = [
    ({"a": int}, {"a": 1}, []),
    ({"a": int}, {"a": "x"}, [(("a",), "int_type", "int", "'x'")]),
    (
        {"a": int},
        {"b": 1},
        [
            (("a",), "missing_key", 'required key "a"', "missing"),
            (("b",), "extra_forbidden", "no unexpected key", "'b'"),
        ],
    ),
    ({"a": int}, {"a": 1, "b": 2}, [(("b",), "extra_forbidden", "no unexpected key", "'b'")]),
    ({"a": int}, [("a", 1)], [((), "dict_type", "dict", "[('a', 1)]")]),
    ({"a": int}, types.MappingProxyType({"a": 1}), [((), "dict_type", "dict", "mappingproxy({'a': 1})")]),
    ({"a": int}, collections.OrderedDict(a=1), []),
    ({"a": int}, {StrSub("a"): 1}, []),
    (
        {"a": int},
        {OtherHash("a"): 1},
        [
            (("a",), "missing_key", 'required key "a"', "missing"),
            (("a",), "extra_forbidden", "no unexpected key", "'a'"),
        ],
    ),
    ({"a?": int}, {}, []),
    ({"a?": int, "b?": str}, {"b": "x"}, []),
    ({"a?": int}, {"a": None}, [(("a",), "int_type", "int", "None")]),
    ({}, {}, []),
    ({}, {"a": 1}, [(("a",), "extra_forbidden", "no unexpected key", "'a'")]),
    # Field order is key order, whatever the order of the dict.
    (
        {"b": int, "a": str, "c?": bytes},
        {"c": "x", "b": "y", "a": 1},
        [
            (("a",), "string_type", "str", "1"),
            (("b",), "int_type", "int", "'y'"),
            (("c",), "bytes_type", "bytes", "'x'"),
        ],
    ),
    # Quoted keys in the expected text; the path holds the raw key.
    ({'a"b': int}, {}, [(('a"b',), "missing_key", 'required key "a\\"b"', "missing")]),
    ({"t\tn\n": int}, {}, [(("t\tn\n",), "missing_key", 'required key "t\\tn\\n"', "missing")]),
    ({"e\u0301": int}, {}, [(("e\u0301",), "missing_key", 'required key "e\\u{301}"', "missing")]),
    ({"": int}, {}, [(("",), "missing_key", 'required key ""', "missing")]),
    # Nested records extend the path.
    (
        {"a": {"b": [int]}},
        {"a": {"b": [1, "x"]}},
        [(("a", "b", 1), "int_type", "int", "'x'")],
    ),
    # Clauses: str keys to int besides the declared key.
    ({"a": int, str: int}, {"a": 1, "b": 2, "c": 3}, []),
    (
        {"a": int, str: int},
        {"a": "x", 3: "y", "c": "z"},
        [
            (("a",), "int_type", "int", "'x'"),
            ((3,), "string_type", "str", "3"),
            ((3,), "int_type", "int", "'y'"),
            (("c",), "int_type", "int", "'z'"),
        ],
    ),
    ({"a": int, str: Any}, {"a": 1, "b": object}, []),
    ({"a": int, str: Any}, {"a": 1, 2: 2}, [((2,), "string_type", "str", "2")]),
    ({"a": int, Any: Any}, {"a": 1, 2: 2, None: 3}, []),
    ({"a": int, Any: Any}, {"b": 1}, [(("a",), "missing_key", 'required key "a"', "missing")]),
    # Key paths of undeclared keys: integers (beyond 64 bits as well), reprs, lone surrogates.
    (dict[str, int], {1: "x"}, [((1,), "string_type", "str", "1"), ((1,), "int_type", "int", "'x'")]),
    (dict[str, int], {-5: 1}, [((-5,), "string_type", "str", "-5")]),
    (dict[str, int], {BIG: 1}, [((BIG,), "string_type", "str", str(BIG))]),
    (dict[str, int], {-BIG: 1}, [((-BIG,), "string_type", "str", str(-BIG))]),
    # An int subclass's key is its number, whatever its class writes.
    (dict[str, int], {Tagged(2**63): 1}, [((2**63,), "string_type", "str", "Tagged<9223372036854775808>")]),
    (dict[str, int], {Tagged(-BIG): 1}, [((-BIG,), "string_type", "str", f"Tagged<{-BIG}>")]),
    (dict[str, int], {Seven(BIG): 1}, [((BIG,), "string_type", "str", str(BIG))]),
    (dict[str, int], {Seven(5): 1}, [((5,), "string_type", "str", "5")]),
    (dict[str, int], {(1, 2): 1}, [(("(1, 2)",), "string_type", "str", "(1, 2)")]),
    (dict[int, int], {"\ud800": 1}, [(("\ud800",), "int_type", "int", "'\\ud800'")]),
    (dict[str, int], {"a\udc00b": "x"}, [(("a\udc00b",), "int_type", "int", "'x'")]),
    (dict[int, str], {True: "x", 2: 3}, [((2,), "string_type", "str", "3")]),
    (dict[str, int], {}, []),
    ({"a": int, int: str}, {"a": 1, 5: "x"}, []),
    ({"a": int, int: str}, {"a": 1, 5: 6}, [((5,), "string_type", "str", "6")]),
]


@pytest.mark.parametrize("schema, value, expected", CASES)
def test_record_membership(schema, value, expected):
    assert_case(Validator(schema), value, expected)


@pytest.mark.parametrize(
    "schema, value, member",
    [
        ({str: int, int: str}, {"a": 1, 2: "b"}, True),
        ({str: int, int: str}, {"a": "b"}, False),
        ({str: int, int: str}, {2: 2}, False),
        ({str: int, bytes: bytes}, {b"k": b"v", "k": 1}, True),
        ({"a": int, str: int, int: int}, {"a": 1, 2: 3, "b": 4}, True),
        ({"a": int, str: int, int: int}, {"a": 1, 2.5: 3}, False),
    ],
)
def test_records_with_several_clauses(schema, value, member):
    v = Validator(schema)
    assert v.is_valid(value) is member
    assert (value in v) is member
    if not member:
        with pytest.raises(ValidationError):
            v.validate(value)


@pytest.mark.parametrize("fail_fast", [False, True])
def test_messages_of_integer_key_paths(fail_fast):
    with pytest.raises(ValidationError) as info:
        Validator(dict[str, int]).validate({Tagged(2**63): 3, BIG: 1, -3: 2}, fail_fast=fail_fast)
    lines = [
        "at [9223372036854775808]: expected str, got Tagged<9223372036854775808> [string_type]",
        f"at [{BIG}]: expected str, got {BIG} [string_type]",
        "at [-3]: expected str, got -3 [string_type]",
    ]
    assert str(info.value) == (lines[0] if fail_fast else "3 validation errors:\n" + "\n".join(lines))


# ---------------------------------------------------------------------------------------------
# Python code run during a check: keys whose __eq__ raises, predicates that change the dict


class Colliding:
    """A key with the hash of the text "a" whose comparison raises `exc`."""

    def __init__(self, exc):
        self.exc = exc
        self.armed = False

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        if self.armed:
            raise self.exc
        return False

    def __repr__(self):
        return "Colliding()"


def colliding_dict(exc):
    key = Colliding(exc)
    d = {key: 1}  # inserted first, so the lookup of "a" meets it first
    d["a"] = 1
    key.armed = True
    return d


def test_lookup_that_raises_falls_back_to_iteration():
    open_record = Validator({"a": int, Any: Any})
    assert open_record.is_valid(colliding_dict(ValueError("no")))
    assert open_record.validate(colliding_dict(ValueError("no"))) is None
    closed = Validator({"a": int})
    value = colliding_dict(ValueError("no"))
    assert not closed.is_valid(value)
    # The reporting pass looks "a" up again; the failed lookup counts as absent.
    assert violations(closed, value) == [
        (("a",), "missing_key", 'required key "a"', "missing"),
        (("Colliding()",), "extra_forbidden", "no unexpected key", "Colliding()"),
    ]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, RecursionError])
@pytest.mark.parametrize("schema", [{"a": int}, {"a": int, Any: Any}, {"a": int, str: Any}])
def test_fatal_exception_of_a_key_comparison_is_raised(schema, exc):
    v = Validator(schema)
    for call in (v.is_valid, v.validate, lambda x: x in v, lambda x: v.validate(x, fail_fast=True)):
        with pytest.raises(exc):
            call(colliding_dict(exc("stop")))


def test_field_that_passed_is_not_checked_again_when_reporting():
    cls = hooked(lambda value: True)
    v = Validator({"a": cls, "b": int})
    assert violations(v, {"a": 1, "b": "x"}) == [(("b",), "int_type", "int", "'x'")]
    assert cls.calls == 1


def test_predicate_deleting_an_optional_key_reports_mutation():
    d = {}

    def drop_b(value):
        d.pop("b", None)
        return True

    v = Validator({"a?": hooked(drop_b), "b?": str})
    for kwargs in ({}, {"fail_fast": True}):
        d.update(a=1, b="s")
        assert violations(v, d, **kwargs) == [
            ((), "mutated_during_validation", "a value that does not change while it is checked", "{'a': 1}")
        ]
    # A dict that changed and is wrong afterwards reports what is wrong with it.
    v = Validator({"a?": hooked(drop_b), "b?": str, "c": int})
    d.clear()
    d.update(a=1, b=2, c="x")
    assert violations(v, d) == [(("c",), "int_type", "int", "'x'")]


def test_keys_replaced_at_equal_length_report_mutation():
    d = {}

    def replace_a(value):
        if "a" in d:
            del d["a"]
            d["x"] = 2
        return True

    v = Validator({"a?": int, str: hooked(replace_a)})
    d.update(a=1, b=object())
    assert not v.is_valid(d)
    d.clear()
    d.update(a=1, b=0)
    errs = violations(v, d)
    assert [(p, c) for p, c, _, _ in errs] == [((), "mutated_during_validation")]


def compacted_dict():
    """{"a": 1, "b": "not an int"}, whose first check re-inserts "a" until the dict compacts its
    entries: "b" then sits at the position the iteration has already passed."""
    d = {"a": 1, "b": "not an int"}
    armed = [True]

    def compact(value):
        if armed[0]:
            armed[0] = False
            for _ in range(50):
                d["a"] = d.pop("a")
        return isinstance(value, int)

    return d, compact


@pytest.mark.parametrize("mode", ["is_valid", "validate", "fail_fast"])
def test_dict_whose_table_is_compacted_under_its_check_is_not_a_member(mode):
    d, compact = compacted_dict()
    v = Validator(dict[str, Annotated[Any, compact]])
    if mode == "is_valid":
        assert v.is_valid(d) is False
    else:
        # The report reads the dict as it is once the check changed it: the item of "b" fails.
        errs = violations(v, d, fail_fast=mode == "fail_fast")
        assert [(p, c) for p, c, _, _ in errs] == [(("b",), "predicate_failed")]


@pytest.mark.parametrize("size", [1, 3, 50])
def test_predicate_clearing_the_dict_does_not_crash(size):
    d = {}

    def clear(value):
        d.clear()
        return True

    v = Validator({str: hooked(clear)})
    d.update({f"k{i}": object() for i in range(size)})
    assert not v.is_valid(d)
    d.update({f"k{i}": object() for i in range(size)})
    errs = violations(v, d)
    assert [c for _, c, _, _ in errs] == ["mutated_during_validation"]
    fields = Validator({f"k{i}": hooked(clear) for i in range(size)})
    d.update({f"k{i}": object() for i in range(size)})
    assert not fields.is_valid(d)
    d.update({f"k{i}": object() for i in range(size)})
    # The first field's check empties the dict; the report then finds every key missing.
    assert [c for _, c, _, _ in violations(fields, d)] == ["missing_key"] * size


def test_entry_deleted_while_its_value_is_checked():
    # The list is referenced only by the dict: the walk's own reference keeps it alive while
    # its elements are checked.
    d = {}

    def drop(value):
        d.pop("a", None)
        return True

    declared = Validator({"a": [hooked(drop)]})
    d["a"] = [object() for _ in range(3)]
    assert not declared.is_valid(d)
    d["a"] = [object() for _ in range(3)]
    assert violations(declared, d) == [(("a",), "missing_key", 'required key "a"', "missing")]
    undeclared = Validator({str: [hooked(drop)]})
    d["a"] = [object() for _ in range(3)]
    assert not undeclared.is_valid(d)
    d["a"] = [object() for _ in range(3)]
    assert [c for _, c, _, _ in violations(undeclared, d)] == ["mutated_during_validation"]


def test_dict_subclass_overrides_are_never_called():
    class Lying(dict):
        def __getitem__(self, key):
            raise AssertionError("called")

        def __iter__(self):
            raise AssertionError("called")

        def keys(self):
            raise AssertionError("called")

        def __len__(self):
            return 0

    v = Validator({"a": int, str: int})
    assert v.is_valid(Lying(a=1, b=2))
    assert violations(v, Lying(a=1, b="x")) == [(("b",), "int_type", "int", "'x'")]


class Plain:
    pass


@pytest.mark.parametrize(
    "v, value",
    [
        (Validator({"a": int, "b?": str}), {"a": 1}),
        (Validator({"a": int, Any: Any}), {"a": 1, 2: 3}),
        (Validator({"a": int, str: Any}), {"a": 1, "z": 3}),
        (Validator({"a": int, str: int}), {"a": 1, "z": 3}),
        (Validator(dict[str, int]), {"a": 1, "z": 3}),
        (Validator(Literal[1, 2, "a"]), "a"),
        (Validator(Literal[1, 2, "a"]), 2),
        (Validator(Literal[1.5]), 1.5),
        (Validator(list[int] | dict[str, int]), {"a": 1}),
        (Validator(set[int]), {1, 2, 3}),
        (Validator(frozenset[tuple[int, str]]), frozenset({(1, "a")})),
        (Validator(Plain), Plain()),
        (complement(int), "x"),
        (intersection(collections.OrderedDict, {"a": int}), collections.OrderedDict(a=1)),
        (recursive(lambda X: list[X]), [[[]], []]),
    ],
)
def test_boolean_checks_allocate_no_python_object(v, value):
    assert v.is_valid(value)  # builds the lookup tables first
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        v.is_valid(value)
        v.is_valid(value)
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak == before and current == before, peak - before


JSON_SCHEMAS = [
    {"a": int, "b?": str},
    {"a": int, Any: Any},
    {"a": int, str: Any},
    {"a": int, str: int},
    {str: int, "k": list[str]},
    dict[str, int],
    {},
    {f"k{i}": int for i in range(20)},
    Literal[1, "a"],
    set[int],
    Validator(int) | {"a": int},
]

JSON_DOCS = [
    '{"a": 1}',
    '{"a": "x", "a": 1}',
    '{"a": 1, "a": "x"}',
    '{"b": "s"}',
    '{"a": 1, "b": "s", "c": 2}',
    '{"a": 1, "c": "x"}',
    '{"k": ["x"], "z": 3}',
    '{"k": [1]}',
    "{}",
    "[1]",
    "1",
    "true",
    '"a"',
    "{" + ", ".join(f'"k{i}": {i}' for i in range(20)) + "}",
    "{" + ", ".join(f'"k{i}": {i}' for i in range(19)) + "}",
]


@pytest.mark.parametrize("schema", JSON_SCHEMAS, ids=repr)
def test_json_membership_matches_the_parsed_value(schema):
    v = Validator(schema)
    for doc in JSON_DOCS:
        assert v.is_valid_json(doc) is v.is_valid(json.loads(doc)), doc


# ---------------------------------------------------------------------------------------------
# Keys chosen by whoever sends the value. Writing a report numbers the paths of its violations and
# drops repeats through hash tables; were a path's integer keys hashed linearly, keys could be
# picked to share one probe run, and a report of n of them would take n² steps. Two such picks:
# multiples of a large power of two, and keys that a multiply-by-constant path hash (key * 3 + 1,
# times the multiplier, read from the bits a rotation brings down) sends to slot 0 of any table.

MULTIPLIER = 0xF1357AEA2E62A9C5
MASK = 2**64 - 1


def signed64(x):
    x &= MASK
    return x - 2**64 if x >= 2**63 else x


def ordinary_keys(n):
    draw = random.Random(n)
    return [draw.randrange(-(2**62), 2**62) for _ in range(n)]


def power_of_two_keys(n):
    return [j << 47 for j in range(1, n + 1)]


def keys_against_a_linear_hash(n):
    inverse, third = pow(MULTIPLIER, -1, 2**64), pow(3, -1, 2**64)
    return [signed64((x * inverse - 1) * third) for x in range(1, n + 1)]


CHOSEN_KEYS = {"power_of_two": power_of_two_keys, "against_a_linear_hash": keys_against_a_linear_hash}
# Every entry is a violation: the report holds one path per key.
KEYED = Validator(dict[int, str])


def report_of(keys, entry):
    value = dict.fromkeys(keys, 0)
    if entry == "validate":
        call = lambda: KEYED.validate(value)  # noqa: E731
    else:
        document = json.dumps({str(k): 0 for k in keys})
        call = lambda: KEYED.validate_json(document)  # noqa: E731

    def run():
        with pytest.raises(ValidationError):
            call()

    return run


@pytest.mark.parametrize("entry", ["validate", "validate_json"])
@pytest.mark.parametrize("pick", CHOSEN_KEYS)
def test_keys_chosen_to_collide_cost_what_ordinary_keys_cost(pick, entry):
    n = 10000
    chosen = CHOSEN_KEYS[pick](2 * n)
    assert len(set(chosen)) == 2 * n
    with pytest.raises(ValidationError) as info:
        KEYED.validate(dict.fromkeys(chosen[:3], 0))
    assert [e["path"] for e in info.value.errors] == [(k,) for k in chosen[:3]]
    # Twice the keys, about twice the time; and no more than ordinary keys take.
    assert cost_ratio(report_of(chosen, entry), report_of(chosen[:n], entry), repeat=5, under=3) < 3
    assert cost_ratio(report_of(chosen, entry), report_of(ordinary_keys(2 * n), entry), repeat=5, under=3) < 3
