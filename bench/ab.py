"""A/B timing of two builds of kestrune in one run: the work tree against a given commit.

    python bench/ab.py 566ec8e                # 5 rounds of 25 timed calls per workload and build
    python bench/ab.py 566ec8e --quick        # smaller data, 3 rounds of 10 calls
    python bench/ab.py 566ec8e --cores 2,3    # the timing children pinned to these cores
    python bench/ab.py 566ec8e -k dataclass   # only the rows whose names hold this text

Run it with an interpreter that holds scikit-build-core (build/venv-3.11/bin/python after
tools/run-tests), so the builds need no download. Each build is installed with
`pip install --target` into a directory of its own under build/ab/: the commit's from a temporary
`git worktree`, kept by its hash so a later run reuses it; the work tree's through the CMake tree
build/ab/tree-work, so a rebuild compiles only what changed. Nothing outside build/ is written.

A timing on a busy machine drifts by more than the differences worth seeing, and two builds
timed one after the other in one process would share a heap and caches. So each workload runs
in fresh child processes, one per build in turn (A B A B ...), each child timing its calls after
one untimed call, with the collector off as timeit does; the table shows each build's best time
and the ratio work tree / commit (above 1: the work tree is slower). Each child also states what
its calls answered, and a row whose two builds answered differently says so, and the peak memory
its first call took above what the process held before it (the least over the children).

    python bench/ab.py 566ec8e --instructions # instructions per call under callgrind, quick data
    python bench/ab.py 566ec8e --instructions --cores 0,1,2,3 -k dataclass

`--instructions` counts instead of timing: each row's child runs under callgrind once per build
and layout, several at a time (one per core of `--cores`, default every core this process may
use), and the table shows each build's least count over the layouts, the ratio and the spread
the layouts alone made (the largest count over the least, either build). Only the timed calls
are counted: the child makes them inside `sys.call_tracing`, which nothing else calls, and
callgrind collects only while that function runs. Counts repeat exactly for one environment, but
where the interpreter's objects land moves them, by a tenth or more on rows whose work follows
addresses; so each child runs with PYTHONHASHSEED=0 and a padding variable of 1, 17 and 33
characters (which moves the objects made at start-up across allocator size classes), and both
builds are reached through paths of one length.
"""

import argparse
import dataclasses
import decimal
import functools
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path
from typing import Annotated, Any, Callable, Literal, NamedTuple, Optional, TypedDict

import annotated_types as at

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
AB = ROOT / "build" / "ab"

sys.path.insert(0, str(HERE))
from run import Colour, Event, PlainEvent, Point, PointDict, identifier_texts, json_type, json_value  # noqa: E402

# ---------------------------------------------------------------------------------------------
# Data, made the same way on every run, so both builds and any two runs check the same values.
#
# Beside the two large workloads, the rows cover the shapes a user writes (records,
# dataclasses, enums, named tuples, optional items, unions of records, recursive records,
# constraints, predicates, library types), each where it may run user code beside a twin that
# runs none, and the reports of non-members: a regression shows first where no row looks.


class Author(TypedDict):
    name: Annotated[str, at.MinLen(1), at.MaxLen(100)]
    email: Annotated[str, at.MinLen(3), at.MaxLen(254)]
    timestamp: Annotated[int, at.Ge(0)]


class Commit(TypedDict):
    sha: Annotated[str, at.MinLen(40), at.MaxLen(40)]
    author: Author
    message: Annotated[str, at.MinLen(1), at.MaxLen(2000)]
    additions: Annotated[int, at.Ge(0), at.Le(1_000_000)]
    deletions: Annotated[int, at.Ge(0), at.Le(1_000_000)]
    kind: Literal["commit", "merge", "revert"]


class PointTuple(NamedTuple):
    x: int
    y: int
    name: str


@dataclasses.dataclass
class Segment:
    start: Point
    end: Point


@dataclasses.dataclass
class Circle:
    centre: Point
    radius: int


class Cat(TypedDict):
    kind: Literal["cat"]
    lives: int


class Dog(TypedDict):
    kind: Literal["dog"]
    good: bool


def non_negative(k: int) -> bool:
    return k >= 0


def commit_record(i: int, valid: bool) -> dict:
    record = {
        "sha": f"{i * 2654435761 % 16**40:040x}",
        "author": {"name": f"author {i % 97}", "email": f"a{i % 97}@example.org", "timestamp": 1_600_000_000 + i},
        "message": f"change number {i}: " + "x" * (i % 50),
        "additions": i % 500,
        "deletions": i % 300,
        "kind": ("commit", "merge", "revert")[i % 3],
    }
    if not valid:
        # One to three violations a record, in different fields and at both depths.
        broken = [
            lambda: record.update(additions=-1),
            lambda: record["author"].update(name=""),
            lambda: record.update(kind="squash"),
            lambda: record.update(sha=record["sha"][:12]),
            lambda: record.update(message="m" * 2001),
            lambda: record["author"].update(timestamp=-5),
        ]
        for k in range(1 + i % 3):
            broken[(i + 2 * k) % len(broken)]()
    return record


