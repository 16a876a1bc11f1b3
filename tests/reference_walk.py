"""A plain-Python membership walk: the answer and the whole report kestrune should give for a value.

kestrune's walk carries many shortcuts: a memory of decided answers and of the places where one
may be reused, union members skipped on depth bounds, a boolean pass before a collecting one,
a memory of user calls, value texts written late. Each is meant to change the cost and never
the answer. This walk has none of them: every check is computed from the rules of the walk, so
a shortcut that changes an answer or a report shows as a difference from this walk.

Its one memory sits at back edges (every cycle of a schema passes one, which keeps the walk
polynomial on values with shared items) and is keyed by everything a check can depend on: the
definition, the value, the mode, the walk level, the recursion level, and the open (value,
definition) pairs the check can meet. For a value without cycles those are the pairs at the
value itself, the newest ones; for a value with cycles, the pairs whose values are reachable
from it, with the newest pair when its value is one of them. It changes the cost, never the
answer.

The family of schemas: `anything`, `nothing`, `None`, `bool`, `int`, `float`, `str`, `bytes`,
literals, lists and tuples (a fixed prefix, a tail, or both), records (declared fields and
clauses for the other keys; `dict[K, V]` is a record with one clause), unions, intersections,
complements, refinements (bounds, lengths, `multiple_of`, predicates) and back edges of
recursive definitions, nested ones included. Values are built from None, bools, ints, floats,
strs, bytes, lists, tuples and dicts with `str` keys, may share subvalues and may hold
themselves.

A schema is read from kestrune's own `repr` (`read_schema`), which writes the members of unions
and records in the order the walk visits them; ties between union members go to the earlier
one, so the reference must see that order. `render` writes a schema back as that `repr`.

Value texts come from kestrune (the report of a schema that admits nothing), so the bounded repr
of deep values need not be written twice.
"""

from __future__ import annotations

import ast
import gc
import sys
import typing
import unicodedata
from contextlib import contextmanager
from dataclasses import dataclass
from itertools import takewhile
from typing import Callable, NamedTuple

from kestrune import ValidationError, Validator, nothing

MAX_WALK_DEPTH = 512
MAX_RECURSION_DEPTH = 128
NESTING_LIMIT = f"at most {MAX_WALK_DEPTH} levels of nesting"
RECURSION_LIMIT = f"at most {MAX_RECURSION_DEPTH} levels of recursion"
LOOP = "a finite (non-cyclic) value"
SEVERE = frozenset(
    {"recursion_limit", "recursion_loop", "predicate_error", "mutated_during_validation"}
)

# Union members from this one on are only asked yes or no, and never reported.
MAX_COLLECTING_BRANCHES = 64
# Back edges met while naming a union's alternatives are followed this many times at most, and
# a `union_error` names this many alternatives at most.
MAX_FOLLOW = 4
MAX_ALTERNATIVES = 64
# The longest exception text a `predicate_error` shows whole, in characters.
TEXT_LIMIT = 80


# ---------------------------------------------------------------------------------------------
# Modes
#
# The collecting modes are the strings below. Boolean mode is a `Reading`: a complement that
# reports asks its inner node again under a reading where refusals by a limit that lie below an
# odd number of complements (counted from the inner node) count as admissions, to tell a match
# from an admission that rests on a limit.

COLLECT = "collect"
FAIL_FAST = "fail_fast"

NESTING = "nesting"
RECURSION = "recursion"


class Reading(NamedTuple):
    """Boolean mode: `turns` are the limits whose refusals count as admissions where `odd`
    holds, that is below an odd number of complements."""

    turns: frozenset
    odd: bool


BOOLEAN = Reading(frozenset(), False)
BOTH_LIMITS_TURN = Reading(frozenset({NESTING, RECURSION}), False)
NESTING_TURNS = Reading(frozenset({NESTING}), False)


def below_complement(mode):
    """The reading one complement further down."""
    return Reading(mode.turns, not mode.odd) if mode.turns else mode


# ---------------------------------------------------------------------------------------------
# Schemas


class Node:
    """A schema node; compared by identity, which is what the memory keys on."""


@dataclass(eq=False)
class Scalar(Node):
    name: str  # its display name, the expected text of a value outside it
    code: str  # the code of a value outside it
    admits: Callable[[object], bool]


@dataclass(eq=False)
class Literal(Node):
    constant: object


@dataclass(eq=False)
class Sequence(Node):
    tuple: bool
    prefix: tuple  # the nodes of the first positions
    tail: Node | None  # the node of every later position; None: no later position


@dataclass(eq=False)
class Field:
    key: str
    value: Node
    required: bool


@dataclass(eq=False)
class Clause:
    key: Node
    value: Node


@dataclass(eq=False)
class Record(Node):
    fields: tuple  # in kestrune's order (by key)
    clauses: tuple  # for the keys no field declares; the first one explains a refusal


@dataclass(eq=False)
class Union(Node):
    members: tuple


@dataclass(eq=False)
class Intersection(Node):
    members: tuple


