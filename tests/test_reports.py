"""Reports of generated schemas and values stay exactly what the reporting walk gave when recorded.

`validate` answers membership first and builds violations only for what no alternative admits;
these cases pin what users see against a recording (tests/data/reports.json) made by the walk
that built every alternative's violations: the violations of collect and fail-fast mode, and,
for members, the calls into user code (predicates and instance tests) in order, where a walk
calls each predicate and each instance test once per value wherever a retry (a union's other
member, a record's report) can meet the value again, and afresh where none can.
The cases come from a seeded generator, so the recording stays valid as long as the generator is
unchanged; `python tests/test_reports.py` writes a new one.

Values are chosen so that their texts do not depend on the interpreter's string hashing: sets
hold integers only.
"""

import json
import random
import sys
from pathlib import Path
from typing import Annotated, Any, Literal

import annotated_types as at
import pytest

from kestrune import ValidationError, Validator, complement, intersection, recursive, union

RECORDING = Path(__file__).resolve().parent / "data" / "reports.json"
CASES = 1200
SEED = 20240611

# Every call into user code, in order: ("pred", id, value text) or ("inst", id, value text).
CALLS: list = []


class Counted(type):
    """Instance test that logs its call and admits ints whose remainder is not `cls.bad`."""

    def __instancecheck__(cls, value):
        CALLS.append(("inst", cls.ident, repr(value)[:40]))
        return isinstance(value, int) and value % 5 != cls.bad


def counted_class(ident, bad):
    return Counted(f"Counted{ident}", (), {"ident": ident, "bad": bad})


def counted_predicate(ident, modulus):
    def predicate(value):
        CALLS.append(("pred", ident, repr(value)[:40]))
        if modulus == 0:
            raise ValueError(f"predicate {ident} refuses {value!r:.20}")
        return len(repr(value)) % modulus != 0

    return predicate


class AtLeast:
    """A lower bound read by its `ge` attribute, as `annotated_types.Ge` is, but equal only to
    itself. typing hands back a recently made `Annotated` form whose metadata is equal, and
    `at.Ge(0) == at.Ge(-0.0)`: after another test in the process has written
    `Annotated[int, at.Ge(-0.0)]`, `Annotated[int, at.Ge(0)]` can be that form, whose report
    reads ">= -0.0"."""

    def __init__(self, ge):
        self.ge = ge


KEYS = ["a", "b", "c", "kind"]


