"""The walk's memory of answers: a value whose parts are shared is decided, and reported, exactly
as its unshared copy is, near the recursion and nesting limits as well as far from them; and an
answer about a list is not reused once user code changed the list."""

import json
from typing import Annotated, Literal, Optional

import annotated_types as at
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kestrune import ValidationError, intersection, recursive, union
import reference_walk as ref
from growth import cost_ratio
from membership_helpers import no_hang, refused

# A walk remembers the answer of a back edge per value identity and replays it wherever the same
# object comes up again. An unshared copy holds a distinct object at every place, so nothing
# decided at one place can be replayed at another: whatever the memo gets wrong about where an
# answer still holds shows up as a difference between the two.


def unshared(value):
    """A copy with a distinct container at every place. (`copy.deepcopy` keeps an object that is
    reached twice shared in its copy too, so it would not do.)"""
    if isinstance(value, list):
        return [unshared(item) for item in value]
    if isinstance(value, dict):
        return {key: unshared(item) for key, item in value.items()}
    return value


def containers(value):
    """Every container occurrence of an acyclic value, counting a shared one once per place."""
    if isinstance(value, list):
        return [value] + [c for item in value for c in containers(item)]
    if isinstance(value, dict):
        return [value] + [c for item in value.values() for c in containers(item)]
    return []


def report(call, *args, **kwargs):
    """None on success, else every field of every violation, in order."""
    try:
        assert call(*args, **kwargs) is None
    except ValidationError as error:
        return [dict(e) for e in error.errors]
    return None


def python_outcomes(v, value):
    return {
        "is_valid": v.is_valid(value),
        "in": value in v,
        "validate": report(v.validate, value),
        "validate_fail_fast": report(v.validate, value, fail_fast=True),
    }


def json_outcomes(v, document):
    """The outcomes of the same value read from JSON text, under the names of the Python calls."""
    return {
        "is_valid": v.is_valid_json(document),
        "validate": report(v.validate_json, document),
        "validate_fail_fast": report(v.validate_json, document, fail_fast=True),
    }


def json_text(value):
    try:
        return json.dumps(value)
    except TypeError:
        return None


def assert_shared_as_unshared(v, shared):
    fresh = unshared(shared)
    # What the comparison rests on: no container of the copy is reached twice.
    assert len({id(c) for c in containers(fresh)}) == len(containers(fresh))
    with no_hang(30):
        expected = python_outcomes(v, fresh)
        # The reference must be consistent in itself before it judges anything.
        assert (expected["validate"] is None) is expected["is_valid"]
        assert (expected["validate_fail_fast"] is None) is expected["is_valid"]
        if not expected["is_valid"]:
            assert expected["validate_fail_fast"] == expected["validate"][:1]
        assert python_outcomes(v, shared) == expected
        document = json_text(shared)
        if document is not None:
            # A parsed document holds no shared node: it is decided as the unshared copy is.
            del expected["in"]
            assert json_outcomes(v, document) == expected


# ---------------------------------------------------------------------------------------------
# Schemas whose union members retry the same values, and the shapes of value each can descend.

WRAPS = {
    "k": lambda x: {"k": x},
    "j": lambda x: {"j": x},
    "list": lambda x: [x],
    "list_none": lambda x: [x, None],
}
# A level that holds the chain below it and, beside it, a node of the same chain further down,
# so that node is met at two depths; before or after the chain in the order of the walk.
PAIRS = {
    "dict_pair": lambda x, side: {"k": x, "s": side},
    "dict_pair_first": lambda x, side: {"s": side, "k": x},
    "record_side": lambda x, side: {"k": x, "s": [side]},
    "list_pair": lambda x, side: [x, side],
    "list_pair_first": lambda x, side: [side, x],
}
# Members of some schemas below and of none; bytes keep a value out of JSON.
LEAVES = [1, 0, True, "x", None, [], {}, b"x"]


class Shape:
    def __init__(self, validator, wraps, pairs, root, examples, lengths=None):
        self.validator = validator
        self.wraps = wraps
        self.pairs = pairs
        self.root = root  # "dict" or "list": the container holding the top entries
        self.examples = examples  # as many as fit in a few seconds
        self.lengths = NEAR_LIMITS if lengths is None else lengths


