"""A plain-Python membership walk for a small family of schemas, to check the reports kestrune
gives near its two limits.

kestrune remembers decided answers per (walk level, recursion level) so that retried union and
intersection members stay cheap; near the limits the report depends on exactly how much room is
left, so a remembered answer used one level off would show as a different report. This walk
remembers nothing of that kind: every check is computed from the rules of the walk. Its only
cache sits at back edges (every cycle of a schema passes one, so that is enough to keep it
polynomial) and is keyed by everything a check of an acyclic value can depend on: the value, the
definition, the walk level, the recursion level, the mode, and which definitions are open at the
value itself. It changes the cost, never the answer.

The family: `int`, `str`, `None`, `float`, `list[X]`, `tuple[X, ...]`, unions (`Optional[X]` is
the union `None | X`), intersections, and back edges of recursive definitions, over acyclic
values built from lists, tuples, ints, floats and strs. A schema is written out in kestrune's own
member order (the order its `repr` shows, which decides ties between union members); `render`
writes it as that `repr`, so a test can confirm both walks see the same schema.

Value texts come from kestrune (the report of a schema that admits nothing), so the bounded repr
of deep values need not be written twice.
"""

from __future__ import annotations

import gc
import sys
from contextlib import contextmanager
from dataclasses import dataclass
from itertools import takewhile

from kestrune import ValidationError, Validator, nothing

MAX_WALK_DEPTH = 512
MAX_RECURSION_DEPTH = 128
NESTING_LIMIT = f"at most {MAX_WALK_DEPTH} levels of nesting"
RECURSION_LIMIT = f"at most {MAX_RECURSION_DEPTH} levels of recursion"
LOOP = "a finite (non-cyclic) value"
SEVERE = frozenset(
    {"recursion_limit", "recursion_loop", "predicate_error", "mutated_during_validation"}
)

COLLECT = "collect"
FAIL_FAST = "fail_fast"

# Back edges met while naming a union's alternatives are followed this many times at most, and
# a `union_error` names this many alternatives at most.
MAX_FOLLOW = 4
MAX_ALTERNATIVES = 64


# ---------------------------------------------------------------------------------------------
# Schemas


class Node:
    """A schema node; compared by identity, which is what the cache keys on."""


@dataclass(eq=False)
class Scalar(Node):
    name: str  # its expected text
    code: str  # the code of a value outside it
    types: type  # the types of its members (and their subclasses)


@dataclass(eq=False)
class Sequence(Node):
    tuple: bool
    item: Node


@dataclass(eq=False)
class Union(Node):
    members: tuple


@dataclass(eq=False)
class Intersection(Node):
    members: tuple


@dataclass(eq=False)
class Definition:
    body: Node | None = None


@dataclass(eq=False)
class Ref(Node):
    """A back edge: stands for the body of `definition`."""

    definition: Definition


INT = Scalar("int", "int_type", int)
STR = Scalar("str", "string_type", str)
NONE = Scalar("None", "none_type", type(None))
FLOAT = Scalar("float", "float_type", float)


def list_of(item):
    return Sequence(False, item)


def tuple_of(item):
    return Sequence(True, item)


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


def render(node):
    """The schema as kestrune's `repr` writes it: a definition appears as `recursive(lambda X:
    ...)` where it is first met, with the next letter, and as that letter inside its own body."""
    open_letters = {}

    def text(n):
        if isinstance(n, Scalar):
            return n.name
        if isinstance(n, Sequence):
            return f"tuple[{text(n.item)}, ...]" if n.tuple else f"list[{text(n.item)}]"
        if isinstance(n, Union):
            return " | ".join(text(m) for m in n.members)
        if isinstance(n, Intersection):
            return "intersection(" + ", ".join(text(m) for m in n.members) + ")"
        d = n.definition
        if d in open_letters:
            return open_letters[d]
        letter = "XYZWVU"[len(open_letters)]
        open_letters[d] = letter
        body = text(d.body)
        del open_letters[d]
        return f"recursive(lambda {letter}: {body})"

    return text(node)


def alternatives(node, follow=0):
    """The texts a `union_error` names for one member: nested unions flattened, back edges
    followed a few times, every other node by its kind."""
    if isinstance(node, Scalar):
        return [node.name]
    if isinstance(node, Sequence):
        return ["tuple" if node.tuple else "list"]
    if isinstance(node, Union):
        return [text for m in node.members for text in alternatives(m, follow)]
    if isinstance(node, Intersection):
        return ["intersection"]
    if follow < MAX_FOLLOW:
        return alternatives(node.definition.body, follow + 1)
    return ["value"]