class Generator:
    """Schema trees (tuples) and values drawn from a seeded `random.Random`."""

    def __init__(self, rng):
        self.rng = rng
        self.ident = 0

    def next_ident(self):
        self.ident += 1
        return self.ident

    def leaf(self):
        r = self.rng
        choice = r.randrange(17)
        if choice == 0:
            return ("int",)
        if choice == 1:
            return ("float",)
        if choice == 2:
            return ("str",)
        if choice == 3:
            return ("bool",)
        if choice == 4:
            return ("none",)
        if choice == 5:
            return ("any",)
        if choice == 6:
            return ("lit", r.choice([0, 1, 2, "a", "b", True]))
        if choice == 7:
            return ("lits", tuple(r.sample([0, 1, 2, 3, "a", "b", "c"], r.randint(1, 3))))
        if choice == 8:
            return ("ge", r.randint(-1, 2))
        if choice == 9:
            return ("minlen", r.randint(0, 3))
        if choice == 10:
            return ("regex", r.choice(["a+", "[ab]*c?", "x|yz*"]))
        if choice in (11, 14, 15):
            return ("pred", self.next_ident(), r.choice(["int", "str", "any"]), r.choice([0, 2, 3, 7]))
        if choice in (12, 16):
            return ("inst", self.next_ident(), r.randint(0, 4))
        return ("tag", r.choice(["dir", "file", "link"]))

    def schema(self, depth=0):
        r = self.rng
        if depth >= 4 or r.random() < 0.3:
            return self.leaf()
        choice = r.randrange(13)
        sub = lambda: self.schema(depth + 1)  # noqa: E731
        if choice == 0:
            return ("list", sub())
        if choice == 1:
            return ("tuple_var", sub())
        if choice == 2:
            return ("tuple_fixed", tuple(sub() for _ in range(r.randint(0, 3))))
        if choice == 3:
            return ("set", r.choice([("int",), ("ge", 1), ("lits", (1, 2, 3)), ("pred", self.next_ident(), "int", 3)]))
        if choice == 4:
            return ("dict", sub())
        if choice in (5, 6):
            keys = r.sample(KEYS, r.randint(1, 4))
            return ("record", tuple((k, r.random() < 0.7, sub()) for k in keys), r.random() < 0.2)
        if choice in (7, 8):
            return ("union", tuple(sub() for _ in range(r.randint(2, 4))))
        if choice == 9:
            return ("intersection", sub(), sub())
        if choice == 10:
            return ("complement", sub())
        if choice == 11:
            return ("rec_list", sub())
        return ("rec_record", sub())

    # -- values ----------------------------------------------------------------------------

    def anything(self, depth=0):
        r = self.rng
        choice = r.randrange(9 if depth < 3 else 6)
        if choice == 0:
            return None
        if choice == 1:
            return r.choice([True, False])
        if choice == 2:
            return r.randint(-3, 12)
        if choice == 3:
            return r.choice([0.5, -1.25, 2.0])
        if choice == 4:
            return r.choice(["a", "ab", "abc", "x", "yzz", "", "dir", "file"])
        if choice == 5:
            return r.choice([b"", b"ab"])
        if choice == 6:
            return [self.anything(depth + 1) for _ in range(r.randint(0, 3))]
        if choice == 7:
            return {k: self.anything(depth + 1) for k in r.sample(KEYS + ["z"], r.randint(0, 3))}
        return tuple(self.anything(depth + 1) for _ in range(r.randint(0, 2)))

    def value(self, node, depth=0):
        r = self.rng
        if depth > 7 or r.random() < 0.08:
            return self.anything(depth)
        kind = node[0]
        sub = lambda n: self.value(n, depth + 1)  # noqa: E731
        if kind in ("int", "ge", "inst"):
            return r.randint(-2, 12)
        if kind == "float":
            return r.choice([0.5, 2.0, -3.5, 1])
        if kind in ("str", "minlen", "regex"):
            return r.choice(["a", "aa", "abc", "abac", "x", "yzz", "", "c"])
        if kind == "bool":
            return r.choice([True, False, 0])
        if kind == "none":
            return None
        if kind == "any":
            return self.anything(depth)
        if kind == "lit":
            return r.choice([node[1], node[1], 5, "a", True])
        if kind == "lits":
            return r.choice(list(node[1]) + [9])
        if kind == "pred":
            return r.choice([r.randint(0, 30), "abc", "abcd", "ab", None])
        if kind == "tag":
            return r.choice(["dir", "file", "link"])
        if kind == "list":
            return [sub(node[1]) for _ in range(r.randint(0, 4))]
        if kind == "tuple_var":
            return tuple(sub(node[1]) for _ in range(r.randint(0, 3)))
        if kind == "tuple_fixed":
            items = [sub(n) for n in node[1]]
            if r.random() < 0.1:
                items = items[:-1] if items else [1]
            return tuple(items)
        if kind == "set":
            return {r.randint(0, 6) for _ in range(r.randint(0, 4))}
        if kind == "dict":
            return {k: sub(node[1]) for k in r.sample(KEYS + ["z"], r.randint(0, 3))}
        if kind == "record":
            out = {key: sub(value) for key, required, value in node[1] if required or r.random() < 0.5}
            edit = r.randrange(8)
            if edit == 0 and out:
                out.pop(r.choice(sorted(out)))
            elif edit == 1:
                out["z"] = self.anything(depth + 1)
            return out
        if kind == "union":
            return sub(r.choice(node[1]))
        if kind == "intersection":
            return sub(node[1 + (r.random() < 0.3)])
        if kind == "complement":
            return self.anything(depth)
        if kind == "rec_list":
            if r.random() < 0.5:
                return sub(node[1])
            return [self.value(node, depth + 1) for _ in range(r.randint(0, 3))]
        if kind == "rec_record":
            choice = r.randrange(3)
            if choice == 0:
                return sub(node[1])
            if choice == 1:
                return {"k": self.value(node, depth + 1)}
            return {r.randint(0, 2): self.value(node, depth + 1)}
        raise AssertionError(kind)


