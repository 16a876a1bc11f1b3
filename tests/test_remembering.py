"""What a walk remembers, and for how long: calls into user code only where a retry can reach their
values, what a union's members found only as far as its report needs, and nothing past the check
that could use it. Schemas that call user code and never retry cost what their calls cost;
reports of large non-members cost about their answer and their size.

Memory is measured in child processes under an address-space cap (child_memory.py); time only
as growth (twice the size may cost about three times the time).
"""

import dataclasses
import json
from typing import Annotated, Optional, TypedDict

import annotated_types as at
import pytest

import child_memory
from child_memory import MB, assert_within
from growth import cost_ratio
from kestrune import ValidationError, Validator, complement, intersection, recursive, union
from membership_helpers import chains_of_lists, no_hang, refused


@dataclasses.dataclass
class Point:
    x: int
    y: int
    name: str


class PointRecord(TypedDict):
    x: int
    y: int
    name: str


def non_negative(k):
    return k >= 0


def points(n):
    return [Point(i, -i, f"p{i % 100}") for i in range(n)]


def numbers(n):
    return list(range(n))


POINTS = Validator(list[Point])
LISTS_OR_OPTIONALS = Validator(recursive(lambda X: union(int, list[X], list[Optional[X]])))
# A union of two list members whose items pass the same predicate: the first member passes, and
# what it asked is kept in case the second runs.
RETRIED_PREDICATE = Validator(
    union(list[Annotated[int, at.Predicate(non_negative)]], list[Optional[Annotated[int, at.Predicate(non_negative)]]])
)
PREDICATE_LIST = Validator(list[Annotated[int, at.Predicate(non_negative)]])
BOUND_LIST = Validator(list[Annotated[int, at.Ge(0)]])
IDENTIFIER_JSON = Validator(
    recursive(lambda j: union(None, bool, int, float, Annotated[str, at.Predicate(str.isidentifier)], list[j], dict[str, j]))
)
# Every container of the JSON type passes a predicate of its own.
CONTAINER_JSON = Validator(
    recursive(
        lambda j: union(
            None, int, str, Annotated[list[j], at.Predicate(bool)], Annotated[dict[str, j], at.Predicate(bool)]
        )
    )
)
# The same without predicates: the twin of the documents it refuses before any predicate runs.
PLAIN_JSON = Validator(recursive(lambda j: union(None, int, str, list[j], dict[str, j])))
# Many valid chains of records and one bad leaf at the end.
CHAINS = Validator(list[recursive(lambda t: union(int, {"neg": t}))])
TWO_LISTS = recursive(lambda r: int | intersection(list[r], list[Optional[r]]))
# Two list members that both take the same items, over ints and lists nested in each other; and
# the same with tuples.
NESTED = {
    "lists": (list, recursive(lambda r: int | list[r])),
    "tuples": (tuple, recursive(lambda r: int | tuple[r, ...])),
}


def sequence_of(wrap, item):
    return list[item] if wrap is list else tuple[item, ...]


def two_members(kind):
    wrap, nested = NESTED[kind]
    return Validator(union(sequence_of(wrap, nested), sequence_of(wrap, Optional[nested])))


def dag(levels, wrap):
    """`levels` + 1 distinct containers, each holding the one below twice: 2**levels ways down."""
    value = 1
    for _ in range(levels):
        value = wrap([value, value])
    return wrap([value])


def items_sharing(n, size, wrap):
    """`n` items that are one container, which holds `size` integers in a container of their own."""
    shared = wrap([wrap(range(size))])
    return wrap([shared] * n)


def identifier_value(n):
    return [{"id": i, "name": f"name_{i}", "tags": [f"t{i % 7}", None, i * 0.5], "nested": {"k": [i, True]}} for i in range(n)]


def items_holding_one_list(n):
    # Every item is a list of its own holding one small nested list, which all of them share.
    inner = [[1, [2, 3]], [4, None]]
    return [[inner] for _ in range(n)]