# Chains of 100 to 135 levels sit on both sides of both limits: the record schemas meet the
# recursion limit first (128 values), the list schemas the nesting limit (512 walk levels). Half
# the draws fall within a few levels of where the limits cut these shapes, where a height taken
# a level too low or too high changes an answer.
NEAR_LIMITS = st.integers(100, 135) | st.integers(118, 130)

SHAPES = {
    "dicts": Shape(
        recursive(lambda X: union(int, {"k": X}, dict[str, X])),
        ["k", "j"],
        ["dict_pair", "dict_pair_first"],
        "dict",
        examples=40,
    ),
    "lists": Shape(
        recursive(lambda X: union(int, list[X], list[Optional[X]])),
        ["list", "list_none"],
        ["list_pair", "list_pair_first"],
        "list",
        examples=30,
    ),
    "records_and_lists": Shape(
        recursive(lambda X: union(int, {"k": X, "s?": list[X]}, list[X], list[Optional[X]], dict[str, Optional[X]])),
        ["k", "list", "j", "list_none"],
        ["record_side", "dict_pair", "list_pair_first"],
        "dict",
        examples=30,
    ),
    # Both members of the intersection descend into every item, so its reports hold the same
    # violations twice unless the report keeps each once.
    "intersection": Shape(
        recursive(lambda r: int | intersection(list[r], list[Optional[r]])),
        ["list", "list_none"],
        ["list_pair", "list_pair_first"],
        "list",
        examples=40,
        lengths=st.integers(2, 10) | NEAR_LIMITS,
    ),
    # A definition inside another that names the outer one: the walk alternates between them.
    # Its reports near the limits are the slowest of these, hence fewer examples.
    "nested_definitions": Shape(
        recursive(
            lambda X: union(int, recursive(lambda Y: union(list[Y], list[Optional[Y]], {"k": X})), dict[str, X])
        ),
        ["k", "list", "j", "list_none"],
        ["dict_pair_first", "list_pair", "record_side"],
        "dict",
        examples=20,
    ),
}


@st.composite
def plans(draw, shape):
    """How to build a value: a chain around a leaf, a few levels that also hold a node further
    down, and a root whose entries reach into the chain near its top, some wrapped again."""
    length = draw(shape.lengths)
    leaf = draw(st.sampled_from(LEAVES))
    pattern = draw(st.lists(st.sampled_from(shape.wraps), min_size=1, max_size=3))
    sides = draw(
        st.dictionaries(
            st.integers(1, length - 1),
            st.tuples(st.sampled_from(shape.pairs), st.integers(1, 4)),
            max_size=3,
        )
    )
    entries = draw(
        st.lists(
            st.tuples(st.integers(0, 7), st.lists(st.sampled_from(shape.wraps), max_size=3)),
            min_size=1,
            max_size=8,
        )
    )
    if draw(st.booleans()):
        # A ladder: each entry reaches a node above the one the entry before reached, so it is
        # decided from the answers that entry left, and those from the answers before them.
        entries.sort(key=lambda entry: (-entry[0], len(entry[1])))
    return length, leaf, pattern, sides, entries, shape.root


def build(plan):
    """The value of a plan, with every node of the chain built once and referenced wherever the
    plan reaches it."""
    length, leaf, pattern, sides, entries, root = plan
    nodes = [leaf]
    for level in range(length):
        below = nodes[-1]
        if level in sides:
            pair, down = sides[level]
            nodes.append(PAIRS[pair](below, nodes[max(0, len(nodes) - 1 - down)]))
        else:
            nodes.append(WRAPS[pattern[level % len(pattern)]](below))
    top = []
    for down, wraps in entries:
        entry = nodes[max(0, len(nodes) - 1 - down)]
        for wrap in wraps:
            entry = WRAPS[wrap](entry)
        top.append(entry)
    return {f"e{i}": entry for i, entry in enumerate(top)} if root == "dict" else top