def spec_of(node):
    kind = node[0]
    scalar = {"int": int, "float": float, "str": str, "bool": bool, "none": None, "any": Any}
    if kind in scalar:
        return scalar[kind]
    if kind in ("lit", "lits"):
        return Literal[node[1]]
    if kind == "tag":
        return {"kind": Literal[node[1]], "name?": str}
    if kind == "ge":
        return Annotated[int, AtLeast(node[1])]
    if kind == "minlen":
        return Annotated[str, at.MinLen(node[1])]
    if kind == "regex":
        import re

        return Annotated[str, re.compile(node[1])]
    if kind == "pred":
        base = {"int": int, "str": str, "any": Any}[node[2]]
        return Annotated[base, at.Predicate(counted_predicate(node[1], node[3]))]
    if kind == "inst":
        return counted_class(node[1], node[2])
    if kind == "list":
        return list[spec_of(node[1])]
    if kind == "tuple_var":
        return tuple[spec_of(node[1]), ...]
    if kind == "tuple_fixed":
        items = tuple(spec_of(n) for n in node[1])
        return tuple[items] if items else tuple[()]
    if kind == "set":
        return set[spec_of(node[1])]
    if kind == "dict":
        return dict[str, spec_of(node[1])]
    if kind == "record":
        fields = {key + ("" if required else "?"): spec_of(value) for key, required, value in node[1]}
        if node[2]:
            fields[str] = Any
        return fields
    if kind == "union":
        return union(*(spec_of(n) for n in node[1]))
    if kind == "intersection":
        return intersection(spec_of(node[1]), spec_of(node[2]))
    if kind == "complement":
        return complement(spec_of(node[1]))
    if kind == "rec_list":
        body = spec_of(node[1])
        return recursive(lambda s: union(body, list[s], list[union(None, s)]))
    if kind == "rec_record":
        body = spec_of(node[1])
        return recursive(lambda s: union(body, {"k": s}, dict[int, s]))
    raise AssertionError(kind)


def outcome(v, value, **kwargs):
    """(violations or None, the calls into user code) of one validate call."""
    CALLS.clear()
    try:
        v.validate(value, **kwargs)
        errors = None
    except ValidationError as error:
        errors = [[list(e["path"]), e["code"], e["expected"], e["value"]] for e in error.errors]
    return errors, list(CALLS)


def generated_cases():
    rng = random.Random(SEED)
    gen = Generator(rng)
    cases = []
    while len(cases) < CASES:
        node = gen.schema()
        try:
            v = Validator(spec_of(node))
        except (NotImplementedError, ValueError):
            continue
        for _ in range(3):
            cases.append((node, v, gen.value(node)))
    return cases[:CASES]


def record_of(v, value):
    errors, calls = outcome(v, value)
    fast, fast_calls = outcome(v, value, fail_fast=True)
    entry = {"errors": errors, "fail_fast": fast}
    if errors is None:
        # A member: every call into user code, in order.
        entry["calls"] = [list(c) for c in calls]
        entry["fail_fast_calls"] = [list(c) for c in fast_calls]
    return entry


@pytest.fixture(scope="module")
def recording():
    return json.loads(RECORDING.read_text())


@pytest.fixture(scope="module")
def cases():
    return generated_cases()


def test_the_generator_still_draws_the_recorded_cases(cases, recording):
    assert len(recording) == len(cases)
    assert [r["schema"] for r in recording] == [repr(node) for node, _, _ in cases]


@pytest.mark.parametrize("index", range(CASES))
def test_reports_and_calls_are_those_recorded(index, cases, recording):
    node, v, value = cases[index]
    expected = recording[index]
    got = record_of(v, value)
    assert got["errors"] == expected["errors"], (node, value)
    assert got["fail_fast"] == expected["fail_fast"], (node, value)
    assert v.is_valid(value) is (expected["errors"] is None)
    if expected["errors"] is None:
        assert got["calls"] == expected["calls"], (node, value)
        assert got["fail_fast_calls"] == expected["fail_fast_calls"], (node, value)


def test_the_recording_covers_members_failures_and_user_code(recording):
    members = [r for r in recording if r["errors"] is None]
    assert len(members) > CASES // 5 and len(members) < CASES * 4 // 5
    assert sum(bool(r["calls"]) for r in members) > 20
    codes = {e[1] for r in recording if r["errors"] for e in r["errors"]}
    assert {"union_error", "predicate_failed", "predicate_error", "instance_type", "missing_key"} <= codes


def write_recording():
    rows = []
    for node, v, value in generated_cases():
        entry = record_of(v, value)
        rows.append({"schema": repr(node), **entry})
    RECORDING.parent.mkdir(exist_ok=True)
    RECORDING.write_text(json.dumps(rows, separators=(",", ":")) + "\n")
    print(f"wrote {len(rows)} cases to {RECORDING}")


if __name__ == "__main__":
    sys.exit(write_recording())