def ring_held_by_a_list(n):
    """`n` one-item lists, each holding the next and the last the first: every node is also an
    item of the list returned, so each item walks round the ring to the recursion limit."""
    nodes = [[] for _ in range(n)]
    for i, node in enumerate(nodes):
        node.append(nodes[(i + 1) % n])
    return nodes


# What the user's own variables hold (a child's values live as long as the child).
HELD_ELSEWHERE = []


def tree_held_elsewhere(n):
    """A list holding a full binary tree of lists with about `n` bad leaves, every list of which
    a variable of the user's holds too."""

    def grow(levels):
        node = ["x"] if levels == 0 else [grow(levels - 1), grow(levels - 1)]
        HELD_ELSEWHERE.append(node)
        return node

    return [grow(max(1, n.bit_length() - 1))]


def containers(n, bad=False):
    return [[{"a": [i, 1.5 if bad else "s"], "b": {"c": [i]}} for i in range(n)]]


TWO_NESTED_LISTS = Validator(union(list[NESTED["lists"][1]], list[Optional[NESTED["lists"][1]]]))
# A list nested past the recursion limit is refused by the recursive member, which meets the limit,
# and admitted by the last.
PAST_THE_LIMIT = recursive(lambda r: int | list[r] | Annotated[list, at.MinLen(1)])
TWO_LISTS_PAST_THE_LIMIT = Validator(union(list[PAST_THE_LIMIT], list[Optional[PAST_THE_LIMIT]]))
ITEMS_PAST_THE_LIMIT = Validator(union(list[list[PAST_THE_LIMIT]], list[Optional[list[PAST_THE_LIMIT]]]))


# Documents written as texts, so that making them takes far less memory than checking them.
def bad_containers_text(n):
    """The document of `containers(n, bad=True)`."""
    return "[[" + ", ".join(f'{{"a": [{i}, 1.5], "b": {{"c": [{i}]}}}}' for i in range(n)) + "]]"


def deep_chains_text(n):
    """n chains of lists around 1, each deeper than the limits let the JSON type go."""
    return "[" + ", ".join(["[" * 198 + "1" + "]" * 198] * n) + "]"


def text_call(validator, make, method):
    def call(argument):
        document = make(int(argument)).encode()
        run = getattr(validator, method)
        return lambda: run(document), (lambda result: result)

    return call


def deep_chains(n):
    """A list of `n` chains of lists around 1, each deeper than the recursion limit."""
    return [nested_lists(140) for _ in range(n)]


def items_holding_deep_chains(n):
    """`n` items that are one list of `n` chains deeper than the recursion limit."""
    return [deep_chains(n)] * n


def deep_chains_at_many_levels(n, levels=4):
    """One list of `n` chains deeper than the recursion limit, held `n` times at each of `levels`
    depths: `[[S] * n, [[S] * n], [[[S] * n]], ...]`."""
    shared = deep_chains(n)
    value = []
    for depth in range(levels):
        part = [shared] * n
        for _ in range(depth):
            part = [part]
        value.append(part)
    return value


def items_beside_deep_chains(n):
    """`n` lists of their own, each holding one list of `n` chains deeper than the recursion limit
    and a str."""
    shared = deep_chains(n)
    return [[shared, "x"] for _ in range(n)]


def neg_chains(count, depth=30):
    chains = []
    for i in range(count):
        value = i if i < count - 1 else "x"
        for _ in range(depth):
            value = {"neg": value}
        chains.append(value)
    return chains


# ---------------------------------------------------------------------------------------------
# Where nothing retries, user code is called for each place the schema reaches, and nothing of it
# is kept; where a retry can reach a value, it is asked once.


def test_a_predicate_is_called_at_each_place_where_nothing_retries_and_once_where_a_retry_can():
    asked = []

    def logged(k):
        asked.append(k)
        return True

    shared = 10**20  # one object at three places
    plain = Validator(list[Annotated[int, at.Predicate(logged)]])
    assert plain.is_valid([shared, shared, shared])
    assert asked == [shared] * 3
    asked.clear()
    # The two members of each item's union reach the item: the second finds the first's answer.
    retried = Validator(list[union(Annotated[int, at.Predicate(logged), at.Lt(0)], Annotated[int, at.Predicate(logged)])])
    assert retried.is_valid([shared, shared])
    assert asked == [shared] * 2


