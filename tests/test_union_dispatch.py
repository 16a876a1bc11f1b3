"""Tagged unions of records and the record scan: every answer equals the member-by-member one."""

import collections
import tracemalloc
from typing import Annotated, Literal, TypedDict, Union

import pytest

from kestrune import Validator, union
from membership_helpers import violations

VARIANTS = [TypedDict(f"Variant{i}", {"tag": Literal[f"v{i}"], "value": int, "label": str}) for i in range(5)]

# Records told apart by `kind`: a tag shared by two members, and a tag given as a union of literals.
KINDED = [
    {"kind": Literal["a"], "x": int},
    {"kind": Literal["a"], "y": str},
    {"kind": Literal["b", "é"], "x": str},
    {"kind": Literal["\ud800"], "x": int},
]


def tagged_pair(members):
    """The union, and the same union with a member that is no record, which rules the dispatch out."""
    return union(*members), union(*members, int)


class StrSub(str):
    pass


class Dict(dict):
    pass


def runtime(text):
    """An equal str that is not the interned object."""
    return "".join(list(text))


VARIANT_VALUES = [
    ({"tag": "v3", "value": 1, "label": "x"}, True),
    ({"tag": "v0", "value": 1, "label": "x"}, True),
    ({"label": "x", "value": 1, "tag": "v4"}, True),
    ({"tag": "v3", "value": 1, "label": "x", "extra": [1]}, True),
    ({runtime("tag"): runtime("v2"), runtime("value"): 5, runtime("label"): "y"}, True),
    ({"tag": "v3", "value": "1", "label": "x"}, False),
    ({"tag": "v3", "label": "x"}, False),
    ({"tag": "v9", "value": 1, "label": "x"}, False),
    ({"tag": "", "value": 1, "label": "x"}, False),
    ({"value": 1, "label": "x"}, False),
    ({}, False),
    ({"tag": 3, "value": 1, "label": "x"}, False),
    ({"tag": None, "value": 1, "label": "x"}, False),
    ({"tag": StrSub("v3"), "value": 1, "label": "x"}, False),
    ({StrSub("tag"): "v3", "value": 1, "label": "x"}, True),
    ({"tag": "v3", "value": 1, "label": "x", 7: 7}, False),
    (Dict(tag="v3", value=1, label="x"), True),
    (Dict(tag="v7", value=1, label="x"), False),
    (collections.OrderedDict(tag="v1", value=1, label="x"), True),
    ([("tag", "v3")], False),
    ("v3", False),
    (None, False),
]


@pytest.mark.parametrize("value, expected", VARIANT_VALUES)
def test_typeddict_union_answers_as_member_by_member(value, expected):
    tagged, reference = Validator(Union[tuple(VARIANTS)]), Validator(Union[tuple(VARIANTS) + (int,)])
    assert reference.is_valid(value) is expected
    assert tagged.is_valid(value) is expected
    assert (value in tagged) is expected


KINDED_VALUES = [
    ({"kind": "a", "x": 1}, True),
    ({"kind": "a", "y": "s"}, True),  # the second member with tag "a"
    ({"kind": "a", "x": "s"}, False),
    ({"kind": "a", "x": 1, "y": "s"}, False),  # closed records: each refuses the other's key
    ({"kind": "b", "x": "s"}, True),
    ({"kind": "é", "x": "s"}, True),
    ({"kind": runtime("é"), "x": "s"}, True),
    ({"kind": "\ud800", "x": 1}, True),
    ({"kind": "\ud800", "x": "s"}, False),
    ({"kind": "c", "x": 1}, False),
    ({"x": 1}, False),
    ({"kind": b"a", "x": 1}, False),
    ({"kind": "a", "x": 1, 2: 3}, False),
]


@pytest.mark.parametrize("value, expected", KINDED_VALUES)
def test_shared_and_multi_literal_tags_answer_as_member_by_member(value, expected):
    tagged, reference = tagged_pair(KINDED)
    assert reference.is_valid(value) is expected
    assert tagged.is_valid(value) is expected


def counting(calls, answer=True):
    def predicate(x):
        calls.append(x)
        return answer

    return predicate