def union_expected(node):
    texts = alternatives(node)
    more = ", ..." if len(texts) > MAX_ALTERNATIVES else ""
    return "one of: " + ", ".join(texts[:MAX_ALTERNATIVES]) + more


# ---------------------------------------------------------------------------------------------
# Value texts

_NOTHING = Validator(nothing)


def value_text(value):
    """The bounded text kestrune writes for `value` in a report."""
    try:
        _NOTHING.validate(value)
    except ValidationError as error:
        return error.value
    raise AssertionError("a schema that admits nothing admitted a value")


# ---------------------------------------------------------------------------------------------
# The walk
#
# While the walk runs, a violation is (path length, path number, code, expected text, value id),
# its path relative to the value under check and numbered, so that putting a report under one
# more segment and comparing violations cost the same at every depth. A report is a tuple of
# violations in order, each at most once: the first of equal ones stays where it is. That rule
# commutes with putting a report under a segment and with joining reports, so applying it at
# every step gives what applying it once to the whole report would, without the copies that
# intersections whose members descend into the same items would otherwise double per level.
#
# A check answers an outcome: (report, reach, severe, shallow), where the report is empty exactly
# for a member, and the rest is what a union and an intersection read of it: the greatest path
# length of its violations, whether one has a severe code, whether one lies at the value itself.

ADMITTED = ((), 0, False, False)


def _joined(found):
    """The outcome of the violations `found`, in order (at least one)."""
    report = tuple(dict.fromkeys(found))
    return (
        report,
        max(v[0] for v in report),
        any(v[2] in SEVERE for v in report),
        any(v[0] == 0 for v in report),
    )


def _first(outcome):
    """The outcome of its first violation alone: what a union reports in fail-fast mode."""
    v = outcome[0][0]
    return ((v,), v[0], v[2] in SEVERE, v[0] == 0)