def nested_lists(depth, inner=1):
    value = inner
    for _ in range(depth):
        value = [value]
    return value


def list_schema(item, depth):
    for _ in range(depth):
        item = list[item]
    return item


def limit_in_the_recursive_inner(p):
    """A complement whose inner node admits a deep list only because the recursion limit refused
    something inside it, after the predicate accepted the list."""
    inner = intersection(Annotated[list, at.Predicate(p)], complement(recursive(lambda X: union(list[X], int))))
    return complement(inner), nested_lists(130)


def limit_in_a_plain_inner_near_the_nesting_limit(p):
    """Complements reached deep in a recursive schema whose inner nodes, without back edges, meet
    the nesting limit after the predicate accepted the tuple's first item."""
    inner = tuple[Annotated[int, at.Predicate(p)], complement(list_schema(int, 120))]
    schema = recursive(lambda X: tuple[complement(inner), list_schema(X | int, 100)])
    value = 1
    for k in range(6):
        value = ((10**6 + k, nested_lists(300)), nested_lists(100, value))
    return schema, value


@pytest.mark.parametrize(
    "case, method",
    [
        (limit_in_the_recursive_inner, "validate"),
        (limit_in_the_recursive_inner, "validate_fail_fast"),
        (limit_in_the_recursive_inner, "validate_json"),
        (limit_in_a_plain_inner_near_the_nesting_limit, "validate"),
        (limit_in_a_plain_inner_near_the_nesting_limit, "validate_fail_fast"),
    ],
)
def test_a_complements_report_asks_a_predicate_once_per_value(case, method):
    # The report checks the inner node once more under another reading of the limits: a retry.
    asked = []

    def logged(x):
        asked.append(x)  # held, so that no two values asked about share an address
        return True

    schema, value = case(logged)
    v = Validator(schema)
    if method == "validate_json":
        refused(v.validate_json)(json.dumps(value))
    else:
        refused(v.validate)(value, fail_fast=method == "validate_fail_fast")
    assert asked
    assert len({id(x) for x in asked}) == len(asked)


class Spoofed:
    """An object whose `__class__` names another class: `isinstance` believes it."""

    x, y, name = 1, 2, "spoofed"

    @property
    def __class__(self):
        return Point


@pytest.mark.parametrize(
    "schema, value, member",
    [
        pytest.param(Point, Point(1, 2, "a"), True, id="instance"),
        pytest.param(Point, PointRecord(x=1, y=2, name="a"), False, id="record-is-no-instance"),
        pytest.param(Point, Spoofed(), True, id="spoofed-class"),
        pytest.param(union(Point, int), Spoofed(), True, id="spoofed-class-in-a-union"),
        pytest.param(union(Point, int), "text", False, id="text-in-a-union"),
    ],
)
def test_a_plain_class_test_answers_as_isinstance(schema, value, member):
    # A class tested by `type`'s own instance test is no user code, but the value's `__class__`
    # is still asked where the type alone does not decide, as `isinstance` asks it.
    assert isinstance(Spoofed(), Point)
    v = Validator(schema)
    assert v.is_valid(value) is member
    if member:
        assert v.validate(value) is None
    else:
        with pytest.raises(ValidationError):
            v.validate(value)


# ---------------------------------------------------------------------------------------------
# Memory, in a child under a cap. Schemas that call user code and never retry keep nothing per
# item; the JSON entry points take what their twin without user code takes.

N = 200_000
PER_ITEM_ROOM = 8 * MB  # far below a word per item of 200,000