@dataclass(eq=False)
class Complement(Node):
    inner: Node


@dataclass(eq=False)
class Constraint:
    kind: str  # ge, gt, le, lt, min_length, max_length, multiple_of, predicate
    bound: object  # the bound, length, divisor, or the predicate itself


@dataclass(eq=False)
class Refinement(Node):
    base: Node
    constraints: tuple  # in kestrune's order: by kind, then as the repr lists them


@dataclass(eq=False)
class Definition:
    body: Node | None = None


@dataclass(eq=False)
class Ref(Node):
    """A back edge: stands for the body of `definition`."""

    definition: Definition


ANYTHING = Scalar("anything", "", lambda v: True)
NOTHING = Scalar("nothing", "no_match", lambda v: False)
NONE = Scalar("None", "none_type", lambda v: v is None)
BOOL = Scalar("bool", "bool_type", lambda v: type(v) is bool)
INT = Scalar("int", "int_type", lambda v: isinstance(v, int))
FLOAT = Scalar("float", "float_type", lambda v: isinstance(v, float))
STR = Scalar("str", "string_type", lambda v: isinstance(v, str))
BYTES = Scalar("bytes", "bytes_type", lambda v: isinstance(v, bytes))
SCALARS = {s.name: s for s in (ANYTHING, NOTHING, NONE, BOOL, INT, FLOAT, STR, BYTES)}
SCALARS["Any"] = ANYTHING


def list_of(item):
    return Sequence(False, (), item)


def tuple_of(item):
    return Sequence(True, (), item)


def union(*members):
    return Union(tuple(members))


def optional(item):
    return Union((NONE, item))


def intersection(*members):
    return Intersection(tuple(members))


def recursive(build):
    """A definition whose body `build` makes from the back edge to the definition itself; the
    schema is that back edge, as kestrune's own `recursive` makes it."""
    definition = Definition()
    edge = Ref(definition)
    definition.body = build(edge)
    return edge


# ---------------------------------------------------------------------------------------------
# Reading a schema from kestrune's repr


def read_schema(validator, predicates=None):
    """The schema of a kestrune validator, read from its `repr`.

    A predicate is written `Predicate(...)`, so the text does not say which one it is:
    `predicates` maps the bound of a `Lt` or `MaxLen` constraint of the same refinement (a mark
    that no value reaches) to the predicate, or None to the one predicate of a schema without
    marks. A definition written out at several places (it is used at several places) is one
    definition: the same text, with the same definitions around it, names the same one.

    The literal members of a union stand in the order their constants entered the validator's
    constant pool, which the text does not show (it sorts them by their text); that order is
    read from a union of every constant of the schema built beside the validator, whose
    constants take the validator's places in the pool."""
    reader = _SchemaReader(predicates or {})
    root = reader.node(ast.parse(repr(validator), mode="eval").body, {})
    if len(reader.constants) > 1:
        place = {c: i for i, c in enumerate(_pool_order(validator, reader.constants))}
        for u in reader.unions:
            at = [i for i, m in enumerate(u.members) if isinstance(m, Literal)]
            ordered = sorted((u.members[i] for i in at), key=lambda m: place[_key(m.constant)])
            members = list(u.members)
            for i, m in zip(at, ordered):
                members[i] = m
            u.members = tuple(members)
    return root


def _key(constant):
    # Equal constants of different types (1 and True) are different literals.
    return (type(constant), constant)


def _pool_order(validator, constants):
    """The constants in the order of the validator's pool. The validator comes first in the
    probe, so its constants keep their order, and equal constants share one place."""
    probe = Validator(tuple[validator, typing.Literal.__getitem__(tuple(constants.values()))])
    try:
        probe.validate((None, 1.5j))
    except ValidationError as error:
        found = [e["expected"] for e in error.errors if tuple(e["path"]) == (1,)]
    listed = found[0].removeprefix("one of: ").split(", ")
    return [_key(ast.literal_eval(text.removeprefix("the literal "))) for text in listed]


_BOUNDS = {"Ge": "ge", "Gt": "gt", "Le": "le", "Lt": "lt", "MultipleOf": "multiple_of"}
_LENGTHS = {"MinLen": "min_length", "MaxLen": "max_length"}