class ReferenceWalk:
    """Walks of `root` (a schema of the family above) over acyclic values. The cache is kept from
    one walk to the next: its key holds everything a check depends on, so values that share parts
    (a list nested one level more around the same list) share the answers about them.

    Each node of the schema becomes a function of (value, depth, mode) answering the outcome of
    the value against the node, checked with `depth` checks open around it."""

    def __init__(self, root):
        self.guard = []  # (value id, definition) of the back edges open on the path, in order
        self.open_pairs = set()  # the same pairs
        self.levels = [0]  # recursion levels the guard makes
        self.cache = {}
        self.kept = []  # every value walked, so that an id names one value while it is cached
        self.objects = {}  # value id -> value, for the texts
        self.paths = {(None, None): 0}
        self.segments = [(None, None)]  # path number -> (first segment, number of the rest)
        self.checks = {}  # node id -> its function
        self.root = self.check_of(root)

    # -- violations ---------------------------------------------------------------------------

    def refused(self, code, expected, value):
        """The outcome of one violation at the value."""
        self.objects[id(value)] = value
        return (((0, 0, code, expected, id(value)),), 0, code in SEVERE, True)

    def under(self, segment, report):
        out = []
        for length, path, code, expected, vid in report:
            key = (segment, path)
            number = self.paths.get(key)
            if number is None:
                number = self.paths[key] = len(self.segments)
                self.segments.append(key)
            out.append((length + 1, number, code, expected, vid))
        return out

    def written(self, violation):
        length, number, code, expected, vid = violation
        path = []
        while number:
            segment, number = self.segments[number]
            path.append(segment)
        assert len(path) == length
        return (tuple(path), code, expected, value_text(self.objects[vid]))

    # -- checks -------------------------------------------------------------------------------

    def check_of(self, node):
        check = self.checks.get(id(node))
        if check is None:
            make = {
                Scalar: self.scalar,
                Sequence: self.sequence,
                Union: self.union,
                Intersection: self.intersection,
                Ref: self.back_edge,
            }[type(node)]
            check = self.checks[id(node)] = make(node)
        return check

    def scalar(self, node):
        refused = self.refused
        types, code, name = node.types, node.code, node.name

        def check(value, depth, mode):
            if depth >= MAX_WALK_DEPTH:
                return refused("recursion_limit", NESTING_LIMIT, value)
            if isinstance(value, types):
                return ADMITTED
            return refused(code, name, value)

        return check

    def sequence(self, node):
        refused, under = self.refused, self.under
        kind = "tuple" if node.tuple else "list"
        container = tuple if node.tuple else list
        item_check = self.check_of(node.item)

        def check(value, depth, mode):
            if depth >= MAX_WALK_DEPTH:
                return refused("recursion_limit", NESTING_LIMIT, value)
            if not isinstance(value, container):
                return refused(kind + "_type", kind, value)
            # Reports of different items lie under different positions: none repeats another.
            found = []
            reach = 0
            severe = False
            for index, item in enumerate(value):
                outcome = item_check(item, depth + 1, mode)
                if outcome[0]:
                    found.extend(under(index, outcome[0]))
                    reach = max(reach, outcome[1] + 1)
                    severe = severe or outcome[2]
                    if mode == FAIL_FAST:
                        break
            return (tuple(found), reach, severe, False) if found else ADMITTED

        return check

    def union(self, node):
        refused = self.refused
        member_checks = [self.check_of(m) for m in node.members]
        expected = union_expected(node)

        def check(value, depth, mode):
            if depth >= MAX_WALK_DEPTH:
                return refused("recursion_limit", NESTING_LIMIT, value)
            # Every member is collected in full, whatever the mode: which one is reported
            # depends on all of its violations.
            best = severe = None
            for member_check in member_checks:
                outcome = member_check(value, depth + 1, COLLECT)
                if not outcome[0]:
                    return ADMITTED
                # The deepest member, the earlier one on a tie; else the first severe one.
                if best is None or outcome[1] > best[1]:
                    best = outcome
                if severe is None and outcome[2]:
                    severe = outcome
            chosen = best if best[1] > 0 else severe
            if chosen is None:
                return refused("union_error", expected, value)
            return chosen if mode == COLLECT else _first(chosen)

        return check

    def intersection(self, node):
        refused = self.refused
        member_checks = [self.check_of(m) for m in node.members]

        def check(value, depth, mode):
            if depth >= MAX_WALK_DEPTH:
                return refused("recursion_limit", NESTING_LIMIT, value)
            if mode == FAIL_FAST:
                for member_check in member_checks:
                    outcome = member_check(value, depth + 1, mode)
                    if outcome[0]:
                        return outcome
                return ADMITTED
            found = []
            for member_check in member_checks:
                outcome = member_check(value, depth + 1, mode)
                found.extend(outcome[0])
                # A failure at the value itself ends the check; one inside it lets the next
                # member add what it finds.
                if found and outcome[3]:
                    break
            return _joined(found) if found else ADMITTED

        return check

    def back_edge(self, node):
        refused, cache = self.refused, self.cache
        guard, open_pairs, levels = self.guard, self.open_pairs, self.levels
        definition = node.definition
        body_check = None  # made at the first use: the body holds this very node

        def check(value, depth, mode):
            nonlocal body_check
            if depth >= MAX_WALK_DEPTH:
                return refused("recursion_limit", NESTING_LIMIT, value)
            # Every cycle of a schema passes a back edge, so answers cached here keep the walk
            # polynomial. A check of an acyclic value meets only the guard's pairs at the value
            # itself (its loop test, and whether it opens a level), which are the newest ones.
            ident = id(value)
            at_value = ()
            if guard and guard[-1][0] == ident:
                at_value = tuple(
                    id(d) for _, d in takewhile(lambda p: p[0] == ident, reversed(guard))
                )
            key = (mode, id(definition), ident, depth, levels[0], at_value)
            known = cache.get(key)
            if known is not None:
                return known
            pair = (ident, definition)
            # The loop test comes first, so a cycle is named as one even at the limit.
            if pair in open_pairs:
                known = refused("recursion_loop", LOOP, value)
            else:
                # A definition unfolded at the value the newest open one was unfolded at shares
                # its level.
                opens_level = not guard or guard[-1][0] != ident
                if opens_level and levels[0] >= MAX_RECURSION_DEPTH:
                    known = refused("recursion_limit", RECURSION_LIMIT, value)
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
            cache[key] = known
            return known

        return check

    # -- the whole walk -----------------------------------------------------------------------

    def report(self, value, mode=COLLECT):
        """The violations (path, code, expected text, value text) kestrune should report for
        `value`, in order; empty for a member."""
        _require_acyclic(value)
        self.kept.append(value)
        assert not self.guard and not self.levels[0]
        with _deep_python(), _no_collector():
            found = self.root(value, 0, mode)[0]
        out = list(dict.fromkeys(self.written(v) for v in found))
        return out if mode == COLLECT else out[:1]


def _require_acyclic(value):
    on_path = set()

    def visit(v):
        if isinstance(v, (list, tuple)):
            assert id(v) not in on_path, "the reference walk takes acyclic values only"
            on_path.add(id(v))
            for item in v:
                visit(item)
            on_path.discard(id(v))

    with _deep_python():
        visit(value)


@contextmanager
def _deep_python():
    # Every walk level is a Python frame here, and a value may be nested hundreds deep.
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(max(old, 20000))
    try:
        yield
    finally:
        sys.setrecursionlimit(old)


@contextmanager
def _no_collector():
    # The cache holds many small tuples that live as long as the walk: the cyclic
    # collector would go over all of them again and again.
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()