def data_call(validator, make, method, **kwargs):
    def call(argument):
        value = make(int(argument)) if argument else make()
        if method in ("is_valid_json", "validate_json", "load"):
            value = json.dumps(value).encode()
        if method == "json.loads":
            return lambda: json.loads(json.dumps(value)), lambda result: True
        run = getattr(validator, method)
        return lambda: run(value, **kwargs), (lambda result: result is None or result is True or isinstance(result, list))

    return call


def json_loads_call(make):
    def call(argument):
        document = json.dumps(make(int(argument)) if argument else make()).encode()
        return lambda: json.loads(document), lambda result: True

    return call


CHILD_CALLS = {
    "points.is_valid": data_call(POINTS, points, "is_valid"),
    "points.validate": data_call(POINTS, points, "validate"),
    "predicate.is_valid": data_call(PREDICATE_LIST, numbers, "is_valid"),
    "predicate.validate": data_call(PREDICATE_LIST, numbers, "validate"),
    "predicate.is_valid_json": data_call(PREDICATE_LIST, numbers, "is_valid_json"),
    "predicate.load": data_call(PREDICATE_LIST, numbers, "load"),
    "bound.is_valid_json": data_call(BOUND_LIST, numbers, "is_valid_json"),
    "bound.load": data_call(BOUND_LIST, numbers, "load"),
    "identifiers.is_valid": data_call(IDENTIFIER_JSON, identifier_value, "is_valid"),
    "identifiers.validate": data_call(IDENTIFIER_JSON, identifier_value, "validate"),
    "chains.validate": data_call(CHAINS, neg_chains, "validate"),
    "chains.validate_fail_fast": data_call(CHAINS, neg_chains, "validate", fail_fast=True),
    "chains.validate_json": data_call(CHAINS, neg_chains, "validate_json"),
    "chains.load": data_call(CHAINS, neg_chains, "load"),
    "chains.json_loads": json_loads_call(neg_chains),
    "bad_containers.validate_fail_fast": data_call(CONTAINER_JSON, lambda n: containers(n, bad=True), "validate", fail_fast=True),
    "bad_containers.validate_json_fail_fast": data_call(
        CONTAINER_JSON, lambda n: containers(n, bad=True), "validate_json", fail_fast=True
    ),
    "bad_containers.json_loads": json_loads_call(lambda n: containers(n, bad=True)),
    "bad_containers.is_valid_json": text_call(CONTAINER_JSON, bad_containers_text, "is_valid_json"),
    "plain_bad_containers.is_valid_json": text_call(PLAIN_JSON, bad_containers_text, "is_valid_json"),
    "deep_chains.is_valid_json": text_call(CONTAINER_JSON, deep_chains_text, "is_valid_json"),
    "plain_deep_chains.is_valid_json": text_call(PLAIN_JSON, deep_chains_text, "is_valid_json"),
    "deep_chains.validate_json": text_call(CONTAINER_JSON, deep_chains_text, "validate_json"),
    "plain_deep_chains.validate_json": text_call(PLAIN_JSON, deep_chains_text, "validate_json"),
    "containers.is_valid_json": data_call(CONTAINER_JSON, containers, "is_valid_json"),
    "containers.validate_json": data_call(CONTAINER_JSON, containers, "validate_json"),
    "containers.load": data_call(CONTAINER_JSON, containers, "load"),
    "chains_of_lists.validate_json": data_call(TWO_LISTS, chains_of_lists, "validate_json"),
    "chains_of_lists.validate_json_fail_fast": data_call(TWO_LISTS, chains_of_lists, "validate_json", fail_fast=True),
    "ring.validate": data_call(TWO_NESTED_LISTS, ring_held_by_a_list, "validate"),
    "ring.validate_fail_fast": data_call(TWO_NESTED_LISTS, ring_held_by_a_list, "validate", fail_fast=True),
    "shared_tree.validate": data_call(TWO_NESTED_LISTS, tree_held_elsewhere, "validate"),
    "shared_tree.validate_fail_fast": data_call(TWO_NESTED_LISTS, tree_held_elsewhere, "validate", fail_fast=True),
    "one_shared_list.is_valid": data_call(LISTS_OR_OPTIONALS, items_holding_one_list, "is_valid"),
    "one_shared_list.validate": data_call(LISTS_OR_OPTIONALS, items_holding_one_list, "validate"),
    "retried_predicate.is_valid": data_call(RETRIED_PREDICATE, numbers, "is_valid"),
    "retried_predicate.is_valid_json": data_call(RETRIED_PREDICATE, numbers, "is_valid_json"),
    "predicate.is_valid_json_alone": data_call(PREDICATE_LIST, numbers, "is_valid_json"),
    "growth": lambda case: growth_call(case),
}