def full_tree(levels: int) -> dict:
    """A full binary tree of records {"v": int, "kids": [...]}, 2**levels - 1 nodes."""
    if levels == 1:
        return {"v": 1, "kids": []}
    return {"v": levels, "kids": [full_tree(levels - 1), full_tree(levels - 1)]}


def neg_chains(count: int, depth: int) -> list:
    """`count` chains {"neg": ...} `depth` deep, each ending in an int; the last in "x"."""
    chains = []
    for i in range(count):
        value: Any = i
        for _ in range(depth):
            value = {"neg": value}
        chains.append(value)
    value = "x"
    for _ in range(depth):
        value = {"neg": value}
    chains[-1] = value
    return chains


class Data:
    """The values of the rows, each made on first use: a child makes only what its row checks."""

    def __init__(self, quick: bool):
        self.quick = quick
        self.items = 20_000 if quick else 200_000
        self.records = 2_000 if quick else 20_000
        self.commit_count = 1_000 if quick else 10_000
        self.json_size = 400_000 if quick else 4_000_000
        self.identifier_size = 300_000 if quick else 3_500_000
        self.container_count = 8_000 if quick else 80_000
        self.chain_count = 2_000 if quick else 20_000
        self.deep_chain_count = 400 if quick else 4_000
        self.triple_records = 10_000 if quick else 100_000
        self.tree_levels = 11 if quick else 16
        self.ring_count = 10_000 if quick else 100_000
        self.dag_levels = 14 if quick else 18
        self.shared_items = 80 if quick else 800
        self.literal_values = 20 if quick else 200
        self._made: dict[str, Any] = {}

    def __getitem__(self, key: str) -> Any:
        if key not in self._made:
            self._made[key] = getattr(self, "make_" + key)()
        return self._made[key]

    def make_json_value(self):
        return json_value(self.json_size)

    def make_json_text(self):
        return json.dumps(self["json_value"]).encode()

    def make_commits(self):
        return [commit_record(i, valid=i % 2 == 0) for i in range(self.commit_count)]

    def make_valid_commits(self):
        return self["commits"][::2]

    def make_points(self):
        return [Point(i, -i, f"p{i % 100}") for i in range(self.items)]

    def make_point_dicts(self):
        return [{"x": i, "y": -i, "name": f"p{i % 100}"} for i in range(self.items)]

    def make_point_tuples(self):
        return [PointTuple(i, -i, f"p{i % 100}") for i in range(self.items)]

    def make_point_map(self):
        return {f"k{i}": p for i, p in enumerate(self["points"][: self.items // 4])}

    def make_point_dict_map(self):
        return {f"k{i}": p for i, p in enumerate(self["point_dicts"][: self.items // 4])}

    def make_shapes(self):
        points = self["points"]
        return [Segment(points[i], points[i + 1]) if i % 2 else Circle(points[i], i) for i in range(self.items // 4)]

    def make_numbers(self):
        return list(range(self.items))

    def make_numbers_text(self):
        return json.dumps(self["numbers"]).encode()

    def make_optional_numbers(self):
        return [None if i % 3 == 0 else i for i in range(self.items // 2)]

    def make_colours(self):
        colours = list(Colour)
        return [colours[i % 3] for i in range(self.items)]

    def make_colour_values(self):
        return [1 + i % 3 for i in range(self.items)]

    def make_uuids(self):
        return [uuid.UUID(int=i * 2654435761) for i in range(self.items // 4)]

    def make_decimals(self):
        return [decimal.Decimal(i) / 4 for i in range(self.items // 4)]

    def make_floats(self):
        return [i / 4 for i in range(self.items // 4)]

    def make_events(self):
        colours = list(Colour)
        return [{"colour": colours[i % 3], "name": f"event_{i}", "count": i} for i in range(self.records)]

    def make_plain_events(self):
        return [{"colour": 1 + i % 3, "name": f"event_{i}", "count": i} for i in range(self.records)]

    def make_pets(self):
        return [{"kind": "cat", "lives": 9} if i % 2 else {"kind": "dog", "good": True} for i in range(self.records)]

    def make_tree(self):
        return full_tree(self.tree_levels)

    def tagged_records_text(self, tags: int, last_refused: bool) -> bytes:
        records = [{"kind": f"t{i % tags}", "value": i, "name": f"n{i}"} for i in range(self.records)]
        if last_refused:
            records[-1]["value"] = "x"
        return json.dumps(records).encode()

    def make_tagged_8_text(self):
        return self.tagged_records_text(8, last_refused=False)

    def make_tagged_800_text(self):
        return self.tagged_records_text(800, last_refused=False)

    def make_tagged_8_refused_text(self):
        return self.tagged_records_text(8, last_refused=True)

    def make_tagged_800_refused_text(self):
        return self.tagged_records_text(800, last_refused=True)

    def make_identifier_value(self):
        return identifier_texts(json_value(self.identifier_size, seed=11))

    def make_identifier_text(self):
        return json.dumps(self["identifier_value"]).encode()

    def make_long_string_text(self):
        return b'"' + b"plain ascii " * (self.json_size // 12) + b'"'

    def make_short_strings_text(self):
        return json.dumps([f"s{i % 1000:08}" for i in range(self.items)]).encode()

    def make_containers(self):
        return [[{"a": [i, "s"], "b": {"c": [i]}} for i in range(self.container_count)]]

    def make_containers_text(self):
        return json.dumps(self["containers"]).encode()

    def make_containers_bad(self):
        return [[{"a": [i, 1.5], "b": {"c": [i]}} for i in range(self.container_count)]]

    def make_containers_bad_text(self):
        return json.dumps(self["containers_bad"]).encode()

    def make_rings(self):
        rings = []
        for _ in range(self.ring_count):
            a: list = []
            a.append([a])
            rings.append(a)
        return rings

    def make_deep_chains_text(self):
        # Lists 198 deep around 1: the JSON types below meet a limit in each, about 128 lists down.
        return ("[" + ", ".join(["[" * 198 + "1" + "]" * 198] * self.deep_chain_count) + "]").encode()

    def records_and_a_triple_text(self, first: bool) -> bytes:
        records = [{"id": i, "name": f"n{i}", "tags": ["a", "b"]} for i in range(self.triple_records)]
        return json.dumps([[1, 2, 3], *records] if first else [*records, [1, 2, 3]]).encode()

    def make_triple_first_text(self):
        return self.records_and_a_triple_text(first=True)

    def make_triple_last_text(self):
        return self.records_and_a_triple_text(first=False)

    def make_chains(self):
        return neg_chains(self.chain_count, 30)

    def make_dag(self):
        # Lists each holding the one below twice: 2**levels ways down to as many lists as levels.
        value: Any = 1
        for _ in range(self.dag_levels):
            value = [value, value]
        return [value]

    def make_dag_twin(self):
        # As many lists, each holding the one below once.
        value: Any = 1
        for _ in range(self.dag_levels):
            value = [value, 1]
        return [value]

    def make_shared_items(self):
        shared = [list(range(5000))]
        return [shared] * self.shared_items

    def make_shared_items_twin(self):
        # The same list once, and items as many that hold nothing twice.
        return [[list(range(5000))]] + [[[i]] for i in range(self.shared_items - 1)]

    def make_chains_text(self):
        return json.dumps(self["chains"]).encode()

    # Texts of a Literal of `count` strings: members spread over it, and texts it does not hold.
    def literal_texts(self, count: int, members: bool) -> list[str]:
        if members:
            return [f"s{i * 7919 % count}" for i in range(self.literal_values)]
        return [f"w{i}" for i in range(self.literal_values)]

    def make_few_literal_members(self):
        return self.literal_texts(FEW_LITERALS, True)

    def make_few_literal_outsiders(self):
        return self.literal_texts(FEW_LITERALS, False)

    def make_many_literal_members(self):
        return self.literal_texts(MANY_LITERALS, True)

    def make_many_literal_outsiders(self):
        return self.literal_texts(MANY_LITERALS, False)

    def make_few_literal_members_text(self):
        return json.dumps(self["few_literal_members"]).encode()

    def make_few_literal_outsiders_text(self):
        return json.dumps(self["few_literal_outsiders"]).encode()

    def make_many_literal_members_text(self):
        return json.dumps(self["many_literal_members"]).encode()

    def make_many_literal_outsiders_text(self):
        return json.dumps(self["many_literal_outsiders"]).encode()

    # Each member a document of its own, for a schema whose root is the union.
    def make_few_literal_member_documents(self):
        return [json.dumps(t).encode() for t in self["few_literal_members"]]

    def make_many_literal_member_documents(self):
        return [json.dumps(t).encode() for t in self["many_literal_members"]]


# The sizes of the Literal rows: a union is checked beside the same union of a few literals.
FEW_LITERALS = 20
MANY_LITERALS = 30_000


def always(_: Any) -> bool:
    return True


def three(items: list) -> bool:
    return len(items) == 3


def workloads(data: Data) -> dict[str, tuple[tuple[str, ...], Callable[[], Any]]]:
    """The calls to time, by row name, with the data each reads; the schemas are built by the
    build being timed, the data only when a call asks for it."""
    from kestrune import Validator, intersection, recursive, union

    v_json = Validator(json_type())
    v_commits = Validator(list[Commit])
    rows: dict[str, tuple[tuple[str, ...], Callable[[], Any]]] = {}

    def add(name: str, validator: Any, key: str, methods: tuple[str, ...] = ("is_valid", "validate"), **kwargs: Any) -> None:
        for method in methods:
            call = getattr(validator, method)
            label = f"{name}: {method}" + ("(fail_fast)" if kwargs.get("fail_fast") else "")
            rows[label] = ((key,), lambda c=call, k=key: c(data[k], **kwargs))

    size = f"{data.json_size / 1e6:.1f} MB"
    add(f"recursive JSON type, {size} value", v_json, "json_value")
    add(f"recursive JSON type, {size} text", v_json, "json_text", ("validate_json", "load"))
    add(f"{data.commit_count} commits, half invalid", v_commits, "commits", ("validate",))
    add(f"{data.commit_count // 2} valid commits", v_commits, "valid_commits")

    n = data.items
    # Records and their twins: a dataclass, a named tuple and nested dataclasses beside TypedDicts.
    add(f"list[dataclass], {n}", Validator(list[Point]), "points")
    add(f"list[TypedDict], {n}", Validator(list[PointDict]), "point_dicts")
    add(f"list[NamedTuple], {n}", Validator(list[PointTuple]), "point_tuples")
    add(f"dict[str, dataclass], {n // 4}", Validator(dict[str, Point]), "point_map")
    add(f"dict[str, TypedDict], {n // 4}", Validator(dict[str, PointDict]), "point_dict_map")
    add(f"list[dataclass | dataclass], nested, {n // 4}", Validator(list[Segment | Circle]), "shapes")
    # Scalars under constraints: a predicate beside a bound, on values and on documents.
    predicate_list = Validator(list[Annotated[int, at.Predicate(non_negative)]])
    bound_list = Validator(list[Annotated[int, at.Ge(0)]])
    for label, validator in (("predicate", predicate_list), ("bound", bound_list)):
        add(f"list[int] with a {label}, {n}", validator, "numbers")
        add(f"list[int] with a {label}, {n}", validator, "numbers_text", ("is_valid_json", "load"))
    # The same predicate under two list members that take the same items: the first passes, and
    # what it asked is kept in case the second runs.
    retried_predicate = Validator(
        union(list[Annotated[int, at.Predicate(non_negative)]], list[Optional[Annotated[int, at.Predicate(non_negative)]]])
    )
    add(f"list[int] with a predicate, under two list members, {n}", retried_predicate, "numbers")
    add(f"list[int] with a predicate, under two list members, {n}", retried_predicate, "numbers_text", ("is_valid_json",))
    add(f"list[Optional[int]], {n // 2}", Validator(list[Optional[int]]), "optional_numbers")
    add(f"list[Enum], {n}", Validator(list[Colour]), "colours")
    add(f"list[Literal[1, 2, 3]], {n}", Validator(list[Literal[1, 2, 3]]), "colour_values")
    add(f"list[UUID], {n // 4}", Validator(list[uuid.UUID]), "uuids")
    add(f"list[Decimal >= 0], {n // 4}", Validator(list[Annotated[decimal.Decimal, at.Ge(decimal.Decimal(0))]]), "decimals")
    add(f"list[float >= 0], {n // 4}", Validator(list[Annotated[float, at.Ge(0.0)]]), "floats")
    r = data.records
    add(f"list[TypedDict with Enum and predicate fields], {r}", Validator(list[Event]), "events")
    add(f"list[TypedDict with literal and length fields], {r}", Validator(list[PlainEvent]), "plain_events")
    add(f"list[Cat | Dog], tagged records, {r}", Validator(list[Cat | Dog]), "pets")
    # Records told apart by a literal tag, documents of items spread over every tag: a member,
    # and one whose last item is refused (its report).
    for tags in (8, 800):
        tagged = Validator(list[union(*({"kind": Literal[f"t{i}"], "value": int, "name": str} for i in range(tags)))])
        methods = ("is_valid_json", "validate_json", "load")
        add(f"list[union of {tags} tagged records], {r}, text", tagged, f"tagged_{tags}_text", methods)
        add(f"list[union of {tags} tagged records], {r}, the last refused, text", tagged, f"tagged_{tags}_refused_text", methods)
    tree = Validator(recursive(lambda T: {"v": int, "kids": list[T]}))
    add(f"recursive record tree, {2**data.tree_levels - 1} nodes", tree, "tree")
    # Values held by many items below two list members that take the same items, each beside a
    # twin as large that holds nothing twice: a value is decided once, however many hold it.
    nested = recursive(lambda r: int | list[r])
    two_lists = Validator(union(list[nested], list[Optional[nested]]))
    levels = data.dag_levels
    add(f"recursive lists under two list members, DAG of {levels} levels", two_lists, "dag")
    add(f"recursive lists under two list members, chain of {levels} levels", two_lists, "dag_twin")
    k = data.shared_items
    add(f"list[two list members], [S] * {k}, |S| = 5000", Validator(list[two_lists]), "shared_items")
    add(f"list[two list members], S and {k - 1} small items", Validator(list[two_lists]), "shared_items_twin")
    # The recursive JSON type whose strings pass a predicate, on a valid value and document.
    identifier_json = Validator(
        recursive(lambda j: None | bool | int | float | Annotated[str, at.Predicate(str.isidentifier)] | list[j] | dict[str, j])
    )
    isize = f"{data.identifier_size / 1e6:.1f} MB"
    add(f"JSON type with a str predicate, {isize}", identifier_json, "identifier_value")
    add(f"JSON type with a str predicate, {isize} text", identifier_json, "identifier_text", ("is_valid_json", "validate_json", "load"))
    # Strings alone: the scan of a string's plain run, long and short, with nothing else to check.
    add(f"one plain string of {size}, text", Validator(str), "long_string_text", ("is_valid_json", "load"))
    add(f"list[str], {n} short strings, text", Validator(list[str]), "short_strings_text", ("is_valid_json", "load"))
    # Container predicates in the JSON type: valid, and failing deep below a union.
    container_json = Validator(
        recursive(
            lambda j: union(
                None, int, str, Annotated[list[j], at.Predicate(always)], Annotated[dict[str, j], at.Predicate(always)]
            )
        )
    )
    c = data.container_count
    add(f"JSON type with container predicates, {c} valid records, text", container_json, "containers_text", ("is_valid_json", "validate_json", "load"))
    add(f"JSON type with container predicates, a float in each of {c}", container_json, "containers_bad", ("validate",), fail_fast=True)
    add(f"JSON type with container predicates, a float in each of {c}, text", container_json, "containers_bad_text", ("validate_json",), fail_fast=True)
    # Documents refused before any container predicate runs, beside the type without predicates.
    plain_json = Validator(recursive(lambda j: union(None, int, str, list[j], dict[str, j])))
    k = data.deep_chain_count
    for label, validator in (("with container predicates", container_json), ("without predicates", plain_json)):
        add(f"JSON type {label}, a float in each of {c}, text", validator, "containers_bad_text", ("is_valid_json",))
        add(f"JSON type {label}, {k} chains past the limits, text", validator, "deep_chains_text", ("is_valid_json", "validate_json"))
    # Records beside one list that a predicate checks, first or last among a document's items.
    triple = Validator(list[union({"id": int, "name": str, "tags": list[str]}, Annotated[list[int], at.Predicate(three)])])
    t = data.triple_records
    for place in ("first", "last"):
        add(f"{t} records and a list checked by a predicate, {place}, text", triple, f"triple_{place}_text", ("is_valid_json", "validate_json", "load"))
    # Many valid recursive values and one bad leaf at the end.
    chains = Validator(list[recursive(lambda T: union(int, {"neg": T}))])
    count = data.chain_count
    add(f"{count} chains 30 deep, the last one bad", chains, "chains", ("is_valid", "validate"))
    add(f"{count} chains 30 deep, the last one bad", chains, "chains", ("validate",), fail_fast=True)
    add(f"{count} chains 30 deep, the last one bad, text", chains, "chains_text", ("is_valid_json", "validate_json", "load"))
    # Two-list rings under an intersection of two list members: one loop reported per ring.
    rings = Validator(recursive(lambda r: int | intersection(list[r], list[Optional[r]])))
    add(f"{data.ring_count} two-list rings, a loop in each", rings, "rings", ("validate",))
    add(f"{data.ring_count} two-list rings, a loop in each", rings, "rings", ("validate",), fail_fast=True)
    # A Literal of strings beside other members, few and many, and alone: members and texts it
    # does not hold cost the same at either size. A validator of many literals takes a while to
    # build, so each is built by the call that first needs it, which no count or time includes.
    shapes = {
        "Optional[Literal[{n} strs]]": lambda lit: Optional[lit],
        "int | Literal[{n} strs]": lambda lit: int | lit,
        "Literal[{n} strs] | list[int]": lambda lit: lit | list[int],
        "Literal[{n} strs]": lambda lit: lit,
    }
    for shape, make in shapes.items():
        for size, count in (("few", FEW_LITERALS), ("many", MANY_LITERALS)):
            if shape == "Literal[{n} strs]" and size == "few":
                continue

            @functools.cache
            def built(make=make, count=count) -> Any:
                return Validator(list[make(Literal[tuple(f"s{i}" for i in range(count))])])

            for which in ("members", "outsiders"):
                label = f"list[{shape.format(n=count)}], {data.literal_values} {which}"
                for method in ("is_valid", "validate", "is_valid_json", "validate_json"):
                    key = f"{size}_literal_{which}" + ("_text" if method.endswith("json") else "")
                    rows[f"{label}: {method}"] = ((key,), lambda b=built, m=method, k=key: getattr(b(), m)(data[k]))
    # The union at the root, a document per member: what `load` works out once per call about
    # the schema's root must not cost per literal.
    for size, count in (("few", FEW_LITERALS), ("many", MANY_LITERALS)):

        @functools.cache
        def root(count=count) -> Any:
            return Validator(int | Literal[tuple(f"s{i}" for i in range(count))])

        key = f"{size}_literal_member_documents"
        label = f"int | Literal[{count} strs], {data.literal_values} member documents"
        for method in ("is_valid_json", "validate_json", "load"):
            rows[f"{label}: {method}"] = (
                (key,),
                lambda b=root, m=method, k=key: [getattr(b(), m)(d) for d in data[k]],
            )
    return rows


def workloads_names(quick: bool) -> list[str]:
    return list(workloads(Data(quick)))


def outcome(call: Callable[[], Any]) -> str:
    """What a call answered, in words two builds can be compared by."""
    from kestrune import ValidationError

    try:
        result = call()
    except ValidationError as error:
        first = error.errors[0]
        return f"{len(error.errors)} violations, the first {first['code']} at {first['path']}"
    if isinstance(result, bool):
        return f"answered {result}"
    if result is None:
        return "member"
    return f"loaded a {type(result).__name__} of {len(result)} items"


def resident_mb() -> float:
    """The process's resident set size now, in MB."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def peak_since_reset_mb() -> float | None:
    """The peak resident set size since the last `reset_peak`, in MB (None where unknown)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1e3
    except OSError:
        pass
    return None


def reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# A child: one workload of one build.


def child(name: str, quick: bool, runs: int, cores: list[int] | None, build_dir: str) -> None:
    if cores:
        os.sched_setaffinity(0, cores)
    import kestrune

    # PYTHONPATH puts the build first; a build missing there would let the environment's
    # installed kestrune be timed in its place.
    if not Path(kestrune.__file__).resolve().is_relative_to(Path(build_dir).resolve()):
        raise SystemExit(f"kestrune was imported from {kestrune.__file__}, not from {build_dir}")
    data = Data(quick)
    keys, call = workloads(data)[name]
    for key in keys:
        data[key]
    # The first call's peak memory above what the process held before it.
    gc.collect()
    before = resident_mb()
    peak_known = reset_peak()
    answer = outcome(call)
    peak = peak_since_reset_mb() if peak_known else None
    extra = None if peak is None else max(0.0, peak - before)
    gc.collect()
    gc.disable()
    best = float("inf")

    def timed() -> None:
        nonlocal best
        for _ in range(runs):
            start = time.perf_counter()
            try:
                call()
            except kestrune.ValidationError:
                pass
            best = min(best, time.perf_counter() - start)

    # Under callgrind (--instructions) only what runs inside sys.call_tracing is counted; without
    # a tracer set it is a plain call.
    sys.call_tracing(timed, ())
    gc.enable()
    print(json.dumps({"best": best, "outcome": answer, "extra_mb": extra}))


def run_child(build_dir: Path, name: str, args: argparse.Namespace) -> dict:
    command = [sys.executable, str(Path(__file__).resolve()), "--child", name]
    command += ["--runs", str(args.runs), "--build-dir", str(build_dir)]
    if args.quick:
        command.append("--quick")
    if args.cores:
        command += ["--cores", args.cores]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(build_dir)] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    out = subprocess.run(command, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"the child timing '{name}' with {build_dir.name} failed:\n{out.stderr[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


PADDING = "KESTRUNE_AB_PADDING"
LAYOUTS = (1, 17, 33)


def count_child(build_dir: Path, name: str, args: argparse.Namespace, padding: int, core: int | None) -> dict:
    """One child under callgrind: its result with the instructions of one timed call."""
    with tempfile.TemporaryDirectory(prefix="kestrune-ab-") as tmp:
        out_file = Path(tmp) / "callgrind.out"
        command = ["taskset", "-c", str(core)] if core is not None else []
        command += ["valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=sys_call_tracing"]
        command += [f"--callgrind-out-file={out_file}", sys.executable, str(Path(__file__).resolve()), "--child", name]
        command += ["--runs", str(args.runs), "--build-dir", str(build_dir)] + (["--quick"] if args.quick else [])
        env = dict(os.environ, PYTHONPATH=str(build_dir), PYTHONHASHSEED="0", **{PADDING: "x" * padding})
        out = subprocess.run(command, env=env, capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit(f"the child counting '{name}' with {build_dir.resolve().name} failed:\n{out.stderr[-2000:]}")
        totals = [line for line in out_file.read_text().splitlines() if line.startswith("totals:")]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["instructions"] = int(totals[0].split()[1]) / args.runs if totals else 0
    if not result["instructions"]:
        raise SystemExit(f"callgrind counted nothing in sys_call_tracing for '{name}': does {sys.executable} keep its symbols?")
    return result


def count_rows(names: list[str], builds: dict[str, Path], args: argparse.Namespace) -> dict[tuple[str, str], list[dict]]:
    """Every row under every build and layout, one child per core at a time."""
    import concurrent.futures
    import queue

    cores: queue.Queue = queue.Queue()
    for core in args.core_list or [None] * len(os.sched_getaffinity(0)):
        cores.put(core)
    # Both builds are reached through paths of one length, so neither moves the other's objects,
    # and of the same text in every run, whose hashes place entries of the interpreter's dicts.
    lanes = AB / "lanes"
    shutil.rmtree(lanes, ignore_errors=True)
    lanes.mkdir()
    for lane, build_dir in zip("ab", builds.values()):
        (lanes / lane).symlink_to(build_dir.resolve())

    def one(name: str, lane: str, padding: int) -> dict:
        core = cores.get()
        try:
            return count_child(lanes / lane, name, args, padding, core)
        finally:
            cores.put(core)

    results: dict[tuple[str, str], list[dict]] = {}
    started = time.perf_counter()
    pool = concurrent.futures.ThreadPoolExecutor(cores.qsize())
    try:
        jobs = {
            pool.submit(one, name, lane, padding): (name, label)
            for name in names
            for lane, label in zip("ab", builds)
            for padding in LAYOUTS
        }
        for done, job in enumerate(concurrent.futures.as_completed(jobs), 1):
            results.setdefault(jobs[job], []).append(job.result())
            if done % 20 == 0 or done == len(jobs):
                print(f"ab: {done} of {len(jobs)} children counted ({time.perf_counter() - started:.0f} s)", file=sys.stderr)
    finally:
        pool.shutdown(cancel_futures=True)
        shutil.rmtree(lanes)
    return results


def counts(n: float) -> str:
    return f"{n / 1e6:.2f}M" if n >= 1e5 else f"{n / 1e3:.1f}k"


# ---------------------------------------------------------------------------------------------
# Builds


def pip_install(source: Path, target: Path, build_tree: Path) -> None:
    """Installs the package built from `source` into `target`, with its CMake tree in `build_tree`."""
    import importlib.util

    command = [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--no-deps", "--upgrade"]
    if importlib.util.find_spec("scikit_build_core") is not None:
        command.append("--no-build-isolation")
    command += ["--target", str(target), "-C", f"build-dir={build_tree}", str(source)]
    print(f"ab: building {source} into {target.relative_to(ROOT)}", file=sys.stderr)
    subprocess.run(command, check=True)


def build_commit(commit: str) -> tuple[str, Path]:
    """The commit's full hash and its installed build, built unless a finished one is kept."""
    sha = subprocess.run(["git", "rev-parse", "--verify", commit + "^{commit}"], cwd=ROOT, check=True, capture_output=True, text=True).stdout.strip()
    target = AB / f"commit-{sha[:12]}"
    done = target / ".built"
    if done.exists():
        return sha, target
    shutil.rmtree(target, ignore_errors=True)
    with tempfile.TemporaryDirectory(prefix="kestrune-ab-") as tmp:
        source = Path(tmp) / "src"
        subprocess.run(["git", "worktree", "add", "--quiet", "--detach", str(source), sha], cwd=ROOT, check=True)
        try:
            # The CMake tree goes with the worktree: it names the source path, which is temporary,
            # and the install it made is what gets reused.
            pip_install(source, target, Path(tmp) / "tree")
        finally:
            subprocess.run(["git", "worktree", "remove", "--force", str(source)], cwd=ROOT, check=False)
    done.write_text(sha + "\n")
    return sha, target


def build_work_tree() -> Path:
    target = AB / "work"
    pip_install(ROOT, target, AB / "tree-work")
    return target


# ---------------------------------------------------------------------------------------------


def fmt(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} us"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.3f} s"


def differing(name: str, answers: dict[str, set[str]]) -> str | None:
    """The words for a row whose builds, or one build's children, answered differently."""
    if answers["commit"] != answers["work"] or len(answers["commit"]) != 1:
        return f"{name}: at the commit {sorted(answers['commit'])}, in the work tree {sorted(answers['work'])}"
    return None


def print_header(names: list[str], sha: str, head: str, dirty: str, last: str, last_width: int) -> int:
    """Prints the table's header and rule; answers the width of its first column."""
    commit_header = f"at {sha[:9]}"
    work_header = f"work tree ({head[:9]}{', changed' if dirty else ''})"
    width = max(len(n) for n in names)
    header = f"{'workload':{width}} {commit_header:>14} {work_header:>28} {'ratio':>7} {last:>{last_width}}"
    print(header)
    print("-" * len(header))
    return width


def print_counts(names: list[str], results: dict[tuple[str, str], list[dict]], sha: str, head: str, dirty: str) -> int:
    width = print_header(names, sha, head, dirty, "layouts", 8)
    differ = []
    for name in names:
        a, b = ([r["instructions"] for r in results[(name, label)]] for label in ("commit", "work"))
        note = differing(name, {label: {r["outcome"] for r in results[(name, label)]} for label in ("commit", "work")})
        if note:
            differ.append(note)
        spread = max(max(a) / min(a), max(b) / min(b))
        print(f"{name:{width}} {counts(min(a)):>14} {counts(min(b)):>28} {min(b) / min(a):7.3f} {spread:8.3f}{'  answers differ' if note else ''}")
    print(f"instructions of one timed call under callgrind, the least over {len(LAYOUTS)} layouts (PYTHONHASHSEED=0,"
          f" {PADDING} of {', '.join(map(str, LAYOUTS))} characters); ratio = work tree / commit;"
          " layouts = the largest count over the least, the wider build")
    for line in differ:
        print(line, file=sys.stderr)
    return 1 if differ else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("commit", nargs="?", help="the commit to compare the work tree with")
    parser.add_argument("--quick", action="store_true", help="smaller data, fewer rounds and runs")
    parser.add_argument("--rounds", type=int, help="child processes per workload and build (default 5, quick 3)")
    parser.add_argument("--runs", type=int, help="timed calls per child (default 25, quick 10)")
    parser.add_argument("--cores", help="comma-separated cores to pin the timing children to")
    parser.add_argument("-k", dest="keyword", action="append", help="only the rows whose names contain this text (repeatable)")
    parser.add_argument("--instructions", action="store_true", help="count instructions under callgrind instead of timing")
    parser.add_argument("--full", action="store_true", help="with --instructions: the full data, not the quick")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--build-dir", help=argparse.SUPPRESS)
    args = parser.parse_args()
    # Counts repeat exactly, so one call after the untimed one is enough, on the quick data.
    args.quick = args.quick or (args.instructions and not args.full)
    args.rounds = args.rounds or (3 if args.quick else 5)
    args.runs = args.runs or (1 if args.instructions else 10 if args.quick else 25)
    cores = args.core_list = [int(c) for c in args.cores.split(",")] if args.cores else None
    if args.child:
        child(args.child, args.quick, args.runs, cores, args.build_dir)
        return 0
    if not args.commit:
        parser.error("name the commit to compare with")

    AB.mkdir(parents=True, exist_ok=True)
    sha, at_commit = build_commit(args.commit)
    work = build_work_tree()
    head = subprocess.run(["git", "rev-parse", "--short=12", "HEAD"], cwd=ROOT, check=True, capture_output=True, text=True).stdout.strip()
    dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT, capture_output=True, text=True).stdout.strip()

    names = [n for n in workloads_names(args.quick) if not args.keyword or any(k in n for k in args.keyword)]
    if not names:
        parser.error("no row matches")
    if args.instructions:
        return print_counts(names, count_rows(names, {"commit": at_commit, "work": work}, args), sha, head, dirty)
    best: dict[tuple[str, str], float] = {}
    extra: dict[tuple[str, str], float] = {}
    answers: dict[tuple[str, str], set[str]] = {}
    started = time.perf_counter()
    for round_number in range(args.rounds):
        for name in names:
            for label, build_dir in (("commit", at_commit), ("work", work)):
                result = run_child(build_dir, name, args)
                key = (name, label)
                best[key] = min(best.get(key, float("inf")), result["best"])
                if result.get("extra_mb") is not None:
                    extra[key] = min(extra.get(key, float("inf")), result["extra_mb"])
                answers.setdefault(key, set()).add(result["outcome"])
        print(f"ab: round {round_number + 1} of {args.rounds} done ({time.perf_counter() - started:.0f} s)", file=sys.stderr)

    width = print_header(names, sha, head, dirty, "+MB", 13)
    differ = []
    for name in names:
        a, b = best[(name, "commit")], best[(name, "work")]
        differs = differing(name, {label: answers[(name, label)] for label in ("commit", "work")})
        if differs:
            differ.append(differs)
        note = "  answers differ" if differs else ""
        mb = "/".join(f"{extra[(name, label)]:.0f}" if (name, label) in extra else "?" for label in ("commit", "work"))
        print(f"{name:{width}} {fmt(a):>14} {fmt(b):>28} {b / a:7.2f} {mb:>13}{note}")
    print(f"{args.rounds} rounds of {args.runs} calls per build and workload, best call shown; ratio = work tree / commit;"
          " +MB = the first call's peak memory over the process's before it (commit/work tree)"
          + (f"; pinned to cores {args.cores}" if args.cores else ""))
    for line in differ:
        print(line, file=sys.stderr)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