class _SchemaReader:
    def __init__(self, predicates):
        self.predicates = predicates
        self.definitions = {}  # the shape of a recursive(...) form -> its definition
        self.unions = []  # every union read
        self.constants = {}  # every literal constant read, by its key

    def node(self, e, binders):
        if isinstance(e, ast.Constant) and e.value is None:
            return NONE
        if isinstance(e, ast.Name):
            if e.id in binders:
                return Ref(binders[e.id])
            return SCALARS[e.id]
        if isinstance(e, ast.BinOp) and isinstance(e.op, ast.BitOr):
            # `A | B | C` parses as `(A | B) | C`: one union of three.
            operands = []
            while isinstance(e, ast.BinOp) and isinstance(e.op, ast.BitOr):
                operands.append(e.right)
                e = e.left
            operands.append(e)
            u = Union(tuple(self.node(o, binders) for o in reversed(operands)))
            self.unions.append(u)
            return u
        if isinstance(e, ast.List):
            return self.sequence(False, e.elts, binders)
        if isinstance(e, ast.Dict):
            fields, clauses = [], []
            for k, v in zip(e.keys, e.values):
                value = self.node(v, binders)
                if isinstance(k, ast.Constant) and isinstance(k.value, str):
                    required = not k.value.endswith("?")
                    fields.append(Field(k.value if required else k.value[:-1], value, required))
                else:
                    clauses.append(Clause(self.node(k, binders), value))
            return Record(tuple(fields), tuple(clauses))
        if isinstance(e, ast.Subscript):
            head = e.value.id
            args = e.slice.elts if isinstance(e.slice, ast.Tuple) else [e.slice]
            if head == "list":
                return list_of(self.node(e.slice, binders))
            if head == "tuple":
                return self.sequence(True, args, binders)
            if head == "dict":
                key, value = (self.node(a, binders) for a in args)
                return Record((), (Clause(key, value),))
            if head == "Literal":
                constant = ast.literal_eval(e.slice)
                self.constants[_key(constant)] = constant
                return Literal(constant)
            if head == "Annotated":
                return self.refinement(args, binders)
        if isinstance(e, ast.Call):
            head = e.func.id
            if head == "intersection":
                return Intersection(tuple(self.node(a, binders) for a in e.args))
            if head == "complement":
                return Complement(self.node(e.args[0], binders))
            if head == "recursive":
                return self.recursive(e.args[0], binders)
        raise ValueError(f"not a schema text this reader knows: {ast.unparse(e)}")

    def sequence(self, is_tuple, elts, binders):
        # `tuple[A, B, ...]`: A the prefix, B the tail; `tuple[()]`: the empty tuple.
        if elts and isinstance(elts[-1], ast.Constant) and elts[-1].value is Ellipsis:
            *prefix, tail = elts[:-1]
            tail = self.node(tail, binders)
        else:
            prefix, tail = elts, None
        if len(prefix) == 1 and isinstance(prefix[0], ast.Tuple) and not prefix[0].elts:
            prefix = []
        return Sequence(is_tuple, tuple(self.node(p, binders) for p in prefix), tail)

    def refinement(self, args, binders):
        base = self.node(args[0], binders)
        constraints = []
        marks = []
        for c in args[1:]:
            name = c.func.id
            if name in _BOUNDS:
                constraints.append(Constraint(_BOUNDS[name], ast.literal_eval(c.args[0])))
            elif name in _LENGTHS:
                constraints.append(Constraint(_LENGTHS[name], ast.literal_eval(c.args[0])))
            elif name == "Predicate":
                constraints.append(Constraint("predicate", None))
            else:
                raise ValueError(f"a constraint this reader does not know: {name}")
            if constraints[-1].kind in ("lt", "max_length"):
                marks.append(constraints[-1].bound)
        for c in constraints:
            if c.kind == "predicate":
                mark = next((m for m in marks if m in self.predicates), None)
                c.bound = self.predicates[mark]
        return Refinement(base, tuple(constraints))

    def recursive(self, form, binders):
        letter = form.args.args[0].arg
        shape = _shape(form, {}, binders)
        definition = self.definitions.get(shape)
        if definition is None:
            definition = self.definitions[shape] = Definition()
            definition.body = self.node(form.body, {**binders, letter: definition})
        return Ref(definition)


def _shape(e, inner, outer):
    """A key of the expression `e` that names the definitions it refers to by what they are:
    binders of forms inside it by their place, binders of forms around it by their definition,
    whatever letters kestrune chose for them."""
    if isinstance(e, ast.Name):
        if e.id in inner:
            return ("bound", inner[e.id])
        if e.id in outer:
            return ("outer", id(outer[e.id]))
        return ("name", e.id)
    if isinstance(e, ast.Lambda):
        inner = {**inner, e.args.args[0].arg: len(inner)}
        return ("lambda", _shape(e.body, inner, outer))
    if isinstance(e, ast.AST):
        return (type(e).__name__,) + tuple(
            _shape(value, inner, outer) for _, value in ast.iter_fields(e)
        )
    if isinstance(e, list):
        return tuple(_shape(x, inner, outer) for x in e)
    return e


# ---------------------------------------------------------------------------------------------
# Writing a schema as kestrune's repr


def binder_name(n):
    return "XYZ"[n] if n < 3 else f"T{n}"