def in_child(name, argument="", budget=None, seconds=120):
    return child_memory.in_child(__name__, name, argument, budget, seconds)


@pytest.mark.parametrize("name", ["points.is_valid", "points.validate", "predicate.is_valid", "predicate.validate"])
def test_a_schema_calling_user_code_that_never_retries_keeps_nothing_per_item(name):
    outcome = in_child(name, str(N), PER_ITEM_ROOM)
    assert_within(outcome, PER_ITEM_ROOM, f"{name} of {N} valid items")
    assert outcome["result"] is True


@pytest.mark.parametrize("method", ["is_valid_json", "load"])
def test_a_document_checked_by_a_predicate_takes_the_memory_of_its_twin_without_one(method):
    twin = in_child(f"bound.{method}", str(N))
    assert twin["result"] is True
    budget = int((twin["peak"] + 8) * MB)
    outcome = in_child(f"predicate.{method}", str(N), budget)
    assert_within(outcome, budget, f"{method} of {N} items under a predicate (the twin took {twin['peak']:.1f} MB)")
    assert outcome["result"] is True


def test_validate_of_a_member_calling_user_code_keeps_what_is_valid_keeps():
    answer = in_child("identifiers.is_valid", "20000")
    budget = int((answer["peak"] + 8) * MB)
    outcome = in_child("identifiers.validate", "20000", budget)
    assert_within(outcome, budget, f"validate (is_valid took {answer['peak']:.1f} MB)")
    assert outcome["result"] is True


# Large non-members: what the report of each valid part needs is dropped once the part is done.
@pytest.mark.parametrize("name", ["chains.validate", "chains.validate_fail_fast"])
def test_one_bad_chain_after_many_valid_ones_is_reported_in_20_mb(name):
    outcome = in_child(name, "20000", 20 * MB)
    assert_within(outcome, 20 * MB, f"{name} of 20,000 chains 30 deep")
    assert [e[1] for e in outcome["errors"]] == ["union_error"]


@pytest.mark.parametrize("name", ["chains.validate_json", "chains.load"])
def test_one_bad_chain_in_a_document_is_reported_in_about_the_memory_of_its_parse(name):
    parsed = in_child("chains.json_loads", "20000")
    budget = int((parsed["peak"] * 1.2 + 20) * MB)
    outcome = in_child(name, "20000", budget)
    assert_within(outcome, budget, f"{name} (json.loads took {parsed['peak']:.1f} MB)")
    assert [e[1] for e in outcome["errors"]] == ["union_error"]


# Fail-fast below a union: a member is still walked to its end, for the depth of its report, but
# what it finds past its first violation is not kept.
def test_fail_fast_below_a_union_keeps_no_violation_past_the_first():
    outcome = in_child("bad_containers.validate_fail_fast", "80000", 20 * MB)
    assert_within(outcome, 20 * MB, "validate(fail_fast=True) of 80,000 failing records")
    assert len(outcome["errors"]) == 1


def test_fail_fast_of_a_document_below_a_union_takes_about_the_memory_of_its_parse():
    parsed = in_child("bad_containers.json_loads", "80000")
    budget = int((parsed["peak"] * 1.2 + 20) * MB)
    outcome = in_child("bad_containers.validate_json_fail_fast", "80000", budget)
    assert_within(outcome, budget, f"validate_json(fail_fast=True) (json.loads took {parsed['peak']:.1f} MB)")
    assert len(outcome["errors"]) == 1


