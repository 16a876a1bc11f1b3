"""Benchmarks of kestrune against the validators a Python user would pick instead.

Every workload runs on the same data for every peer, in one process, and the table shows the
median time per call of each, with the ratio peer/kestrune (above 1 means kestrune is faster).

    python bench/run.py            # installs the peers from bench/requirements.txt, full run
    python bench/run.py --quick    # small data, few repeats: a few minutes
    python bench/run.py --smoke    # the quick data, each call once and untimed: keeps every
                                   # workload running (the test command's run), judges nothing
"""

import abc
import argparse
import dataclasses
import datetime
import enum
import json
import os
import platform
import re
import signal
import statistics
import subprocess
import sys
import threading
import time
import timeit
import tracemalloc
from pathlib import Path
from typing import Annotated, Any, Callable, Literal, NotRequired, Optional, TypedDict, Union

import annotated_types as at

HERE = Path(__file__).resolve().parent

# Set by --smoke: every workload is called once, on the quick data, and not timed; the names of
# kestrune workloads that failed are kept here, so the run can fail instead of showing n/a.
SMOKE_FAILURES: list[str] | None = None


def install_peers() -> None:
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "-r", str(HERE / "requirements.txt")],
        check=True,
    )


def usable_cores() -> int:
    """The cores this process may run on (a CPU mask or container limit), not the machine's."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


# ---------------------------------------------------------------------------------------------
# Schemas, one per peer, describing the same set of values.

CODE_PATTERN = r"[A-Z]{3}-[0-9]{4}"


def item_class(base=TypedDict, config=None):
    import annotated_types as at

    class Item(base):
        id: int
        name: str
        price: float
        active: bool
        tags: list[int]
        note: Optional[str]
        kind: Literal["item"]
        quantity: Annotated[int, at.Ge(0), at.Le(1000)]
        code: Annotated[str, re.compile(CODE_PATTERN)]
        counts: dict[str, int]

    if config is not None:
        Item.__pydantic_config__ = config
    return Item


def tagged_typeddicts(base=TypedDict, config=None):
    classes = []
    for i in range(10):
        cls = base(f"Variant{i}", {"tag": Literal[f"v{i}"], "value": int, "label": str})
        if config is not None:
            cls.__pydantic_config__ = config
        classes.append(cls)
    return classes


def json_schema_item() -> dict:
    return {
        "type": "object",
        "properties": {
            "id": {"type": "integer"},
            "name": {"type": "string"},
            "price": {"type": "number"},
            "active": {"type": "boolean"},
            "tags": {"type": "array", "items": {"type": "integer"}},
            "note": {"type": ["string", "null"]},
            "kind": {"const": "item"},
            "quantity": {"type": "integer", "minimum": 0, "maximum": 1000},
            "code": {"type": "string", "pattern": "^" + CODE_PATTERN + "$"},
            "counts": {"type": "object", "additionalProperties": {"type": "integer"}},
        },
        "required": ["id", "name", "price", "active", "tags", "note", "kind", "quantity", "code", "counts"],
    }


def make_item(i: int, valid: bool = True) -> dict:
    item = {
        "id": i,
        "name": f"item number {i}",
        "price": i * 1.25 + 0.5,
        "active": i % 2 == 0,
        "tags": [i, i + 1, i + 2],
        "note": None if i % 3 else f"note {i}",
        "kind": "item",
        "quantity": i % 1000,
        "code": f"ABC-{i % 10000:04d}",
        "counts": {"a": i, "b": i * 2},
    }
    if not valid:
        item["quantity"] = -1
        item["tags"] = [1, "two"]
    return item


# ---------------------------------------------------------------------------------------------
# Unions and recursion on the success path: shared by the timing table and the allocation count.


def shape_classes(base=TypedDict, config=None):
    """Four records told apart by their fields alone (an untagged union)."""
    point = base("Point", {"x": float, "y": float})
    circle = base("Circle", {"center": point, "radius": float})
    rect = base("Rect", {"corner": point, "width": float, "height": float})
    label = base("Label", {"text": str, "at": point})
    classes = [point, circle, rect, label]
    if config is not None:
        for cls in classes:
            cls.__pydantic_config__ = config
    return classes


def make_shapes(count: int) -> list:
    def point(i):
        return {"x": i * 0.5, "y": i * 1.5}

    makers = [
        point,
        lambda i: {"center": point(i), "radius": i + 0.25},
        lambda i: {"corner": point(i), "width": 2.0, "height": i + 0.5},
        lambda i: {"text": f"label {i}", "at": point(i)},
    ]
    return [makers[i % 4](i) for i in range(count)]


def texts_or_numbers(count: int) -> list:
    """`count` values of `str | list[int]`, most of them lists of 100 integers."""
    return [list(range(i, i + 100)) if i % 4 else f"text {i}" for i in range(count)]


def json_value(size: int, seed: int = 7):
    """A JSON-shaped value (dicts, lists, scalars) whose text is about `size` bytes."""
    import random

    rng = random.Random(seed)

    def leaf():
        return rng.choice([None, True, False, rng.randint(-1000, 10**6), rng.random() * 100, f"text {rng.randint(0, 10**6)}"])

    def node(depth):
        if depth > 5 or rng.random() < 0.3:
            return leaf()
        if rng.random() < 0.5:
            return [node(depth + 1) for _ in range(rng.randint(1, 6))]
        return {f"key{rng.randint(0, 40)}": node(depth + 1) for _ in range(rng.randint(1, 6))}

    items = []
    length = 2
    while length < size:
        item = {"id": len(items), "data": node(0)}
        length += len(json.dumps(item)) + 2
        items.append(item)
    return items


def nested_record(i: int) -> dict:
    return {
        "id": i,
        "name": f"customer {i}",
        "active": i % 3 != 0,
        "score": i * 0.75,
        "address": {"street": f"{i} main street", "city": "springfield", "zip": f"{10000 + i % 90000}"},
        "orders": [
            {"sku": f"SKU-{i}-{j}", "quantity": j + 1, "price": 9.99 + j, "tags": ["a", "b"][: j % 3]}
            for j in range(3)
        ],
    }


def nested_record_classes(base=TypedDict, config=None):
    address = base("Address", {"street": str, "city": str, "zip": str})
    order = base("Order", {"sku": str, "quantity": int, "price": float, "tags": list[str]})
    customer = base(
        "Customer",
        {"id": int, "name": str, "active": bool, "score": float, "address": address, "orders": list[order]},
    )
    if config is not None:
        for cls in (address, order, customer):
            cls.__pydantic_config__ = config
    return customer


def json_type():
    from kestrune import recursive

    return recursive(lambda j: None | bool | int | float | str | list[j] | dict[str, j])


def success_path_validators(quick: bool):
    """(name, validator, value) of the union and recursion workloads, valid values only."""
    from kestrune import Validator

    count = 1000 if quick else 10_000
    sizes = [1_000, 27_000] if quick else [1_000, 27_000, 1_000_000, 5_000_000]
    shapes = shape_classes()
    rows = [
        (f"untagged union of 4 records, {count} values", Validator(list[Union[tuple(shapes)]]), make_shapes(count)),  # noqa: UP007
        ("list[str | list[int]], 1000 values", Validator(list[str | list[int]]), texts_or_numbers(1000)),
    ]
    for size in sizes:
        rows.append((f"recursive JSON type, {size / 1000:g} KB", Validator(json_type()), json_value(size)))
    return rows


def count_allocations(quick: bool) -> None:
    """Run in a child with the counting allocator: prints the calls of validate and is_valid."""
    import ctypes

    counter = ctypes.CDLL(None).kestrune_allocation_calls
    counter.restype = ctypes.c_ulonglong

    def calls(fn) -> int:
        fn()  # tables built, caches warm
        best = None
        for _ in range(3):
            before = counter()
            fn()
            used = counter() - before
            best = used if best is None else min(best, used)
        return best

    rows = []
    for name, v, value in success_path_validators(quick):
        rows.append((name, calls(lambda: v.validate(value)), calls(lambda: v.is_valid(value))))
    print(json.dumps(rows))


def allocation_table(quick: bool) -> list | None:
    """The allocation counts of a child run, or None where the counter cannot be built."""
    import shutil
    import tempfile

    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or platform.system() != "Linux":
        return None
    with tempfile.TemporaryDirectory() as tmp:
        lib = Path(tmp) / "malloc_count.so"
        built = subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", str(lib), str(HERE / "malloc_count.c")])
        if built.returncode != 0:
            return None
        env = dict(os.environ, LD_PRELOAD=str(lib), PYTHONMALLOC="malloc")
        args = [sys.executable, str(Path(__file__).resolve()), "--count-allocations", "--no-install"]
        if quick:
            args.append("--quick")
        out = subprocess.run(args, env=env, capture_output=True, text=True)
        if out.returncode != 0:
            print(f"  allocation count failed: {out.stderr[-300:]}", file=sys.stderr)
            if SMOKE_FAILURES is not None:
                SMOKE_FAILURES.append("12 allocations per call")
            return None
        return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------------
# Timing


def median_time(fn: Callable[[], Any], repeats: int, min_time: float) -> float:
    if SMOKE_FAILURES is not None:
        # attempt() has already made the one call a smoke run needs.
        return float("nan")
    timer = timeit.Timer(fn)
    number, elapsed = timer.autorange()
    # Scale the loop so one sample lasts about min_time.
    if elapsed < min_time:
        number = max(1, int(number * min_time / max(elapsed, 1e-9)))
    samples = [t / number for t in timer.repeat(repeat=repeats, number=number)]
    return statistics.median(samples)


class Table:
    def __init__(self) -> None:
        self.rows: list[tuple[str, str, float | None, str, float | None]] = []

    def add(self, workload: str, ours: float | None, peer: str, theirs: float | None) -> None:
        self.rows.append((workload, "kestrune", ours, peer, theirs))

    def print(self) -> None:
        header = f"{'workload':44} {'kestrune':>12} {'peer':28} {'peer time':>12} {'ratio':>7}"
        print(header)
        print("-" * len(header))
        for workload, _, ours, peer, theirs in self.rows:
            ratio = ratio_text(theirs, ours)
            print(f"{workload:44} {fmt(ours):>12} {peer:28} {fmt(theirs):>12} {ratio}")


def fmt(seconds: float | None) -> str:
    if seconds is None:
        return "n/a"
    if seconds != seconds:
        return "ran"
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} us"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def ratio_text(top: float | None, bottom: float | None) -> str:
    # A smoke run's times are NaN: it ran the call but measured nothing.
    if not top or not bottom or top != top or bottom != bottom:
        return "    n/a"
    return f"{top / bottom:7.2f}"


def attempt(
    fn: Callable[[], Any], kestrune_workload: str | None = None, peer: tuple[str, str] | None = None
) -> Callable[[], Any] | None:
    """Returns fn when one call of it works, else None (the workload is shown as n/a).

    `kestrune_workload` names a workload of kestrune's own: in a smoke run its failure fails the
    run, since a peer may lack a feature but kestrune's own paths must keep working. `peer` is
    (the peer's name, the workload) for a peer's call, whose failure is the peer's own limit."""
    try:
        fn()
    except Exception as error:  # noqa: BLE001 - a peer or a workload not supported here
        reason = f"{type(error).__name__}: {str(error)[:100]}"
        if peer is not None:
            name, workload = peer
            print(f"  skipped: the peer {name} cannot run '{workload}': it raises {reason} (its row shows n/a)", file=sys.stderr)
        elif kestrune_workload is not None:
            print(f"  skipped: kestrune's '{kestrune_workload}' raised {reason}", file=sys.stderr)
        else:
            print(f"  skipped: {reason}", file=sys.stderr)
        if kestrune_workload is not None and SMOKE_FAILURES is not None:
            SMOKE_FAILURES.append(kestrune_workload)
        return None
    return fn


def expect_raise(fn: Callable[[], Any], exc: type[BaseException]) -> Callable[[], None]:
    def run() -> None:
        try:
            fn()
        except exc:
            return
        raise AssertionError("expected the call to fail")

    return run


# ---------------------------------------------------------------------------------------------
# 9. Hostile inputs beside benign twins of the same size: the ratio is what the hostile shape
# costs (1 means nothing). Outside input must never pick the running time.


def adversarial_table(quick: bool, repeats: int, min_time: float) -> None:
    from kestrune import Validator, recursive, union

    rows: list[tuple[str, float | None, float | None]] = []

    def row(workload: str, hostile: Callable[[], Any], benign: Callable[[], Any]) -> None:
        hostile, benign = attempt(hostile, workload), attempt(benign, workload + " (twin)")
        rows.append(
            (
                workload,
                median_time(hostile, repeats, min_time) if hostile else None,
                median_time(benign, repeats, min_time) if benign else None,
            )
        )

    # Object keys of one length that differ only in their middle bytes, against varied keys.
    n = 20_000 if quick else 200_000
    pad = "k" * 12
    same_ends = "{" + ",".join(f'"{pad}{i:08d}{pad}": {i}' for i in range(n)) + "}"
    varied = "{" + ",".join(f'"{i:08d}{pad}{pad}": {i}' for i in range(n)) + "}"
    v_dict = Validator(dict[str, int])
    row(f"{n} keys sharing their ends, is_valid_json", lambda: v_dict.is_valid_json(same_ends), lambda: v_dict.is_valid_json(varied))
    row(f"{n} keys sharing their ends, load", lambda: v_dict.load(same_ends), lambda: v_dict.load(varied))

    # Walks whose unions retry recursive members, against a schema without the retry.
    depth = 10 if quick else 16
    tree = recursive(
        lambda N: union(
            {"type": Literal["dir"], "name": str, "children": list[N]},
            {"type": Literal["link"], "name": str, "children?": list[N]},
            {"type": Literal["file"], "name": str},
        )
    )
    plain_tree = recursive(lambda N: union({"type": Literal["dir"], "name": str, "children": list[N]}, {"type": Literal["file"], "name": str}))
    value: Any = {"type": "file", "name": "f"}
    for _ in range(depth):
        value = {"type": "dir", "name": "d", "children": [value]}
    row(f"tree of three record kinds, {depth} levels, is_valid", lambda: tree.is_valid(value), lambda: plain_tree.is_valid(value))

    optional_lists = recursive(lambda X: union(int, list[X], list[Optional[X]]))
    lists = recursive(lambda X: union(int, list[X]))
    nested = "[" * depth + '"x"' + "]" * depth
    row(f"lists of optional lists, {depth} levels, is_valid_json", lambda: optional_lists.is_valid_json(nested), lambda: lists.is_valid_json(nested))

    keyed = recursive(lambda X: union(int, {"k": X}, dict[int, X]))
    records = recursive(lambda X: union(int, {"k": X}))
    bad: Any = "x"
    for _ in range(depth):
        bad = {"k": bad}

    import kestrune

    def refused(v, value=bad, call="validate"):
        return expect_raise(lambda: getattr(v, call)(value), kestrune.ValidationError)

    row(f"record or int-keyed dict, {depth} levels, validate", refused(keyed), refused(records))

    # The same retries on values nested close to the limits, where a value is met at many walk
    # levels (its paths differ in length by the optional member).
    near = 121
    near_doc = "[" * near + '"x"' + "]" * near
    near_lists = json.loads(near_doc)
    row(f"lists of optional lists, {near} levels, is_valid", lambda: optional_lists.is_valid(near_lists), lambda: lists.is_valid(near_lists))
    row(f"lists of optional lists, {near} levels, validate", refused(optional_lists, near_lists), refused(lists, near_lists))
    optional_dicts = recursive(lambda X: union(int, dict[str, X], dict[str, Optional[X]]))
    dicts = recursive(lambda X: union(int, dict[str, X]))
    near_dicts_doc = '{"k": ' * near + '"x"' + "}" * near
    row(
        f"dicts of optional dicts, {near} levels, validate_json",
        refused(optional_dicts, near_dicts_doc, "validate_json"),
        refused(dicts, near_dicts_doc, "validate_json"),
    )
    inner = recursive(lambda X: union(int, list[X], list[Optional[X]]))
    middle = recursive(lambda X: union(inner, list[X], list[Optional[X]]))
    outer = recursive(lambda X: union(middle, list[X], list[Optional[X]]))
    nested_plain = recursive(lambda X: union(recursive(lambda Y: union(recursive(lambda Z: union(int, list[Z])), list[Y])), list[X]))
    at_limit = json.loads("[" * 128 + '"x"' + "]" * 128)
    row("three nested definitions, 128 levels, validate", refused(outer, at_limit), refused(nested_plain, at_limit))

    # Pattern compiles: a case-folded class repeated, against the same class without folding.
    copies = 300 if quick else 1000
    row(
        f"compile (?i)[\\u0100-\\uffff]{{{copies}}}",
        lambda: Validator(Annotated[str, re.compile(f"(?i)[\u0100-\uffff]{{{copies}}}")]),
        lambda: Validator(Annotated[str, re.compile(f"[\u0100-\uffff]{{{copies}}}")]),
    )
    row(
        "compile (?i)(?:[\\u0100-\\uffff]{1500}){3}",
        lambda: Validator(Annotated[str, re.compile("(?i)(?:[\u0100-\uffff]{1500}){3}")]),
        lambda: Validator(Annotated[str, re.compile("(?:[\u0100-\uffff]{1500}){3}")]),
    )

    # Relations whose rhs is a union of many literals: each member asks the oracle about the
    # lhs, so per-member work that is not paid from the budget shows here.

    many = 2000 if quick else 20_000
    literals = Validator(Literal[tuple(range(many))])
    members = enum.Enum("Members", {f"M{i}": i for i in range(512)})
    v_members = Validator(members)
    row(f"int within {many} int literals, relation_to", lambda: Validator(int).relation_to(literals), lambda: Validator(str).relation_to(literals))
    row(
        f"enum of 512 members within {many} int literals",
        lambda: v_members.relation_to(literals),
        lambda: Validator(Literal[members.M0]).relation_to(literals),
    )

    # Retried members that call user code or report the same violations twice, against the
    # same schema with a plain leaf: an intersection of two list members, an Enum class, a
    # predicate and an ABC, each 18 levels down.
    retried = 18
    from kestrune import intersection

    class Kind(enum.Enum):
        A = "a"
        B = "b"

    class Marker(abc.ABC):
        pass

    Marker.register(int)
    both_lists = recursive(lambda r: int | intersection(list[r], list[Optional[r]]))
    one_list = recursive(lambda r: int | list[r])
    around_text = "[" * retried + '"x"' + "]" * retried
    row(
        f"intersection of two lists, {retried} levels, validate_json",
        refused(both_lists, around_text, "validate_json"),
        refused(one_list, around_text, "validate_json"),
    )
    enum_tree = recursive(lambda t: union({"kind": Kind, "children": list[t]}, {"name": str, "children": list[t]}))
    str_tree = recursive(lambda t: union({"kind": str, "children": list[t]}, {"name": str, "children": list[t]}))
    node: Any = {"name": "x", "kind": "a", "children": [1]}
    for _ in range(retried):
        node = {"name": "x", "kind": "a", "children": [node]}
    tree_doc = json.dumps(node)
    row(f"Enum tree, {retried} levels, validate_json", refused(enum_tree, tree_doc, "validate_json"), refused(str_tree, tree_doc, "validate_json"))
    positive = recursive(lambda r: union(Annotated[int, at.Predicate(lambda x: x > 0)], list[r], list[Optional[r]]))
    plain = recursive(lambda r: union(Annotated[int, at.Gt(0)], list[r], list[Optional[r]]))
    around_minus = "[" * retried + "-1" + "]" * retried
    row(f"predicate in retried lists, {retried} levels, is_valid_json", lambda: positive.is_valid_json(around_minus), lambda: plain.is_valid_json(around_minus))
    row(f"predicate in retried lists, {retried} levels, validate_json", refused(positive, around_minus, "validate_json"), refused(plain, around_minus, "validate_json"))
    abc_lists = recursive(lambda r: union(Marker, list[r], list[Optional[r]]))
    int_lists = recursive(lambda r: union(int, list[r], list[Optional[r]]))
    row(f"ABC in retried lists, {retried} levels, validate_json", refused(abc_lists, around_text, "validate_json"), refused(int_lists, around_text, "validate_json"))

    # A predicate on every record of a chain, beside the same records side by side under one
    # root: converting each record with its whole subtree afresh costs the chain's length over
    # two times more.
    links = 45  # the chain nests 2 levels per record, within the parser's 201 levels
    per = 2000 if quick else 10_000
    checked_records = recursive(
        lambda t: intersection(
            {"name": str, "children": list[t], "data?": list[int]}, Annotated[dict, at.Predicate(lambda d: isinstance(d, dict))]
        )
    )

    def record(i, children):
        return {"name": f"n{i}", "children": children, "data": list(range(i * per, (i + 1) * per))}

    chained: Any = record(0, [])
    for i in range(1, links):
        chained = record(i, [chained])
    side_by_side = record(links - 1, [record(i, []) for i in range(links - 1)])
    chained_doc, side_doc = json.dumps(chained), json.dumps(side_by_side)
    row(
        f"dict predicate on {links} chained records, is_valid_json",
        lambda: checked_records.is_valid_json(chained_doc),
        lambda: checked_records.is_valid_json(side_doc),
    )
    # A predicate on every string of the recursive JSON type: validate_json and load of a member
    # beside is_valid_json of it (the twin is the same document, through the answering call).
    identifiers = recursive(
        lambda j: union(None, bool, int, float, Annotated[str, at.Predicate(str.isidentifier)], list[j], dict[str, j])
    )
    count = 5_000 if quick else 60_000
    words = json.dumps([[f"w{i}_{j}" for j in range(6)] + [i, i * 0.5, i % 2 == 0, None, {"k": f"v{i}"}] for i in range(count)])
    size = f"{len(words) / 1e6:.1f} MB"
    row(
        f"str predicate in the JSON type, {size}, validate_json",
        lambda: identifiers.validate_json(words),
        lambda: identifiers.is_valid_json(words),
    )
    row(f"str predicate in the JSON type, {size}, load", lambda: identifiers.load(words), lambda: identifiers.is_valid_json(words))

    header = f"{'hostile input':52} {'hostile':>12} {'benign twin':>12} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    for workload, hostile, benign in rows:
        ratio = ratio_text(hostile, benign)
        print(f"{workload:52} {fmt(hostile):>12} {fmt(benign):>12} {ratio}")


# ---------------------------------------------------------------------------------------------
# 13. What a report costs beside the answer: validate against is_valid (and validate_json against
# is_valid_json) on the same non-member, for the shapes whose unions and intersections retry the
# same values, from far within the limits to past them.


def report_cost_table(quick: bool, repeats: int, min_time: float) -> None:
    import kestrune
    from kestrune import intersection, recursive, union

    class Kind(enum.Enum):
        A = "a"
        B = "b"

    def nest(depth: int, leaf: Any, wrap: Callable[[Any], Any]) -> Any:
        for _ in range(depth):
            leaf = wrap(leaf)
        return leaf

    def enum_tree(depth: int) -> Any:
        # A level of the tree is a record and a list: `depth` counts both, as JSON nests them.
        node: Any = {"name": "x", "kind": "a", "children": [1]}
        for _ in range(depth // 2 - 1):
            node = {"name": "x", "kind": "a", "children": [node]}
        return node

    def self_holding(depth: int) -> Any:
        loop: dict = {}
        loop["k"] = loop
        return [loop, nest(depth, "x", lambda x: [x])]

    shapes = [
        (
            "lists retried six ways",
            recursive(
                lambda r: union(
                    list[Optional[r]], list[list[Optional[r]]], list[Optional[list[Optional[r]]]], list[union(r, str, None)], tuple[r, ...], int
                )
            ),
            lambda d: nest(d, 1.5, lambda x: [x]),
        ),
        ("intersection of two lists", recursive(lambda r: int | intersection(list[r], list[Optional[r]])), lambda d: nest(d, "x", lambda x: [x])),
        (
            "intersection of two records",
            recursive(lambda r: intersection({"a": Optional[r], str: object}, {"a": Optional[r], "b?": int, str: object})),
            lambda d: nest(d, "x", lambda x: {"a": x}),
        ),
        ("Enum tree", recursive(lambda t: union({"kind": Kind, "children": list[t]}, {"name": str, "children": list[t]})), enum_tree),
        (
            "predicate in retried lists",
            recursive(lambda r: union(Annotated[int, at.Predicate(lambda x: x > 0)], list[r], list[Optional[r]])),
            lambda d: nest(d, -1, lambda x: [x]),
        ),
        ("self-holding value beside a deep one", recursive(lambda r: union(int, list[r], list[Optional[r]], dict[str, r])), self_holding),
    ]
    depths = [20, 100] if quick else [20, 100, 127, 140, 200]
    # is_valid stops at the first violation it meets; validate goes on to find every one (the
    # value that holds itself is refused at once, its deep neighbour must still be walked).
    header = f"{'13 report against answer, non-members':46} {'depth':>5} {'is_valid':>10} {'validate':>10} {'ratio':>7} {'is_valid_json':>13} {'validate_json':>13} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    for name, v, make in shapes:
        for depth in depths:
            value = make(depth)
            try:
                document = json.dumps(value)
            except ValueError:  # a value that holds itself
                document = None

            def refused(call: Callable[[], Any]) -> Callable[[], None]:
                return expect_raise(call, kestrune.ValidationError)

            timed = []
            for fn in (
                lambda: v.is_valid(value),
                refused(lambda: v.validate(value)),
                (lambda: v.is_valid_json(document)) if document else None,
                refused(lambda: v.validate_json(document)) if document else None,
            ):
                fn = attempt(fn, f"{name}, {depth} levels") if fn else None
                timed.append(median_time(fn, repeats, min_time) if fn else None)
            print(
                f"{name:46} {depth:>5} {fmt(timed[0]):>10} {fmt(timed[1]):>10} {ratio_text(timed[1], timed[0])} "
                f"{fmt(timed[2]):>13} {fmt(timed[3]):>13} {ratio_text(timed[3], timed[2])}"
            )


# ---------------------------------------------------------------------------------------------
# Hostile shapes that cost seconds or gigabytes where the walk does too much per value: each call
# runs in a child process under a time limit and an address-space cap, so such a row shows
# "over N s" or "out of memory" instead of holding up (or taking down) the whole run.


def address_space() -> int | None:
    """The bytes of address space this process has mapped (Linux), the base of a child's cap."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return None


def guarded_time(
    fn: Callable[[], Any], workload: str, seconds: float, memory: int, repeats: int, min_time: float
) -> float | str | None:
    """The median time of fn, measured in a forked child whose address space may grow by `memory`
    bytes and whose first call must end within `seconds`; else the text of the limit it met, or
    None when the call raised (shown as n/a)."""
    if not hasattr(os, "fork"):
        fn = attempt(fn, workload)
        return median_time(fn, repeats, min_time) if fn else None
    import resource
    import select

    import kestrune
    from kestrune import Validator

    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: reports on the pipe, one line after the first call, one at the end
        try:
            os.close(read_end)
            # The walk's thread-local state is allocated at its first use in a thread; past the
            # cap that allocation fails inside the C library, which aborts instead of raising.
            attempt(expect_raise(lambda: Validator(int).validate("x"), kestrune.ValidationError))
            base = address_space()
            if base is not None:
                resource.setrlimit(resource.RLIMIT_AS, (base + memory, resource.RLIM_INFINITY))
            try:
                fn()
                os.write(write_end, b'{"first": true}\n')
                message: dict[str, Any] = {"time": median_time(fn, repeats, min_time)}
            except MemoryError:
                message = {"memory": True}
            except Exception as error:  # noqa: BLE001 - shown as the parent's attempt() shows it
                message = {"error": f"{type(error).__name__}: {str(error)[:100]}"}
            os.write(write_end, (json.dumps(message) + "\n").encode())
        finally:
            os._exit(0)
    os.close(write_end)
    received = b""
    # The first call has `seconds`; the timing after it a few calls of at most that long each.
    deadlines = [seconds, (repeats + 3) * seconds + 5]
    try:
        with os.fdopen(read_end, "rb", buffering=0) as pipe:
            while deadlines and received.count(b"\n") < 2:
                ready, _, _ = select.select([pipe], [], [], deadlines[0])
                if not ready:
                    break
                chunk = pipe.read(4096)
                if not chunk:
                    break
                received += chunk
                if b"\n" in received and len(deadlines) == 2:
                    deadlines.pop(0)
    finally:
        if received.count(b"\n") < 2:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    lines = [json.loads(line) for line in received.splitlines()]
    final = lines[-1] if lines and "first" not in lines[-1] else None
    if final is None:
        if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL:
            return f"over {seconds:g} s" if not lines else f"over {seconds:g} s/call"
        # An allocation that failed where nothing could raise MemoryError ends the child.
        if os.WIFSIGNALED(status):
            return f"died (signal {os.WTERMSIG(status)})"
        return f"died (status {os.WEXITSTATUS(status)})"
    if final.get("memory"):
        return f"out of memory ({memory >> 20} MB)"
    if "error" in final:
        print(f"  skipped: kestrune's '{workload}' raised {final['error']}", file=sys.stderr)
        if SMOKE_FAILURES is not None:
            SMOKE_FAILURES.append(workload)
        return None
    return final["time"]


# ---------------------------------------------------------------------------------------------
# 14. Schemas that call user code beside twins that call none, and large non-members beside their
# valid twins, each call in a guarded child: a schema that never retries costs what its calls
# cost, and a report costs about its answer and its size. 1 means nothing more.


@dataclasses.dataclass
class Point:
    x: int
    y: int
    name: str


class PointDict(TypedDict):
    x: int
    y: int
    name: str


class Colour(enum.Enum):
    RED = 1
    GREEN = 2
    BLUE = 3


class Event(TypedDict):
    colour: Colour
    name: Annotated[str, at.Predicate(str.isidentifier)]
    count: int


class PlainEvent(TypedDict):
    colour: Literal[1, 2, 3]
    name: Annotated[str, at.MinLen(1)]
    count: int


def user_code_table(quick: bool, repeats: int, min_time: float) -> None:
    from kestrune import Validator, recursive, union

    rows = GuardedRows(quick, repeats, min_time)
    row, refused = rows.row, rows.refused

    n = 20_000 if quick else 200_000
    points, point_dicts = [Point(i, -i, "p") for i in range(n)], [{"x": i, "y": -i, "name": "p"} for i in range(n)]
    v_points, v_point_dicts = Validator(list[Point]), Validator(list[PointDict])
    for method in ("is_valid", "validate"):
        row(f"list[dataclass] / list[TypedDict], {n}: {method}", lambda m=method: getattr(v_points, m)(points), lambda m=method: getattr(v_point_dicts, m)(point_dicts))
    numbers = list(range(n))
    numbers_doc = json.dumps(numbers).encode()
    predicate = Validator(list[Annotated[int, at.Predicate(lambda k: k >= 0)]])
    bound = Validator(list[Annotated[int, at.Ge(0)]])
    for method, value in (("is_valid", numbers), ("validate", numbers), ("is_valid_json", numbers_doc), ("load", numbers_doc)):
        row(f"list[int] predicate / bound, {n}: {method}", lambda m=method, x=value: getattr(predicate, m)(x), lambda m=method, x=value: getattr(bound, m)(x))
    r = n // 10
    events = [{"colour": list(Colour)[i % 3], "name": f"e_{i}", "count": i} for i in range(r)]
    plain_events = [{"colour": 1 + i % 3, "name": f"e_{i}", "count": i} for i in range(r)]
    v_events, v_plain = Validator(list[Event]), Validator(list[PlainEvent])
    for method in ("is_valid", "validate"):
        row(f"list[Enum and predicate record] / literal record, {r}: {method}", lambda m=method: getattr(v_events, m)(events), lambda m=method: getattr(v_plain, m)(plain_events))

    # Many valid recursive values and one bad leaf at the end, beside all valid.
    count = 2_000 if quick else 20_000

    def chains(bad: bool) -> list:
        out = []
        for i in range(count):
            value: Any = "x" if bad and i == count - 1 else i
            for _ in range(30):
                value = {"neg": value}
            out.append(value)
        return out

    v_chains = Validator(list[recursive(lambda t: union(int, {"neg": t}))])
    bad_chains, good_chains = chains(True), chains(False)
    bad_doc, good_doc = json.dumps(bad_chains).encode(), json.dumps(good_chains).encode()
    row(f"{count} chains 30 deep, last bad / valid: validate", refused(v_chains, bad_chains), lambda: v_chains.validate(good_chains))
    row(f"{count} chains 30 deep, last bad / valid: fail_fast", refused(v_chains, bad_chains, fail_fast=True), lambda: v_chains.validate(good_chains, fail_fast=True))
    row(f"{count} chains 30 deep, last bad / valid: validate_json", refused(v_chains, bad_doc, "validate_json"), lambda: v_chains.validate_json(good_doc))
    row(f"{count} chains 30 deep, last bad / valid: load", refused(v_chains, bad_doc, "load"), lambda: v_chains.load(good_doc))

    # The JSON type with a predicate on its lists and dicts: a float in every record (fail-fast
    # below the union) beside a valid twin, and the valid one beside the type without predicates.
    records = 8_000 if quick else 80_000
    checked = Validator(recursive(lambda j: union(None, int, str, Annotated[list[j], at.Predicate(bool)], Annotated[dict[str, j], at.Predicate(bool)])))
    plain = Validator(recursive(lambda j: union(None, int, str, list[j], dict[str, j])))
    good = [[{"a": [i, "s"], "b": {"c": [i]}} for i in range(records)]]
    bad = [[{"a": [i, 1.5], "b": {"c": [i]}} for i in range(records)]]
    good_text, bad_text = json.dumps(good).encode(), json.dumps(bad).encode()
    row(f"JSON type, container predicates, {records} records, bad / valid: fail_fast", refused(checked, bad, fail_fast=True), lambda: checked.validate(good, fail_fast=True))
    row(
        f"JSON type, container predicates, {records} records, bad / valid: validate_json fail_fast",
        refused(checked, bad_text, "validate_json", fail_fast=True),
        lambda: checked.validate_json(good_text, fail_fast=True),
    )
    for method in ("is_valid_json", "validate_json", "load"):
        row(f"JSON type, container predicates / none, {records} records: {method}", lambda m=method: getattr(checked, m)(good_text), lambda m=method: getattr(plain, m)(good_text))

    rows.print("14 user code / none, non-member / member, each in a guarded child", "call", "twin", 84, 16)


def identifier_texts(value: Any) -> Any:
    """The value with every string turned into an identifier ("text 12" into "text_12")."""
    if isinstance(value, str):
        return value.replace(" ", "_")
    if isinstance(value, list):
        return [identifier_texts(item) for item in value]
    if isinstance(value, dict):
        return {key: identifier_texts(item) for key, item in value.items()}
    return value


def ring_of_lists(length: int) -> list[list]:
    """`length` lists, each holding the next and the last the first."""
    lists: list[list] = [[] for _ in range(length)]
    for i, item in enumerate(lists):
        item.append(lists[(i + 1) % length])
    return lists


class GuardedRows:
    """Rows of a table whose calls each run in a guarded child (`guarded_time`), beside a twin."""

    def __init__(self, quick: bool, repeats: int, min_time: float) -> None:
        self.seconds = 2.0 if quick else 10.0
        self.memory = 1 << 30
        self.repeats, self.min_time = repeats, min_time
        self.rows: list[tuple[str, float | str | None, float | str | None]] = []

    def row(self, workload: str, call: Callable[[], Any], twin: Callable[[], Any]) -> None:
        timed = [
            guarded_time(fn, name, self.seconds, self.memory, self.repeats, self.min_time)
            for fn, name in ((call, workload), (twin, workload + " (twin)"))
        ]
        self.rows.append((workload, timed[0], timed[1]))

    @staticmethod
    def refused(v: Any, value: Any, call: str = "validate", **kwargs: Any) -> Callable[[], None]:
        import kestrune

        return expect_raise(lambda: getattr(v, call)(value, **kwargs), kestrune.ValidationError)

    def print(self, title: str, first: str, second: str, width: int, column: int) -> None:
        header = f"{title:{width}} {first:>{column}} {second:>{column}} {'ratio':>7}"
        print(header)
        print("-" * len(header))
        for workload, call, twin in self.rows:
            shown = [item if isinstance(item, str) else fmt(item) for item in (call, twin)]
            ratio = ratio_text(call, twin) if not isinstance(call, str) and not isinstance(twin, str) else "    n/a"
            print(f"{workload:{width}} {shown[0]:>{column}} {shown[1]:>{column}} {ratio}")


def guarded_table(quick: bool, repeats: int, min_time: float) -> None:
    from kestrune import Validator, complement, intersection, recursive, union

    rows = GuardedRows(quick, repeats, min_time)
    row, refused = rows.row, rows.refused

    # Records that fail a union of two TypedDicts and all hold one shared list of n items: the
    # list is one value, to be looked at once, not once per record. It holds what keeps a walk
    # off its plain path: a datetime (an object the walk cannot read as data), the list itself,
    # or records looked at by nothing but a predicate on the field holding the list.
    n = 1_000 if quick else 8_000
    cat = TypedDict("Cat", {"name": str, "lives": int})
    dog = TypedDict("Dog", {"name": str, "good": bool})
    toys = NotRequired[Annotated[list, at.Predicate(lambda items: len(items) > 0)]]
    checked_cat = TypedDict("CheckedCat", {"name": str, "lives": int, "toys": toys})
    checked_dog = TypedDict("CheckedDog", {"name": str, "good": bool, "toys": toys})
    pets = Validator(list[Union[cat, dog]])  # noqa: UP007
    checked_pets = Validator(list[Union[checked_cat, checked_dog]])  # noqa: UP007
    with_datetime: list = list(range(n - 1)) + [datetime.datetime(2024, 1, 1)]
    holding_itself: list = list(range(n - 1))
    holding_itself.append(holding_itself)
    of_records = [{"name": f"toy {i}", "lives": i} for i in range(n)]
    alone = [{"name": f"pet {i}", "lives": "nine"} for i in range(n)]
    for what, v, shared in (
        ("a datetime", pets, with_datetime),
        ("itself", pets, holding_itself),
        ("records (predicate)", checked_pets, of_records),
    ):
        holding = [{"name": f"pet {i}", "lives": "nine", "toys": shared} for i in range(n)]
        row(f"list[Cat | Dog], {n} share a list holding {what}: validate", refused(v, holding), refused(v, alone))

    # The JSON type with a predicate on its strings: the predicate needs Python strings, never
    # the whole document as Python objects; the twin is the same document, answered yes or no.
    checked_json = recursive(
        lambda j: union(None, bool, int, float, Annotated[str, at.Predicate(str.isidentifier)], list[j], dict[str, j])
    )
    document = json.dumps(identifier_texts(json_value(300_000 if quick else 3_000_000))).encode()
    size = f"{len(document) / 1e6:.1f} MB"
    row(f"JSON type, identifier strings, {size}: validate_json", lambda: checked_json.validate_json(document), lambda: checked_json.is_valid_json(document))
    row(f"JSON type, identifier strings, {size}: load", lambda: checked_json.load(document), lambda: checked_json.is_valid_json(document))

    # Non-members of a wide literal union: a violation names 64 alternatives, whatever the width.
    width = 1_000 if quick else 10_000
    outside_texts = json.dumps([f"other {i}" for i in range(1_000)])
    outside_ints = json.dumps([width + i for i in range(1_000)])
    texts = Validator(list[Literal[tuple(f"word {i}" for i in range(width))]])
    numbers = Validator(list[Literal[tuple(range(width))]])
    plain_texts = Validator(list[str])
    ints = json.dumps(list(range(1_000)))
    row(f"1000 strings outside {width} literals: validate_json", refused(texts, outside_texts, "validate_json"), refused(plain_texts, ints, "validate_json"))
    row(f"1000 ints outside {width} literals: validate_json", refused(numbers, outside_ints, "validate_json"), refused(plain_texts, ints, "validate_json"))

    # int keys that are multiples of 2**40, every value refused: sets keyed by ints must not
    # hash them by their low bits alone.
    keys = 4_000 if quick else 40_000
    by_int = Validator(dict[int, str])
    spread = {i << 40: i for i in range(keys)}
    consecutive = {i: i for i in range(keys)}
    row(f"dict[int, str], {keys} keys i << 40: validate", refused(by_int, spread), refused(by_int, consecutive))

    # A predicate on every record of a chain: each record is built as a Python object once, not
    # once per record above it.
    records = 20 if quick else 60

    def data_chain(length: int, per_record: int) -> dict:
        node: dict = {"name": "leaf", "children": []}
        for i in range(length - 1):
            node = {"name": f"node {i}", "children": [node], "data": list(range(i, i + per_record))}
        return node

    checked_tree = recursive(
        lambda t: intersection({"name": str, "children": list[t], "data?": list[int]}, Annotated[dict, at.Predicate(lambda d: "name" in d)])
    )
    tree_doc = json.dumps(data_chain(records, 7_000)).encode()
    row(
        f"chain of {records} records, predicate each, {len(tree_doc) / 1e6:.1f} MB: is_valid_json",
        lambda: checked_tree.is_valid_json(tree_doc),
        lambda: checked_tree.validate_json(tree_doc),
    )

    # Chains of lists near the nesting limit under an intersection of two list members, against
    # one list member: the report may cost what the answer costs, in time and memory.
    both_lists = recursive(lambda r: int | intersection(list[r], list[Optional[r]]))
    one_list = recursive(lambda r: int | list[r])
    chains: list = []
    for _ in range(4 if quick else 40):
        chain: Any = "x"
        for _ in range(122):
            chain = [chain]
        chains.append(chain)
    row(f"{len(chains)} chains of lists 122 deep, two list members: validate", refused(both_lists, chains), refused(one_list, chains))
    row(
        f"{len(chains)} chains of lists 122 deep, two list members: fail_fast",
        refused(both_lists, chains, fail_fast=True),
        refused(one_list, chains, fail_fast=True),
    )

    # Rings of lists: a walk that forgets where it has been unfolds each list once per path.
    length = 12 if quick else 22
    ring = ring_of_lists(length)[0]
    row(f"ring of {length} lists, two list members: validate", refused(both_lists, ring), refused(one_list, ring))
    # A complement inside the recursion: the answer at a list depends on which lists are open
    # on the path, which a walk must not enumerate.
    length = 14 if quick else 40
    lists = ring_of_lists(length)
    lists[-1].append([[]])
    negated = recursive(lambda r: union(list[complement(r)], list[r]))
    lists_only = recursive(lambda r: list[r])
    row(f"ring of {length} lists and [[]], complement: is_valid", lambda: negated.is_valid(lists[0]), lambda: lists_only.is_valid(lists[0]))

    rows.print("hostile input, each call in a guarded child", "hostile", "benign twin", 72, 20)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small data and few repeats")
    parser.add_argument("--smoke", action="store_true", help="the quick data, each workload called once, untimed")
    parser.add_argument("--no-install", action="store_true", help="do not install the peers first")
    parser.add_argument("--count-allocations", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.smoke:
        global SMOKE_FAILURES
        SMOKE_FAILURES = []
        args.quick = True
    if args.count_allocations:
        count_allocations(args.quick)
        return 0
    if not args.no_install:
        install_peers()

    import beartype.door
    import fastjsonschema
    import jsonschema
    import msgspec
    import pydantic
    import typeguard

    import kestrune
    from kestrune import Validator

    count = 1000 if args.quick else 10_000
    repeats = 3 if args.quick else 7
    min_time = 0.02 if args.quick else 0.2
    table = Table()

    def run(workload: str, ours: Callable | None, peers: list[tuple[str, Callable | None]]) -> None:
        ours = attempt(ours, workload) if ours else None
        t_ours = median_time(ours, repeats, min_time) if ours else None
        for name, peer in peers:
            peer = attempt(peer, peer=(name, workload)) if peer else None
            t_peer = median_time(peer, repeats, min_time) if peer else None
            table.add(workload, t_ours, name, t_peer)

    import typing_extensions

    Item = item_class()
    # pydantic reads TypedDicts from typing_extensions on this Python, and takes its strict
    # setting from the class itself.
    strict = pydantic.ConfigDict(strict=True)
    PItem = item_class(typing_extensions.TypedDict, strict)
    item = make_item(7)
    items = [make_item(i) for i in range(count)]
    mixed = [make_item(i, valid=i % 10 != 9) for i in range(count)]

    ta_item = pydantic.TypeAdapter(PItem)
    ta_items = pydantic.TypeAdapter(list[PItem])

    class MItem(TypedDict):
        id: int
        name: str
        price: float
        active: bool
        tags: list[int]
        note: Optional[str]
        kind: Literal["item"]
        quantity: Annotated[int, msgspec.Meta(ge=0, le=1000)]
        code: Annotated[str, msgspec.Meta(pattern="^" + CODE_PATTERN + "$")]
        counts: dict[str, int]

    fjs_item = fastjsonschema.compile(json_schema_item())
    fjs_items = fastjsonschema.compile({"type": "array", "items": json_schema_item()})
    js_items = jsonschema.Draft202012Validator({"type": "array", "items": json_schema_item()})
    js_item = jsonschema.Draft202012Validator(json_schema_item())

    v_item = attempt(lambda: Validator(Item), "compile the flat record")
    v_item = Validator(Item) if v_item else None
    v_items = Validator(list[Item]) if v_item else None

    # 1. One flat record.
    run(
        "1 flat record, valid",
        (lambda: v_item.is_valid(item)) if v_item else None,
        [
            ("pydantic validate_python", lambda: ta_item.validate_python(item)),
            ("msgspec convert strict", lambda: msgspec.convert(item, MItem, strict=True)),
            ("fastjsonschema", lambda: fjs_item(item)),
            ("jsonschema", lambda: js_item.validate(item)),
            ("beartype is_bearable", lambda: beartype.door.is_bearable(item, Item)),
            ("typeguard check_type", lambda: typeguard.check_type(item, Item)),
        ],
    )

    # 2. A list of records.
    all_items = typeguard.CollectionCheckStrategy.ALL_ITEMS
    run(
        f"2 list of {count} records, valid",
        (lambda: v_items.is_valid(items)) if v_items else None,
        [
            ("pydantic validate_python", lambda: ta_items.validate_python(items)),
            ("msgspec convert strict", lambda: msgspec.convert(items, list[MItem], strict=True)),
            ("fastjsonschema", lambda: fjs_items(items)),
            ("jsonschema", lambda: js_items.validate(items)),
            ("beartype is_bearable", lambda: beartype.door.is_bearable(items, list[Item])),
            (
                "typeguard check_type (all)",
                lambda: typeguard.check_type(items, list[Item], collection_check_strategy=all_items),
            ),
        ],
    )

    # 3. 10% invalid: kestrune stops at the first violation, pydantic collects them all.
    if v_items:
        ours3 = expect_raise(lambda: v_items.validate(mixed, fail_fast=True), kestrune.ValidationError)
        ours3_all = expect_raise(lambda: v_items.validate(mixed), kestrune.ValidationError)
    else:
        ours3 = ours3_all = None
    run(
        "3 10% invalid, kestrune fail_fast",
        ours3,
        [
            ("pydantic (every violation)", expect_raise(lambda: ta_items.validate_python(mixed), pydantic.ValidationError)),
            ("msgspec convert (first)", expect_raise(lambda: msgspec.convert(mixed, list[MItem], strict=True), msgspec.ValidationError)),
        ],
    )
    run(
        "3 10% invalid, kestrune every violation",
        ours3_all,
        [("pydantic (every violation)", expect_raise(lambda: ta_items.validate_python(mixed), pydantic.ValidationError))],
    )

    # 4. A tagged union of ten TypedDicts.
    variants = tagged_typeddicts()
    p_variants = tagged_typeddicts(typing_extensions.TypedDict, strict)
    p_tagged = Union[tuple(p_variants)]  # noqa: UP007
    union_values = [{"tag": f"v{i % 10}", "value": i, "label": f"label {i}"} for i in range(count)]
    tagged = Union[tuple(variants)]  # noqa: UP007
    ta_union = pydantic.TypeAdapter(list[Annotated[p_tagged, pydantic.Field(discriminator="tag")]])
    structs = [msgspec.defstruct(f"S{i}", [("value", int), ("label", str)], tag_field="tag", tag=f"v{i}") for i in range(10)]
    try:
        v_union = Validator(list[tagged])
    except Exception:  # noqa: BLE001
        v_union = None
    run(
        f"4 list of {count} tagged-union values",
        (lambda: v_union.is_valid(union_values)) if v_union else None,
        [
            ("pydantic discriminated", lambda: ta_union.validate_python(union_values)),
            ("msgspec convert tagged", lambda: msgspec.convert(union_values, list[Union[tuple(structs)]], strict=True)),  # noqa: UP007
        ],
    )

    # 5. A JSON document holding workload 2.
    document = json.dumps(items).encode()
    m_decoder = msgspec.json.Decoder(list[MItem])
    json_peers = [
        ("msgspec json decode typed", lambda: m_decoder.decode(document)),
        ("pydantic validate_json", lambda: ta_items.validate_json(document)),
        ("json.loads + fastjsonschema", lambda: fjs_items(json.loads(document))),
    ]
    size = f"{len(document) / 1e6:.1f} MB"
    run(f"5 JSON {size}: validate_json", (lambda: v_items.validate_json(document)) if v_items else None, json_peers)
    run(f"5 JSON {size}: load", (lambda: v_items.load(document)) if v_items else None, json_peers[:1])
    run(f"5 JSON {size}: is_valid_json", (lambda: v_items.is_valid_json(document)) if v_items else None, json_peers[:1])
    run("5 JSON: json.loads alone (reference)", None, [("json.loads", lambda: json.loads(document))])

    # 6. Whole-text pattern matching of short strings.
    compiled = re.compile(CODE_PATTERN)
    strings = [f"{'ABC' if i % 3 else 'abc'}-{i % 10000:04d}" for i in range(count)]
    matching = [f"ABC-{i % 10000:04d}" for i in range(count)]
    try:
        v_code = Validator(Annotated[str, compiled])
        v_codes = Validator(list[Annotated[str, compiled]])
    except Exception:  # noqa: BLE001
        v_code = v_codes = None
    run(
        f"6 pattern, {count} strings one call each",
        (lambda: [v_code.is_valid(s) for s in strings]) if v_code else None,
        [("re.fullmatch (compiled)", lambda: [compiled.fullmatch(s) for s in strings])],
    )
    run(
        f"6 pattern, list of {count} matching strings",
        (lambda: v_codes.is_valid(matching)) if v_codes else None,
        [("re.fullmatch (compiled) loop", lambda: all(compiled.fullmatch(s) for s in matching))],
    )

    # 7. Compiling the schemas.
    wide_fields = {f"field{i}": [int, str, float, bool, Optional[str]][i % 5] for i in range(50)}
    Wide = TypedDict("Wide", wide_fields)

    def pydantic_wide():
        cls = typing_extensions.TypedDict("Wide", wide_fields)
        cls.__pydantic_config__ = strict
        return pydantic.TypeAdapter(cls)
    run(
        "7 compile the flat record",
        lambda: Validator(item_class()),
        [
            ("pydantic TypeAdapter", lambda: pydantic.TypeAdapter(item_class(typing_extensions.TypedDict, strict))),
            ("msgspec Decoder", lambda: msgspec.json.Decoder(MItem)),
        ],
    )
    run(
        "7 compile the tagged union",
        lambda: Validator(list[tagged]),
        [("pydantic TypeAdapter", lambda: pydantic.TypeAdapter(list[Annotated[p_tagged, pydantic.Field(discriminator="tag")]]))],
    )
    run(
        "7 compile a 50-field TypedDict",
        lambda: Validator(Wide),
        [
            ("pydantic TypeAdapter", pydantic_wide),
            ("msgspec Decoder", lambda: msgspec.json.Decoder(Wide)),
        ],
    )

    class Alarm(Exception):
        pass

    def raise_alarm(signum: int, frame: Any) -> None:
        raise Alarm

    # An alarm due 5 ms into a compile of hundreds of patterns, each milliseconds long to build
    # (seconds in all, or a refusal of a pattern too large at the end): the time until the
    # handler's exception leaves the compile, which must be its exception and not the refusal.
    class PatternMarker:
        def __init__(self, pattern: str) -> None:
            self.pattern = pattern

    def patterns_spec(patterns: list[str]) -> Any:
        return tuple[tuple(Annotated[str, PatternMarker(p)] for p in patterns)]

    def alarm_during_compile(spec: Any) -> Callable[[], None]:
        compile_spec = expect_raise(lambda: Validator(spec), Alarm)

        def interrupted() -> None:
            old = signal.signal(signal.SIGALRM, raise_alarm)
            signal.setitimer(signal.ITIMER_REAL, 0.005)
            try:
                compile_spec()
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, old)

        return interrupted

    if hasattr(signal, "setitimer"):
        for n in (100, 400):
            folded = patterns_spec(["(?i)(?:[\u0100-\uffff]{%d}){3}" % (1400 + i) for i in range(n)])
            run(f"7 alarm at 5 ms compiling {n} folded patterns", alarm_during_compile(folded), [("(no peer)", None)])
        refused = patterns_spec([".{0,%d}" % (3000 + i) for i in range(400)])
        run("7 alarm at 5 ms compiling 400 patterns, some refused", alarm_during_compile(refused), [("(no peer)", None)])

    # 9. Relations: one query per call, the other operand compiled each time.
    rec20 = TypedDict("Rec20", {f"f{i}": int for i in range(20)})
    rec20_wide = TypedDict("Rec20Wide", {f"f{i}": Union[int, str] for i in range(20)})  # noqa: UP007
    wide_variants = [
        TypedDict(f"Wide{i}", {"tag": Literal[f"v{i}", "other"], "value": Union[int, str], "label": str})  # noqa: UP007
        for i in range(10)
    ]
    wide_tagged = Union[tuple(wide_variants)]  # noqa: UP007
    nested, nested_wide = int, Union[int, str]  # noqa: UP007
    for _ in range(10):
        nested, nested_wide = list[nested], list[nested_wide]
    small_literals = Literal[tuple(range(100))]
    large_literals = Literal[tuple(range(200))]

    class Root:
        pass

    hierarchy = [Root]
    for i in range(10):
        hierarchy.append(type(f"Level{i}", (hierarchy[-1],), {}))
    leaf_class = hierarchy[-1]
    recursive_list = kestrune.recursive(lambda s: Union[int, list[s]])  # noqa: UP007
    recursive_wide = kestrune.recursive(lambda s: Union[int, str, list[s]])  # noqa: UP007
    recursive_record = kestrune.recursive(lambda s: {"value": int, "next?": s})

    v_rec20 = Validator(rec20)
    v_tagged = Validator(tagged)
    v_nested = Validator(nested)
    v_literals = Validator(small_literals)
    v_leaf = Validator(leaf_class)
    no_peer = [("(no peer)", None)]
    run("9 is_empty: record of 20 fields", lambda: v_rec20.is_empty(), no_peer)
    run("9 is_empty: union of 10 records", lambda: v_tagged.is_empty(), no_peer)
    run("9 is_empty: list nested 10 deep", lambda: v_nested.is_empty(), no_peer)
    run("9 is_empty: recursive list", lambda: recursive_list.is_empty(), no_peer)
    run("9 is_empty: recursive record", lambda: recursive_record.is_empty(), no_peer)
    door = beartype.door.is_subhint
    run(
        "9 subtype: records of 20 fields",
        lambda: v_rec20.is_subtype_of(rec20_wide),
        [("beartype is_subhint", lambda: door(rec20, rec20_wide))],
    )
    run(
        "9 subtype: unions of 10 records",
        lambda: v_tagged.is_subtype_of(wide_tagged),
        [("beartype is_subhint", lambda: door(tagged, wide_tagged))],
    )
    run(
        "9 subtype: lists nested 10 deep",
        lambda: v_nested.is_subtype_of(nested_wide),
        [("beartype is_subhint", lambda: door(nested, nested_wide))],
    )
    run(
        "9 subtype: 100 literals within 200",
        lambda: v_literals.is_subtype_of(large_literals),
        [("beartype is_subhint", lambda: door(small_literals, large_literals))],
    )
    run(
        "9 subtype: class 10 levels below its root",
        lambda: v_leaf.is_subtype_of(Root),
        [("beartype is_subhint", lambda: door(leaf_class, Root))],
    )
    run(
        "9 subtype: recursive list within a wider one",
        lambda: recursive_list.is_subtype_of(recursive_wide),
        no_peer,
    )

    # Tuples of wide patterns against int: the kinds settle the question, and refuting owes only
    # a text of each pattern, never a pattern's whole automaton.
    def patterns_tuple(patterns: list[str]) -> Any:
        return tuple[tuple(Annotated[str, re.compile(p)] for p in patterns)]

    equal_patterns = Validator(patterns_tuple([r"\W{12}\w"] * 16))
    distinct_patterns = Validator(
        patterns_tuple(
            [rf"\W{{{k}}}\w" for k in range(5, 13)]
            + [rf"\w{{{k}}}\W" for k in range(5, 13)]
            + [rf"\W{{{k}}}\d" for k in range(7, 13)]
            + [rf"\S{{{k}}}\w" for k in range(7, 13)]
        )
    )
    run("9 kinds: tuple of 16 equal patterns in int", lambda: equal_patterns.relation_to(int), no_peer)
    run("9 kinds: tuple of 28 patterns in int", lambda: distinct_patterns.relation_to(int), no_peer)
    run("9 kinds: tuple of 28 patterns equal to int", lambda: distinct_patterns.is_equivalent(int), no_peer)

    # An alarm at 50 ms during a question settled on tables of a dozen pattern automata a side
    # (seconds of work): the time until the handler's exception surfaces.
    wide_patterns = Validator(patterns_tuple([rf"\W{{{k}}}\w" for k in range(1, 13)]))
    other_wide_patterns = patterns_tuple([rf"\w{{{k}}}\W" for k in range(1, 13)])

    def alarm_during_automata() -> None:
        old = signal.signal(signal.SIGALRM, raise_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            wide_patterns.relation_to(other_wide_patterns)
        except Alarm:
            pass
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)

    if hasattr(signal, "setitimer"):
        run("9 alarm at 50 ms in automaton work", alarm_during_automata, no_peer)

    # A list nested 120 deep within a recursive JSON type, with room and on a thread of 128 KiB
    # (the default thread stack of some C libraries), whose floor the query meets: it answers
    # "undecided" there, and must not cost more than with room (the thread's start and join,
    # tens of microseconds, are in its time).
    deep_list = int
    for _ in range(120):
        deep_list = list[deep_list]
    v_deep_list = Validator(deep_list)
    json_type = kestrune.recursive(lambda j: Union[None, bool, int, float, str, list[j], dict[str, j]])  # noqa: UP007

    def on_small_thread(query: Callable[[], Any]) -> Any:
        outcome: list[Any] = []

        def body() -> None:
            try:
                outcome.append(query())
            except BaseException as error:  # noqa: BLE001 - raised again on the caller's thread
                outcome.append(error)

        old = threading.stack_size(128 * 1024)
        try:
            thread = threading.Thread(target=body)
            thread.start()
        finally:
            threading.stack_size(old)
        thread.join()
        if isinstance(outcome[0], BaseException):
            raise outcome[0]
        return outcome[0]

    run("9 relation: list nested 120 deep in JSON", lambda: v_deep_list.relation_to(json_type), no_peer)
    run(
        "9 relation on a 128 KiB thread: list nested 120 deep in JSON",
        lambda: on_small_thread(lambda: v_deep_list.relation_to(json_type)),
        no_peer,
    )
    # 10. Unions and recursion on the success path: validate against is_valid and the peers.
    import orjson

    p_strict = pydantic.ConfigDict(strict=True)
    p_shapes = shape_classes(typing_extensions.TypedDict, p_strict)
    p_json = typing_extensions.TypeAliasType(
        "JsonValue", Union[None, bool, int, float, str, list["JsonValue"], dict[str, "JsonValue"]]  # noqa: UP007
    )
    peer_of = {
        "untagged": pydantic.TypeAdapter(list[Union[tuple(p_shapes)]], config=None),  # noqa: UP007
        "list[str": pydantic.TypeAdapter(list[Union[str, list[int]]], config=p_strict),  # noqa: UP007
        "recursive": pydantic.TypeAdapter(p_json, config=p_strict),
    }
    for name, v, value in success_path_validators(args.quick):
        adapter = next(a for key, a in peer_of.items() if name.startswith(key))
        run(
            f"10 {name}: validate",
            lambda v=v, value=value: v.validate(value),
            [
                ("kestrune is_valid", lambda v=v, value=value: v.is_valid(value)),
                ("pydantic strict", lambda a=adapter, value=value: a.validate_python(value)),
            ],
        )
        if name.startswith("recursive"):
            text = json.dumps(value).encode()
            run(
                f"10 {name}: load",
                lambda v=v, text=text: v.load(text),
                [
                    ("orjson.loads", lambda text=text: orjson.loads(text)),
                    ("orjson.loads + is_valid", lambda v=v, text=text: v.is_valid(orjson.loads(text))),
                    ("json.loads", lambda text=text: json.loads(text)),
                ],
            )

    # 11. A document of nested records: the JSON entry points against the fastest readers.
    customer = nested_record_classes()
    m_customer = nested_record_classes()
    v_customers = Validator(list[customer])
    records = [nested_record(i) for i in range(5_000 if args.quick else 50_000)]
    big = json.dumps(records).encode()
    m_customers = msgspec.json.Decoder(list[m_customer])
    big_size = f"{len(big) / 1e6:.0f} MB"
    big_peers = [
        ("msgspec json decode typed", lambda: m_customers.decode(big)),
        ("orjson.loads", lambda: orjson.loads(big)),
    ]
    run(f"11 JSON {big_size} nested records: validate_json", lambda: v_customers.validate_json(big), big_peers)
    run(f"11 JSON {big_size} nested records: is_valid_json", lambda: v_customers.is_valid_json(big), big_peers)
    run(f"11 JSON {big_size} nested records: load", lambda: v_customers.load(big), big_peers)

    # Questions the structural procedure leaves open, settled on descriptor tables; then ones
    # that reach a cap of the translation or the algebra and give up within their budgets.
    import annotated_types as at

    def ints(lo: int, hi: int) -> Any:
        return Annotated[int, at.Ge(lo), at.Le(hi)]

    def text(pattern: str) -> Any:
        return Annotated[str, re.compile(pattern)]

    fallback_questions = [
        ("9 tables: range within split ranges", ints(0, 10), Union[ints(0, 5), ints(6, 10)]),  # noqa: UP007
        ("9 tables: int within multiples of 2 or 3", int,
         Union[Annotated[int, at.MultipleOf(2)], Annotated[int, at.MultipleOf(3)]]),  # noqa: UP007
        ("9 tables: float ge 0 within gt -5e-324", Annotated[float, at.Ge(0)], Annotated[float, at.Gt(-5e-324)]),
        ("9 tables: pattern within a pattern", text("[a-c]+"), text("[a-d]*")),
        ("9 tables: lengths within split lengths", Annotated[str, at.MinLen(1), at.MaxLen(3)],
         Union[Annotated[str, at.MaxLen(2)], Annotated[str, at.MinLen(3)]]),  # noqa: UP007
        ("9 tables: tuple of ranges within split rows", tuple[ints(0, 10), str],
         Union[tuple[ints(0, 5), str], tuple[ints(6, 10), str]]),  # noqa: UP007
        ("9 tables: record within union of records", {"a": Union[int, str]},  # noqa: UP007
         Union[Validator({"a": int}), Validator({"a": str})]),  # noqa: UP007
        ("9 tables, fuel cap: range in 71 points", ints(0, 70),
         Union[tuple(ints(i, i) for i in range(71))]),  # noqa: UP007
        ("9 tables, automaton cap: 4096-state pattern", text("[ab]*a[ab]{11}"), text("[ab]*b[ab]{11}")),
        ("9 tables, near the cap: 1024-state patterns", text("[ab]*a[ab]{9}"), text("[ab]*b[ab]{9}")),
        ("9 tables, modulus cap: multiple_of 4093, 4091", Annotated[int, at.MultipleOf(4093)],
         Union[Annotated[int, at.MultipleOf(4091)], Annotated[int, at.Ge(0)]]),  # noqa: UP007
    ]
    for name, left, right in fallback_questions:
        v_left, v_right = Validator(left), Validator(right)
        run(name, lambda v_left=v_left, v_right=v_right: v_left.relation_to(v_right), no_peer)

    # Operands written with shared subtrees, whose trees double with every level: each is
    # refused by the node bound, as Validator() refuses it, after work the bound limits. The
    # union is built by typing, which hashes its arguments over the whole tree, so its
    # construction (not timed) is what grows with the levels; the quick run stops at fewer.
    pairs: Any = int
    for _ in range(24):
        pairs = [pairs, pairs]
    union_levels = 18 if args.quick else 26
    unions: Any = int
    for _ in range(union_levels):
        unions = Union[unions, list[unions]]  # noqa: UP007
    v_str = Validator(str)
    run(
        "9 operand [x, x] 24 levels: relation_to",
        expect_raise(lambda: v_str.relation_to(pairs), ValueError),
        no_peer,
    )
    for method in ("relation_to", "is_equivalent", "is_subtype_of"):
        run(
            f"9 operand Union[x, list[x]] {union_levels} levels: {method}",
            expect_raise(lambda method=method: getattr(v_str, method)(unions), ValueError),
            no_peer,
        )

    table.print()

    print()
    adversarial_table(args.quick, repeats, min_time)

    print()
    report_cost_table(args.quick, repeats, min_time)

    print()
    guarded_table(args.quick, repeats, min_time)

    print()
    user_code_table(args.quick, repeats, min_time)

    # 8. Peak memory of loading the JSON document.
    def peak(fn: Callable[[], Any] | None) -> str:
        if fn is None or attempt(fn) is None:
            return "n/a"
        tracemalloc.start()
        try:
            result = fn()
            del result
            return f"{tracemalloc.get_traced_memory()[1] / 1e6:.1f} MB"
        finally:
            tracemalloc.stop()

    print()
    print(f"8 peak memory loading the {size} document: kestrune load {peak((lambda: v_items.load(document)) if v_items else None)}, "
          f"msgspec decode {peak(lambda: m_decoder.decode(document))}")

    # 12. Allocations per call on valid data (malloc, calloc and realloc calls, everything
    # allocated through the counting allocator), validate against is_valid.
    counts = allocation_table(args.quick)
    print()
    if counts is None:
        print("12 allocations per call: n/a (needs a C compiler and glibc)")
    else:
        print(f"{'12 allocations per call, valid data':50} {'validate':>10} {'is_valid':>10}")
        for name, validate_calls, valid_calls in counts:
            print(f"{name:50} {validate_calls:>10} {valid_calls:>10}")
    print(f"machine: {platform.machine()}, {usable_cores()} usable cores, Python {platform.python_version()}, {time.strftime('%Y-%m-%d')}")
    if SMOKE_FAILURES:
        print(f"kestrune workloads that failed: {', '.join(SMOKE_FAILURES)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