SETTINGS = settings(
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


@pytest.mark.parametrize("name", SHAPES)
def test_shared_values_are_decided_as_their_unshared_copies(name):
    shape = SHAPES[name]

    @settings(SETTINGS, max_examples=shape.examples)
    @given(plan=plans(shape))
    def decided_alike(plan):
        assert_shared_as_unshared(shape.validator, build(plan))

    decided_alike()


# ---------------------------------------------------------------------------------------------
# Values found by hand and by the property above, kept as they are.


def chain(levels, wrap, leaf=1):
    for _ in range(levels):
        leaf = wrap(leaf)
    return leaf


def answer_replayed_one_level_too_high():
    # `c` is decided under "a" at the third level; under "b" its parent `e` is decided from that
    # answer at the second; under "c" `e` stands at the third level, where `c` below it reaches
    # the 129th: too deep, whatever `e` remembered.
    c = chain(125, WRAPS["k"])
    e = {"k": c}
    return {"a": {"k": c}, "b": e, "c": {"k": e}}


def ladder_of_dicts():
    # Each entry is the one before it wrapped once more, so each is decided from the answer the
    # one before left; the last reaches the 129th level.
    low = chain(125, WRAPS["k"])
    middle = {"k": low}
    return {"e0": low, "e1": middle, "e2": {"k": middle}}


def list_chain_at_two_depths():
    # One chain at the second level and at the third, where its deepest items lie past the
    # nesting limit.
    top = chain(125, WRAPS["list"], [[None], None])
    return [top, [top]]


def nested_chain_at_two_depths():
    # The same through two definitions, with a node next to the leaf held at two places.
    low = {"k": 1}
    top = chain(123, WRAPS["k"], {"s": low, "k": {"k": low}})
    return {"e0": top, "e1": {"k": top}}


CASES = [
    ("answer_replayed_one_level_too_high", "dicts", answer_replayed_one_level_too_high()),
    ("ladder_of_dicts", "dicts", ladder_of_dicts()),
    ("list_chain_at_two_depths", "lists", list_chain_at_two_depths()),
    ("nested_chain_at_two_depths", "nested_definitions", nested_chain_at_two_depths()),
    # Refused by both walks, with reports that differ in where the limits cut the chain.
    (
        "dicts_reports_at_the_recursion_limit",
        "dicts",
        build((131, 1, ["k"], {3: ("dict_pair", 2), 4: ("dict_pair", 2), 5: ("dict_pair", 1)}, [(3, [])], "dict")),
    ),
    (
        "nested_reports_at_the_nesting_limit",
        "nested_definitions",
        build((130, 1, ["list_none", "list_none", "k"], {86: ("list_pair", 4)}, [(2, [])], "dict")),
    ),
]


@pytest.mark.parametrize("name, value", [(c[1], c[2]) for c in CASES], ids=[c[0] for c in CASES])
def test_shared_value_is_decided_as_its_unshared_copy(name, value):
    assert_shared_as_unshared(SHAPES[name].validator, value)


# ---------------------------------------------------------------------------------------------
# A container that user code changes after the walk decided it.


def test_an_answer_is_not_reused_for_a_list_a_predicate_changed():
    # Field "a" decides `inner`, a list of one int; the predicate of field "b" appends bytes to
    # it; field "c" asks about the same list. The answer remembered for it was about a list of
    # one item: reused, it would admit the record.
    def case():
        inner = [1]

        def grows_inner(text):
            if len(inner) == 1:
                inner.append(b"bytes")
            return True

        x = recursive(lambda r: union(int, list[r], list[Optional[r]]))
        record = {"a": x, "b": Annotated[str, at.Predicate(grows_inner)], "c": x}
        return union(record, list[int]), {"a": inner, "b": "s", "c": inner}

    v, value = case()
    assert v.is_valid(value) is False
    v, value = case()
    assert [(e["path"], e["code"], e["value"]) for e in report(v.validate, value)] == [
        (("c", 1), "union_error", "b'bytes'")
    ]


# ---------------------------------------------------------------------------------------------
# Values that hold themselves beside values they share: a refused loop must not let an answer
# be replayed where the pair it rested on is open now, and must not stop every other answer from
# being replayed. Each case is built twice, once with its parts shared and once with a fresh
# copy wherever a part is reached again (a cycle stays a cycle within its copy).


def deep_list(depth, leaf="x"):
    return chain(depth, WRAPS["list"], leaf)


def self_holding_dict(inside=None):
    loop = {} if inside is None else {"d": inside}
    loop["k"] = loop
    return loop


def list_holding_itself(inside):
    loop = [inside]
    loop.append(loop)
    return loop


# Each builds its value from `part(name, make)`, which gives the same object for a name each
# time (shared) or a new one each time (fresh).
CYCLIC = {
    # A loop first, then a chain the walk decides once and reuses.
    "loop_then_shared_chains": lambda part: [
        part("loop", self_holding_dict),
        part("chain", lambda: deep_list(20)),
        [part("chain", lambda: deep_list(20))],
    ],
    # The shared chain inside the loop, and beside it.
    "chain_inside_a_loop": lambda part: [
        part("chain", lambda: deep_list(125)),
        self_holding_dict(part("chain", lambda: deep_list(125))),
    ],
    # A list that holds itself and a chain, met at two places.
    "list_loop_met_twice": lambda part: [
        part("loop", lambda: list_holding_itself(deep_list(60))),
        [part("loop", lambda: list_holding_itself(deep_list(60)))],
    ],
    # Near the limits: the loop below a chain 120 levels deep, and the same chain beside it.
    "loop_at_the_bottom": lambda part: [
        part("chain", lambda: deep_list(120, self_holding_dict())),
        [part("chain", lambda: deep_list(120, self_holding_dict()))],
    ],
}


def shared_parts():
    made = {}

    def part(name, make):
        if name not in made:
            made[name] = make()
        return made[name]

    return part


def fresh_parts(name, make):
    return make()


@pytest.mark.parametrize("name", CYCLIC)
@pytest.mark.parametrize(
    "v",
    [
        recursive(lambda r: union(int, list[r], list[Optional[r]], dict[str, r])),
        recursive(lambda r: union(int, dict[str, Optional[r]], list[union(r, str)], list[r])),
    ],
    ids=["lists_or_dicts", "optional_dicts"],
)
def test_values_holding_themselves_are_decided_as_their_unshared_copies(v, name):
    shared, fresh = CYCLIC[name](shared_parts()), CYCLIC[name](fresh_parts)
    with no_hang(30):
        assert v.is_valid(shared) == v.is_valid(fresh)
        assert report(v.validate, shared) == report(v.validate, fresh)
        assert report(v.validate, shared, fail_fast=True) == report(v.validate, fresh, fail_fast=True)


# A chain of lists that holds two cycles, one near its top and one further down. Once the walk has
# met the first, whatever it decides below it under a union's retried members rests on pairs open
# on the way, and must still be taken up again where the same pairs stand open: deciding it anew
# along each retried member doubled the time with every level between the two cycles.


def chain_with_cycles(length, cycles):
    lists = [[] for _ in range(length)]
    for level in range(length - 1):
        lists[level] += [lists[level + 1], None]
    lists[-1] += [None, None]
    for holder, held in cycles:
        lists[holder].append(lists[held])
    return lists[0]


RETRIED_OVER_CYCLES = recursive(
    lambda X: union(
        Literal["k00"],
        list[union(int, X)],
        intersection(list[Optional[X]], list[Annotated[X, at.Gt(0)]]),
    )
)


def fields(call, *args, **kwargs):
    """[] on success, else every violation as (path, code, expected, value)."""
    try:
        call(*args, **kwargs)
    except ValidationError as error:
        return [(e["path"], e["code"], e["expected"], e["value"]) for e in error.errors]
    return []


@pytest.mark.parametrize("cycles", [[(5, 2), (28, 18)], [(5, 2), (14, 9), (28, 18)]])
def test_a_value_with_two_cycles_is_reported_as_the_rules_say(cycles):
    value = chain_with_cycles(30, cycles)
    walk = ref.ReferenceWalk(ref.read_schema(RETRIED_OVER_CYCLES))
    with no_hang(30):
        assert RETRIED_OVER_CYCLES.is_valid(value) is False
        assert fields(RETRIED_OVER_CYCLES.validate, value) == walk.report(value)
        assert fields(RETRIED_OVER_CYCLES.validate, value, fail_fast=True) == walk.report(
            value, ref.FAIL_FAST
        )


# Without cycles too: a list reached along different members at different walk levels must not
# have the height kept for it grow with each replay, or no answer fits below the limit any more.
@pytest.mark.parametrize("cycles", [[], [(5, 2), (-5, -15)]])
def test_a_chain_costs_time_linear_in_its_length(cycles):
    # Far from the limits (a level of the value takes at most five walk levels here), where each
    # value is decided once for each way of the walk into it.
    def chain(length):
        return chain_with_cycles(length, [(a % length, b % length) for a, b in cycles])

    short, long = chain(40), chain(80)
    validate = refused(RETRIED_OVER_CYCLES.validate)
    with no_hang(60):
        ratio = cost_ratio(lambda: validate(long), lambda: validate(short), under=3)
    assert ratio < 3, f"twice the length cost {ratio:.1f} times the time"