@pytest.mark.parametrize("method", ["is_valid_json", "validate_json"])
def test_a_document_whose_containers_pass_predicates_takes_the_memory_of_load(method):
    loaded = in_child("containers.load", "80000")
    assert loaded["result"] is True
    budget = int(loaded["peak"] * 1.2 * MB)
    outcome = in_child(f"containers.{method}", "80000", budget)
    assert_within(outcome, budget, f"{method} (load took {loaded['peak']:.1f} MB)")
    assert outcome["result"] is True


# Documents the JSON type with container predicates refuses before any predicate is asked: a float
# in the first record, and chains past the recursion limit (whose report asks none either). The
# tree answers them, as it does for the type without predicates, rather than the document's
# Python objects.
@pytest.mark.parametrize(
    "name, count",
    [("bad_containers.is_valid_json", "80000"), ("deep_chains.is_valid_json", "10000"), ("deep_chains.validate_json", "4000")],
)
def test_a_document_refused_before_its_predicates_takes_the_memory_of_its_twin_without_them(name, count):
    twin = in_child(f"plain_{name}", count)
    budget = int((twin["peak"] * 1.2 + 4) * MB)
    outcome = in_child(name, count, budget)
    assert_within(outcome, budget, f"{name} of {count} (the twin took {twin['peak']:.1f} MB)")
    if name.endswith("is_valid_json"):
        assert outcome["result"] is False and twin["result"] is False
    else:
        # Each chain meets a limit about 128 lists down: the twin its recursion limit, the type
        # with predicates, which spends a walk level more on each list, its nesting limit.
        for found in (outcome["errors"], twin["errors"]):
            assert [code for _, code, _, _ in found] == ["recursion_limit"] * int(count)
            assert {path[0] for path, _, _, _ in found} == set(range(int(count)))


# Chains of lists near the nesting limit under an intersection of two list members: each chain
# is decided at every walk level it is met, and what that took is dropped with the chain. The
# report of 800 chains holds 19,200 violations with paths of about 112 steps, some 70 MB of its
# own; fail-fast keeps one.
@pytest.mark.parametrize("mode, budget", [("validate_json_fail_fast", 64 * MB), ("validate_json", 160 * MB)])
def test_a_document_of_many_chains_near_the_nesting_limit_keeps_one_chain_at_a_time(mode, budget):
    outcome = in_child(f"chains_of_lists.{mode}", "800", budget)
    assert_within(outcome, budget, f"{mode} of 800 chains of lists 122 deep")
    assert len(outcome["errors"]) == (1 if mode.endswith("fail_fast") else 800 * 24)


# A list that every item holds is decided once and kept for the walk; the items themselves, each
# held by the outer list alone, keep one item's answers at a time, as before.
@pytest.mark.parametrize("method", ["is_valid", "validate"])
def test_items_holding_one_shared_list_keep_its_answers_not_one_per_item(method):
    outcome = in_child(f"one_shared_list.{method}", str(N), PER_ITEM_ROOM)
    assert_within(outcome, PER_ITEM_ROOM, f"{method} of {N} items holding one list")
    assert outcome["result"] is True


# A value held at several places keeps, for the rest of the walk, what holds wherever it is met
# again: its memory grows with the value's parts, whatever the depth or the number of violations
# below them. A ring of lists that every item walks round to the recursion limit from its own
# node, at a recursion level of its own at each node; and a tree whose every list a variable
# holds too, reported leaf by leaf. Each at two sizes; the budgets are a few times what the walk
# takes, where keeping an answer per level, or a copy of the report below each list, took from
# four times (the tree) to twenty times (the ring) as much.
SHARED_VALUES = {
    "ring.validate": (2000, 20 * 1024),
    "ring.validate_fail_fast": (2000, 2 * 1024),
    "shared_tree.validate": (16384, 2 * 1024),
    "shared_tree.validate_fail_fast": (16384, 2 * 1024),
}