@pytest.mark.parametrize(
    "field_before_tag, tag_first, value, expected_calls",
    [
        # "a" sorts before "tag": every member checks it before it sees the tag, so the
        # predicate runs once per member up to the matching one.
        (True, False, {"a": 1, "tag": "y"}, 2),
        (True, False, {"a": 1, "tag": "nope"}, 3),
        # "z" sorts after "tag": only members with the matching tag reach it.
        (False, True, {"tag": "y", "z": 1}, 1),
        (False, True, {"tag": "nope", "z": 1}, 0),
    ],
)
def test_skipped_members_would_have_run_no_python_code(field_before_tag, tag_first, value, expected_calls):
    for validator_index in (0, 1):
        calls = []
        field = "a" if field_before_tag else "z"
        members = [{field: Annotated[int, counting(calls)], "tag": Literal[t]} for t in ("x", "y", "w")]
        v = tagged_pair(members)[validator_index]
        v.is_valid(value)
        assert len(calls) == expected_calls


class Collides:
    """A key with the hash of "tag" whose `__eq__` the dict lookups call."""

    def __init__(self, calls):
        self.calls = calls

    def __hash__(self):
        return hash("tag")

    def __eq__(self, other):
        self.calls.append(other)
        return False


def test_a_key_whose_eq_runs_sees_the_same_lookups():
    counts = []
    for v in (Validator(Union[tuple(VARIANTS)]), Validator(Union[tuple(VARIANTS) + (int,)])):
        calls = []
        value = {Collides(calls): 0, "tag": "v3", "value": 1, "label": "x"}
        calls.clear()
        assert not v.is_valid(value)  # a TypedDict admits only str keys besides its own
        counts.append(len(calls))
    assert counts[0] == counts[1] > 0


@pytest.mark.parametrize(
    "value, expected",
    [
        (
            {"tag": "v9", "value": 1, "label": "x"},
            [(("tag",), "literal_error", "the literal 'v0'", "'v9'")],
        ),
        (
            # Every member fails one level down; the first one's report is kept, tag and all.
            {"tag": "v3", "value": "1", "label": "x"},
            [
                (("tag",), "literal_error", "the literal 'v0'", "'v3'"),
                (("value",), "int_type", "int", "'1'"),
            ],
        ),
        (
            {"value": 1, "label": "x"},
            [(("tag",), "missing_key", 'required key "tag"', "missing")],
        ),
    ],
)
def test_collect_mode_reports_as_before(value, expected):
    v = Validator(Union[tuple(VARIANTS)])
    assert violations(v, value) == expected
    assert violations(v, value, fail_fast=True) == expected[:1]


def test_boolean_dispatch_allocates_nothing():
    v = Validator(list[Union[tuple(VARIANTS)]])
    value = [{"tag": f"v{i % 5}", "value": i, "label": "x"} for i in range(20)]
    assert v.is_valid(value)
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        v.is_valid(value)
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak == before and current == before, peak - before


# The record check reads a small dict's entries in one iteration; a field check that changes
# the dict makes the remaining fields be looked up again.


def test_a_field_check_that_replaces_a_later_value_is_seen():
    value = {"a": 1, "b": 2}

    def replace_b(x):
        value["b"] = "no longer an int"
        return True

    v = Validator({"a": Annotated[int, replace_b], "b": int})
    assert not v.is_valid(value)
    value["b"] = 2
    assert violations(v, value) == [(("b",), "int_type", "int", "'no longer an int'")]


def test_a_field_check_that_adds_a_later_key_is_seen():
    value = {"a": 1}

    def add_b(x):
        value["b"] = 3
        return True

    v = Validator({"a": Annotated[int, add_b], "b?": int})
    assert not v.is_valid(value)  # the dict grew while it was checked


@pytest.mark.parametrize(
    "schema, value, expected",
    [
        ({"a": int, "b": str}, {runtime("a"): 1, runtime("b"): "s"}, True),
        ({"a": int, "b": str}, {"b": "s", "a": 1}, True),
        ({"a": int, "b": str}, {"a": 1, "b": "s", "c": 0}, False),
        ({"a": int, "b?": str}, {"a": 1}, True),
        ({"a": int, "b?": str}, {"b": "s"}, False),
        ({"a": int, str: object}, {"a": 1, "c": 0, runtime("d"): 0}, True),
        ({"a": int, str: object}, {"a": 1, 5: 0}, False),
        ({"a": int, object: object}, {"a": 1, 5: 0}, True),
        ({"a": int}, {StrSub("a"): 1}, True),
        ({"a": int}, {"a": "x"}, False),
        ({"a": int}, Dict(a=1), True),
    ],
)
def test_record_scan_answers_as_lookups(schema, value, expected):
    assert Validator(schema).is_valid(value) is expected