def render(node):
    """The schema as kestrune's `repr` writes it: a definition appears as `recursive(lambda X:
    ...)` where it is met outside its own body, with the next binder name, and as that name
    inside its body."""
    open_binders = {}

    def text(n):
        if isinstance(n, Scalar):
            return n.name
        if isinstance(n, Literal):
            return f"Literal[{n.constant!r}]"
        if isinstance(n, Sequence):
            return sequence_text(n)
        if isinstance(n, Record):
            if not n.fields and len(n.clauses) == 1:
                return f"dict[{text(n.clauses[0].key)}, {text(n.clauses[0].value)}]"
            parts = [f"'{f.key}{'' if f.required else '?'}': {text(f.value)}" for f in n.fields]
            parts += [f"{text(c.key)}: {text(c.value)}" for c in n.clauses]
            return "{" + ", ".join(parts) + "}"
        if isinstance(n, Union):
            return " | ".join(union_texts(n))
        if isinstance(n, Intersection):
            return "intersection(" + ", ".join(text(m) for m in n.members) + ")"
        if isinstance(n, Complement):
            return f"complement({text(n.inner)})"
        if isinstance(n, Refinement):
            parts = [text(n.base)] + [constraint_text(c) for c in n.constraints]
            return "Annotated[" + ", ".join(parts) + "]"
        d = n.definition
        if d in open_binders:
            return open_binders[d]
        name = binder_name(len(open_binders))
        open_binders[d] = name
        body = text(d.body)
        del open_binders[d]
        return f"recursive(lambda {name}: {body})"

    def sequence_text(n):
        start, end = ("tuple[", "]") if n.tuple else ("[", "]")
        if n.tail is not None and not n.prefix:
            return f"tuple[{text(n.tail)}, ...]" if n.tuple else f"list[{text(n.tail)}]"
        if n.tail is None and not n.prefix:
            return "tuple[()]" if n.tuple else "[]"
        parts = [text(p) for p in n.prefix]
        if n.tail is not None:
            parts += [text(n.tail), "..."]
        return start + ", ".join(parts) + end

    def union_texts(n):
        # Literal members stand in the tree in the order their constants were first seen; the
        # text orders each run of them by what it shows.
        texts = [text(m) for m in n.members]
        out, run = [], []
        for member, member_text in zip(n.members, texts):
            if isinstance(member, Literal):
                run.append(member_text)
                continue
            out += sorted(run, key=lambda t: t.encode())
            run = []
            out.append(member_text)
        return out + sorted(run, key=lambda t: t.encode())

    def constraint_text(c):
        if c.kind == "predicate":
            return "Predicate(...)"
        names = {v: k for k, v in {**_BOUNDS, **_LENGTHS}.items()}
        return f"{names[c.kind]}({c.bound!r})"

    return text(node)


# ---------------------------------------------------------------------------------------------
# Texts of reports


def kind_display_name(node):
    while isinstance(node, Refinement):
        node = node.base
    if isinstance(node, Scalar):
        return node.name
    if isinstance(node, Sequence):
        return "tuple" if node.tuple else "list"
    return {
        Literal: "literal",
        Record: "dict",
        Union: "union",
        Intersection: "intersection",
        Complement: "complement",
        Ref: "value",
    }[type(node)]


def alternatives(node, follow=0):
    """The texts a `union_error` names for one member: nested unions flattened, refinements by
    their base, back edges followed a few times, every other node by its kind."""
    if isinstance(node, Literal):
        return [f"the literal {node.constant!r}"]
    if isinstance(node, Union):
        return [text for m in node.members for text in alternatives(m, follow)]
    if isinstance(node, Complement):
        return [f"not {kind_display_name(node.inner)}"]
    if isinstance(node, Refinement):
        return alternatives(node.base, follow)
    if isinstance(node, Ref) and follow < MAX_FOLLOW:
        return alternatives(node.definition.body, follow + 1)
    return [kind_display_name(node)]


def union_expected(node):
    texts = alternatives(node)
    more = ", ..." if len(texts) > MAX_ALTERNATIVES else ""
    return "one of: " + ", ".join(texts[:MAX_ALTERNATIVES]) + more