@pytest.mark.parametrize("scale", [1, 4])
@pytest.mark.parametrize("name", SHARED_VALUES)
def test_what_a_value_held_at_several_places_keeps_grows_with_its_parts(name, scale):
    size, per_part = SHARED_VALUES[name]
    n = size * scale
    budget = n * per_part + 8 * MB
    outcome = in_child(name, str(n), budget)
    assert_within(outcome, budget, f"{name} of {n}")
    found = outcome["errors"]
    if name.endswith("fail_fast"):
        assert len(found) == 1
    elif name.startswith("ring"):
        assert [(path[0], len(path), code) for path, code, _, _ in found] == [
            (i, 129, "recursion_limit") for i in range(n)
        ]
    else:
        assert len(found) == n and {code for _, code, _, _ in found} == {"union_error"}


# Where a later member of a union may ask a predicate about the same items again, its answers are
# kept, in a few bytes per item: a million items in 24 MB (a key, an answer and a reference apart
# took some 86 bytes each), and for a document nothing but the document's tree beside them.
def test_calls_kept_for_a_later_member_cost_a_few_bytes_per_item():
    outcome = in_child("retried_predicate.is_valid", "1000000", 24 * MB)
    assert_within(outcome, 24 * MB, "is_valid of 1,000,000 items under two list members")
    assert outcome["result"] is True


def test_calls_kept_for_a_later_member_of_a_document_take_the_memory_of_the_member_alone():
    alone = in_child("predicate.is_valid_json_alone", "1000000")
    assert alone["result"] is True
    budget = int((alone["peak"] + 16) * MB)
    outcome = in_child("retried_predicate.is_valid_json", "1000000", budget)
    assert_within(outcome, budget, f"is_valid_json under two list members (the first alone took {alone['peak']:.1f} MB)")
    assert outcome["result"] is True


# ---------------------------------------------------------------------------------------------
# Growth.

# A list that every item holds, whose check meets the recursion limit, is decided (and reported)
# once at the level where the items meet it: walked again for each item, twice the items (and
# twice the list) took four times as long.
GROWTH = {
    "points-validate": (POINTS.validate, points, 50_000),
    "predicate-load": (PREDICATE_LIST.load, lambda n: json.dumps(numbers(n)), 50_000),
    "chains-validate": (refused(CHAINS.validate), neg_chains, 2_000),
    "chains-validate_json": (refused(CHAINS.validate_json), lambda n: json.dumps(neg_chains(n)), 2_000),
    "shared-list-admitted-past-the-limit-is_valid": (
        TWO_LISTS_PAST_THE_LIMIT.is_valid,
        items_holding_deep_chains,
        100,
    ),
    "shared-list-admitted-past-the-limit-validate": (
        refused(ITEMS_PAST_THE_LIMIT.validate),
        items_beside_deep_chains,
        100,
    ),
    "shared-list-refused-at-the-limit-validate_fail_fast": (
        lambda value: refused(TWO_NESTED_LISTS.validate)(value, fail_fast=True),
        items_holding_deep_chains,
        50,
    ),
    "shared-list-refused-at-many-levels-validate_fail_fast": (
        lambda value: refused(TWO_NESTED_LISTS.validate)(value, fail_fast=True),
        deep_chains_at_many_levels,
        30,
    ),
}


def growth_call(case):
    run, make, n = GROWTH[case]

    def ratio():
        small, large = make(n), make(2 * n)
        with no_hang(60):
            return cost_ratio(lambda: run(large), lambda: run(small), under=3)

    return ratio, lambda found: found


@pytest.mark.parametrize("case", GROWTH)
def test_twice_the_items_cost_about_twice_the_time(case):
    # Each in a child of its own, where nothing the tests before it left behind weighs on the walk.
    ratio = in_child("growth", case)["result"]
    assert ratio < 3, f"{case}: twice the items cost {ratio:.1f} times the time"


# A value that many items or lists hold is decided once, however many ways lead to it: a DAG of
# containers each holding the one below twice costs its levels, not its 2**levels ways (twice the
# levels cost about the same where that cost is flat), and `[S] * n` costs n + |S|, not n * |S|.
SHARED_CALLS = [
    pytest.param(kind, method, id=f"{kind}-{method}") for kind in NESTED for method in ("is_valid", "validate")
]


@pytest.mark.parametrize("kind, method", SHARED_CALLS)
def test_a_dag_twice_as_deep_costs_about_twice_the_time(kind, method):
    run = getattr(two_members(kind), method)
    wrap = NESTED[kind][0]
    short, deep = dag(20, wrap), dag(40, wrap)
    with no_hang(60):
        assert run(deep) in (True, None)
        ratio = cost_ratio(
            lambda: [run(deep) for _ in range(200)], lambda: [run(short) for _ in range(200)], under=3
        )
    assert ratio < 3, f"twice the levels cost {ratio:.1f} times the time"


# A small value refused at the recursion limit, held many times at each of eight depths: decided a
# few times at each depth and replayed at every other meeting, so eight times the items cost far
# less than eight times the time, though deciding the value is most of what one meeting costs.
def test_a_small_shared_value_met_at_many_depths_costs_its_depths_not_its_meetings():
    shared = deep_chains(3)

    def value(n):
        return [nested_lists(depth, [shared] * n) for depth in range(8)]

    small, large = value(200), value(1600)
    validate = refused(TWO_NESTED_LISTS.validate)
    with no_hang(60):
        ratio = cost_ratio(
            lambda: validate(large, fail_fast=True), lambda: validate(small, fail_fast=True), under=4
        )
    assert ratio < 4, f"eight times the items cost {ratio:.1f} times the time"


@pytest.mark.parametrize("kind, method", SHARED_CALLS)
@pytest.mark.parametrize("outer", ["list_of_unions", "union"])
def test_items_that_are_one_value_cost_their_number_plus_its_size(kind, method, outer):
    wrap, nested = NESTED[kind]
    members = two_members(kind)
    run = getattr(members if outer == "union" else Validator(sequence_of(wrap, members)), method)
    small, large = items_sharing(8000, 10000, wrap), items_sharing(16000, 20000, wrap)
    with no_hang(60):
        assert run(large) in (True, None)
        ratio = cost_ratio(lambda: run(large), lambda: run(small), repeat=7, under=3)
    assert ratio < 3, f"twice the items and twice the shared value cost {ratio:.1f} times the time"


@pytest.mark.parametrize("kind", NESTED)
def test_a_value_two_items_hold_is_decided_once_unless_user_code_ran_between(kind):
    # The predicate stands below a back edge: the answer about the shared value stands for its
    # calls. Between the two items of a plain tuple a predicate of no retrying check runs and may
    # change the shared value: the second item is then decided afresh.
    asked = []

    def logged(k):
        asked.append(k)
        return True

    wrap = NESTED[kind][0]
    checked = recursive(lambda r: Annotated[int, at.Predicate(logged)] | sequence_of(wrap, r))
    retried = union(sequence_of(wrap, checked), sequence_of(wrap, Optional[checked]))
    shared = wrap([wrap([10**20, 10**21])])
    assert Validator(sequence_of(wrap, retried)).is_valid(wrap([shared, shared]))
    assert sorted(asked) == [10**20, 10**21]
    asked.clear()
    between = Validator(tuple[retried, Annotated[int, at.Predicate(lambda k: True)], retried])
    assert between.is_valid((shared, 0, shared))
    assert sorted(asked) == [10**20, 10**20, 10**21, 10**21]


def test_a_refused_value_reports_what_the_reference_reports():
    # The last chain's bad leaf: every union on the way reports its deepest member.
    with pytest.raises(ValidationError) as info:
        CHAINS.validate(neg_chains(3))
    assert [(e["path"], e["code"]) for e in info.value.errors] == [((2,) + ("neg",) * 30, "union_error")]