def quoted(key):
    """A key as a `missing_key` names it: between double quotes, with escapes."""
    out = []
    for c in key:
        if c in '"\\':
            out.append("\\" + c)
        elif c in "\t\r\n\0":
            out.append({"\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}[c])
        elif not c.isprintable() or unicodedata.category(c) in ("Mn", "Me"):
            out.append(f"\\u{{{ord(c):x}}}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def truncated(text):
    return text if len(text) <= TEXT_LIMIT else text[:TEXT_LIMIT] + "..."


_CONSTRAINT_REPORTS = {
    "ge": ("greater_than_equal", ">= {!r}"),
    "gt": ("greater_than", "> {!r}"),
    "le": ("less_than_equal", "<= {!r}"),
    "lt": ("less_than", "< {!r}"),
    "min_length": ("too_short", "length >= {}"),
    "max_length": ("too_long", "length <= {}"),
    "multiple_of": ("multiple_of", "a multiple of {!r}"),
    "predicate": ("predicate_failed", "a passing predicate"),
}

_TESTS = {
    "ge": lambda v, b: v >= b,
    "gt": lambda v, b: v > b,
    "le": lambda v, b: v <= b,
    "lt": lambda v, b: v < b,
    "min_length": lambda v, n: len(v) >= n,
    "max_length": lambda v, n: len(v) <= n,
    "multiple_of": lambda v, d: v % d == 0,
    "predicate": lambda v, f: f(v),
}


def constraint_failure(constraint, value):
    """None when the value meets the constraint, else the (code, expected text) of its report.
    A test that raises fails; a predicate that raises fails with `predicate_error`."""
    try:
        if _TESTS[constraint.kind](value, constraint.bound):
            return None
    except Exception as error:
        if constraint.kind == "predicate":
            raised = f"{type(error).__qualname__}: {error}"
            expected = f"a predicate that does not raise (raised {truncated(raised)})"
            return "predicate_error", expected
    code, template = _CONSTRAINT_REPORTS[constraint.kind]
    return code, template.format(constraint.bound)


_NOTHING = Validator(nothing)


def value_text(value):
    """The bounded text kestrune writes for `value` in a report."""
    try:
        _NOTHING.validate(value)
    except ValidationError as error:
        return error.value
    raise AssertionError("a schema that admits nothing admitted a value")


class _Missing:
    """The value of a `missing_key` violation."""


MISSING = _Missing()


# ---------------------------------------------------------------------------------------------
# The walk
#
# A check answers a bool in boolean mode. In the collecting modes it answers a report: None for
# a member, else a tree of what it found at the value, relative to the value:
#   (reach, severe, shallow, LEAF, (code, expected text), value id)   a violation at the value
#   (reach, severe, shallow, STEP, segment, report)     what a child found, under its segment
#   (reach, severe, shallow, JOIN, (report, ...), None)  several findings at the value, in order
# where reach is the greatest path length of its violations, severe whether one has a severe
# code and shallow whether one lies at the value itself: what a union and an intersection read
# of a member's report. A report is a tree so that putting it under one more segment costs the
# same at every depth; its violations are listed once, at the end.
#
# A report holds each violation once: the first of equal ones stays where it is. The rule is
# applied when the report is listed. (A subtree met again at a path where it was listed
# already, as when the members of an intersection reach the same items, adds only repeats.)

LEAF, STEP, JOIN = "leaf", "step", "join"


class TooCostly(Exception):
    """A walk would remember more answers than its budget allows."""


def leaf(code, expected, vid):
    return (0, code in SEVERE, True, LEAF, (code, expected), vid)


def step(segment, report):
    return (report[0] + 1, report[1], False, STEP, segment, report)


def joined(reports):
    """The reports in order, as one; None when there are none."""
    if not reports:
        return None
    if len(reports) == 1:
        return reports[0]
    return (
        max(r[0] for r in reports),
        any(r[1] for r in reports),
        any(r[2] for r in reports),
        JOIN,
        tuple(reports),
        None,
    )


def first_violation(report):
    """The report of its first violation alone: what fail-fast mode keeps of a report."""
    if report[3] == STEP:
        return step(report[4], first_violation(report[5]))
    if report[3] == JOIN:
        return first_violation(report[4][0])
    return report


def member(outcome):
    """Whether a check's answer, in any mode, admits the value."""
    return outcome if type(outcome) is bool else outcome is None


class ReferenceWalk:
    """Walks of `root` over values. The memory is kept from one walk to the next: its key holds
    everything a check depends on, so values that share parts (a list nested one level more
    around the same list) share the answers about them.

    Each node of the schema becomes a function of (value, depth, mode) answering the value
    against the node, checked with `depth` checks open around it."""

    def __init__(self, root):
        # The most answers the memory may hold; past it a walk stops with TooCostly.
        self.budget = None
        self.guard = []  # (value id, definition) of the back edges open on the path, in order
        self.open_pairs = set()  # the same pairs
        self.levels = [0]  # recursion levels the guard makes
        self.memo = {}
        self.kept = []  # every value walked, so that an id names one value while it is a key
        self.objects = {}  # value id -> value, for the texts
        self.texts = {}  # value id -> its text
        self.reach = None  # value id -> ids reachable from it, while a value with cycles is walked
        self.checks = {}  # node id -> its function
        self.schema = root
        self.root = self.check_of(root)

    # -- the whole walk -----------------------------------------------------------------------

    def report(self, value, mode=COLLECT):
        """The violations (path, code, expected text, value text) kestrune should report for
        `value`, in order; empty for a member."""
        found = self.run(value, mode)
        if found is None:
            return []
        out = list(dict.fromkeys(self.listed(found)))
        return out if mode == COLLECT else out[:1]

    def is_member(self, value):
        return self.run(value, BOOLEAN)

    def run(self, value, mode):
        self.kept.append(value)
        assert not self.guard and not self.levels[0]
        with _deep_python(), _no_collector():
            self.reach = _reachability(value) if has_cycle(value) else None
            try:
                return self.root(value, 0, mode)
            finally:
                self.reach = None

    def listed(self, report):
        """The violations of a report, in order, each as (path, code, expected text, value
        text)."""
        # Paths are numbered as they are met, each by its last segment and the number of the
        # rest, so that going one step down costs the same at every depth.
        numbers = {}
        paths = [()]
        out = []
        seen = set()  # (subtree, path number) pairs listed already
        stack = [(report, 0)]
        while stack:
            r, number = stack.pop()
            if (id(r), number) in seen:
                continue
            seen.add((id(r), number))
            if r[3] == LEAF:
                (code, expected), vid = r[4], r[5]
                out.append((number, code, expected, self.text(vid)))
            elif r[3] == STEP:
                below = numbers.get((number, r[4]))
                if below is None:
                    below = numbers[number, r[4]] = len(paths)
                    paths.append((number, r[4]))
                stack.append((r[5], below))
            else:
                stack.extend((part, number) for part in reversed(r[4]))

        def path(number):
            segments = []
            while number:
                number, segment = paths[number]
                segments.append(segment)
            return tuple(reversed(segments))

        return [(path(number), code, expected, text) for number, code, expected, text in out]

    def text(self, vid):
        text = self.texts.get(vid)
        if text is None:
            value = self.objects[vid]
            text = self.texts[vid] = "missing" if value is MISSING else value_text(value)
        return text

    # -- violations ---------------------------------------------------------------------------

    def refusal(self, code, expected, value, mode):
        """One violation at the value (nothing in boolean mode)."""
        if type(mode) is Reading:
            return False
        self.objects[id(value)] = value
        return leaf(code, expected, id(value))

    def limit_refusal(self, limit, expected, value, mode):
        """A refusal by the nesting or the recursion limit, which a reading may turn."""
        if type(mode) is Reading:
            return mode.odd and limit in mode.turns
        return self.refusal("recursion_limit", expected, value, mode)

    # -- checks -------------------------------------------------------------------------------

    def check_of(self, node):
        check = self.checks.get(id(node))
        if check is None:
            make = {
                Scalar: self.scalar,
                Literal: self.literal,
                Sequence: self.sequence,
                Record: self.record,
                Union: self.union,
                Intersection: self.intersection,
                Complement: self.complement,
                Refinement: self.refinement,
                Ref: self.back_edge,
            }[type(node)]
            check = self.checks[id(node)] = make(node)
        return check

    def scalar(self, node):
        refusal, limit_refusal = self.refusal, self.limit_refusal
        admits, code, name = node.admits, node.code, node.name

        def check(value, depth, mode):
            if depth >= MAX_WALK_DEPTH:
                return limit_refusal(NESTING, NESTING_LIMIT, value, mode)
            if admits(value):
                return True if type(mode) is Reading else None
            return refusal(code, name, value, mode)

        return check

    def literal(self, node):
        refusal, limit_refusal = self.refusal, self.limit_refusal
        constant = node.constant
        expected = f"the literal {constant!r}"

        def check(value, depth, mode):
            if depth >= MAX_WALK_DEPTH:
                return limit_refusal(NESTING, NESTING_LIMIT, value, mode)
            if type(value) is type(constant) and value == constant:
                return True if type(mode) is Reading else None
            return refusal("literal_error", expected, value, mode)

        return check

    def sequence(self, node):
        refusal, limit_refusal = self.refusal, self.limit_refusal
        kind = "tuple" if node.tuple else "list"
        container = tuple if node.tuple else list
        prefix = [self.check_of(p) for p in node.prefix]
        tail = None if node.tail is None else self.check_of(node.tail)
        at_least = " at least" if tail is not None else ""
        length_expected = f"{kind} of length{at_least} {len(prefix)}"

        def check(value, depth, mode):
            if depth >= MAX_WALK_DEPTH:
                return limit_refusal(NESTING, NESTING_LIMIT, value, mode)
            if not isinstance(value, container):
                return refusal(kind + "_type", kind, value, mode)
            if len(value) < len(prefix) or (tail is None and len(value) > len(prefix)):
                return refusal(kind + "_length", length_expected, value, mode)
            boolean = type(mode) is Reading
            found = []
            for index, item in enumerate(value):
                item_check = prefix[index] if index < len(prefix) else tail
                outcome = item_check(item, depth + 1, mode)
                if boolean:
                    if not outcome:
                        return False
                elif outcome is not None:
                    found.append(step(index, outcome))
                    if mode == FAIL_FAST:
                        break
            return True if boolean else joined(found)

        return check

    def record(self, node):
        refusal, limit_refusal, objects = self.refusal, self.limit_refusal, self.objects
        fields = [(f.key, self.check_of(f.value), f.required) for f in node.fields]
        declared = {key: check for key, check, _ in fields}
        required = [key for key, _, is_required in fields if is_required]
        clauses = [(self.check_of(c.key), self.check_of(c.value)) for c in node.clauses]

        def clause_admits(key, item, depth, mode):
            for key_check, value_check in clauses:
                if key_check(key, depth, mode) and value_check(item, depth, mode):
                    return True
            return False

        def admits(value, depth, mode):
            if any(key not in value for key in required):
                return False
            for key, item in value.items():
                field_check = declared.get(key) if type(key) is str else None
                if field_check is not None:
                    if not field_check(item, depth, mode):
                        return False
                elif not clause_admits(key, item, depth, mode):
                    return False
            return True

        def explain(value, depth, mode):
            # The declared fields in the record's order, then the undeclared keys in the
            # dict's order.
            found = []
            present = 0
            for key, field_check, is_required in fields:
                if key in value:
                    present += 1
                    outcome = field_check(value[key], depth, mode)
                    if outcome is not None:
                        found.append(step(key, outcome))
                elif is_required:
                    objects[id(MISSING)] = MISSING
                    expected = "required key " + quoted(key)
                    found.append(step(key, leaf("missing_key", expected, id(MISSING))))
                if mode == FAIL_FAST and found:
                    return found
            if present == len(value):
                return found
            for key, item in value.items():
                if type(key) is str and key in declared:
                    continue
                if clause_admits(key, item, depth, BOOLEAN):
                    continue
                if clauses:
                    key_check, value_check = clauses[0]
                    at_key = [key_check(key, depth, mode)]
                    if not (mode == FAIL_FAST and at_key[0] is not None):
                        at_key.append(value_check(item, depth, mode))
                    found.append(step(key, joined([r for r in at_key if r is not None])))
                else:
                    objects[id(key)] = key
                    extra = leaf("extra_forbidden", "no unexpected key", id(key))
                    found.append(step(key, extra))
                if mode == FAIL_FAST and found:
                    return found
            return found

        def check(value, depth, mode):
            if depth >= MAX_WALK_DEPTH:
                return limit_refusal(NESTING, NESTING_LIMIT, value, mode)
            if not isinstance(value, dict):
                return refusal("dict_type", "dict", value, mode)
            if type(mode) is Reading:
                return admits(value, depth + 1, mode)
            # Collecting: membership first; only a refused dict is explained.
            if admits(value, depth + 1, BOOLEAN):
                return None
            found = joined(explain(value, depth + 1, mode))
            assert found is not None, "a dict refused, then explained by nothing"
            return found

        return check

    def union(self, node):
        refusal, limit_refusal = self.refusal, self.limit_refusal
        member_checks = [self.check_of(m) for m in node.members]
        expected = union_expected(node)

        def check(value, depth, mode):
            if depth >= MAX_WALK_DEPTH:
                return limit_refusal(NESTING, NESTING_LIMIT, value, mode)
            if type(mode) is Reading:
                for member_check in member_checks:
                    if member_check(value, depth + 1, mode):
                        return True
                return False
            # Every member is collected in full, whatever the mode: which one is reported
            # depends on all of its violations.
            branches = []
            for i, member_check in enumerate(member_checks):
                if i >= MAX_COLLECTING_BRANCHES:
                    if member_check(value, depth + 1, BOOLEAN):
                        return None
                    continue
                outcome = member_check(value, depth + 1, COLLECT)
                if outcome is None:
                    return None
                branches.append(outcome)
            # The deepest member, the earlier one on a tie; else the first severe one.
            best = None
            for b in branches:
                if best is None or b[0] > best[0]:
                    best = b
            if best is not None and best[0] > 0:
                chosen = best
            else:
                chosen = next((b for b in branches if b[1]), None)
            if chosen is None:
                return refusal("union_error", expected, value, mode)
            return chosen if mode == COLLECT else first_violation(chosen)

        return check

    def intersection(self, node):
        limit_refusal = self.limit_refusal
        member_checks = [self.check_of(m) for m in node.members]

        def check(value, depth, mode):
            if depth >= MAX_WALK_DEPTH:
                return limit_refusal(NESTING, NESTING_LIMIT, value, mode)
            if mode != COLLECT:
                for member_check in member_checks:
                    outcome = member_check(value, depth + 1, mode)
                    if not member(outcome):
                        return outcome
                return True if type(mode) is Reading else None
            found = []
            for member_check in member_checks:
                outcome = member_check(value, depth + 1, mode)
                if outcome is not None:
                    found.append(outcome)
                # A failure at the value itself ends the check; one inside it lets the next
                # member add what it finds.
                if found and outcome is not None and outcome[2]:
                    break
            return joined(found)

        return check

    def complement(self, node):
        refusal, limit_refusal = self.refusal, self.limit_refusal
        inner_check = self.check_of(node.inner)
        matched = f"not {kind_display_name(node.inner)}"

        def check(value, depth, mode):
            if depth >= MAX_WALK_DEPTH:
                return limit_refusal(NESTING, NESTING_LIMIT, value, mode)
            if type(mode) is Reading:
                return not inner_check(value, depth + 1, below_complement(mode))
            if not inner_check(value, depth + 1, BOOLEAN):
                return None
            # The inner node admits the value. When it refuses it once the limits' refusals
            # below odd complements count as admissions, its admission rested on a limit, and
            # that limit is what refuses the value.
            if inner_check(value, depth + 1, BOTH_LIMITS_TURN):
                return refusal("unexpected_match", matched, value, mode)
            if inner_check(value, depth + 1, NESTING_TURNS):
                return refusal("recursion_limit", RECURSION_LIMIT, value, mode)
            return refusal("recursion_limit", NESTING_LIMIT, value, mode)

        return check

    def refinement(self, node):
        refusal, limit_refusal = self.refusal, self.limit_refusal
        base_check = self.check_of(node.base)
        constraints = node.constraints

        def check(value, depth, mode):
            if depth >= MAX_WALK_DEPTH:
                return limit_refusal(NESTING, NESTING_LIMIT, value, mode)
            # The base comes first, and a failing base hides the constraints.
            base = base_check(value, depth + 1, mode)
            if not member(base):
                return base
            found = []
            for c in constraints:
                failure = constraint_failure(c, value)
                if failure is None:
                    continue
                if type(mode) is Reading:
                    return False
                found.append(refusal(*failure, value, mode))
                if mode == FAIL_FAST:
                    break
            return True if type(mode) is Reading else joined(found)

        return check

    def back_edge(self, node):
        refusal, limit_refusal, memo = self.refusal, self.limit_refusal, self.memo
        guard, open_pairs, levels = self.guard, self.open_pairs, self.levels
        pairs_met = self.pairs_met
        definition = node.definition
        body_check = None  # made at the first use: the body holds this very node

        def check(value, depth, mode):
            nonlocal body_check
            if depth >= MAX_WALK_DEPTH:
                return limit_refusal(NESTING, NESTING_LIMIT, value, mode)
            ident = id(value)
            key = (definition, ident, depth, levels[0], mode, pairs_met(ident))
            known = memo.get(key, memo)  # the table itself: not there (None is an answer)
            if known is not memo:
                return known
            pair = (ident, definition)
            # The loop test comes first, so a cycle is named as one even at the limit.
            if pair in open_pairs:
                known = refusal("recursion_loop", LOOP, value, mode)
            else:
                # A definition unfolded at the value the newest open one was unfolded at shares
                # its level.
                opens_level = not guard or guard[-1][0] != ident
                if opens_level and levels[0] >= MAX_RECURSION_DEPTH:
                    known = limit_refusal(RECURSION, RECURSION_LIMIT, value, mode)
                else:
                    if body_check is None:
                        body_check = self.check_of(definition.body)
                    guard.append(pair)
                    open_pairs.add(pair)
                    levels[0] += opens_level
                    try:
                        known = body_check(value, depth + 1, mode)
                    finally:
                        guard.pop()
                        open_pairs.discard(pair)
                        levels[0] -= opens_level
            memo[key] = known
            if self.budget is not None and len(memo) > self.budget:
                raise TooCostly(f"more than {self.budget} answers")
            return known

        return check

    def pairs_met(self, ident):
        """What a check of the value `ident` can see of the open pairs: their loop tests and
        whether a back edge opens a level look only at pairs whose values it reaches."""
        guard = self.guard
        if self.reach is None:
            # Without cycles, only the value's own pairs: the newest ones.
            if not guard or guard[-1][0] != ident:
                return ()
            return tuple(d for _, d in takewhile(lambda p: p[0] == ident, reversed(guard)))
        reachable = self.reach(ident)
        newest = guard[-1][0] if guard else None
        return (
            frozenset(p for p in self.open_pairs if p[0] in reachable),
            newest if newest in reachable else None,
        )


def _children(value):
    if isinstance(value, (list, tuple)):
        return value
    if isinstance(value, dict):
        return [*value.keys(), *value.values()]
    return ()


def has_cycle(value):
    """Whether a value holds itself, at any depth."""
    on_path, done = set(), set()

    def visit(v):
        if id(v) in on_path:
            return True
        if id(v) in done or not _children(v):
            return False
        on_path.add(id(v))
        # A plain loop: one frame a level, so values nested as deep as the walk's nesting limit
        # stay within the interpreter's recursion limit.
        found = False
        for child in _children(v):
            if visit(child):
                found = True
                break
        on_path.discard(id(v))
        done.add(id(v))
        return found

    return visit(value)


def _reachability(root):
    """A function from the id of a value inside `root` to the ids of the values it reaches."""
    objects = {}
    stack = [root]
    while stack:
        v = stack.pop()
        if id(v) not in objects:
            objects[id(v)] = v
            stack.extend(_children(v))
    known = {}

    def reach(ident):
        found = known.get(ident)
        if found is None:
            found = set()
            stack = [objects[ident]]
            while stack:
                v = stack.pop()
                if id(v) not in found:
                    found.add(id(v))
                    stack.extend(_children(v))
            known[ident] = found
        return found

    return reach


@contextmanager
def _deep_python():
    # Every walk level is a few Python frames here, and a value may be nested hundreds deep.
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(max(old, 20000))
    try:
        yield
    finally:
        sys.setrecursionlimit(old)


@contextmanager
def _no_collector():
    # The memory holds many small tuples that live as long as the walk: the cyclic collector
    # would go over all of them again and again.
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()
