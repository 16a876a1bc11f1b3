"""Random schemas and values for comparing kestrune's membership walk with the reference walk.

A case is a validator, the reference walk of its schema (read from the validator's repr, so
both walks see the members in the same order), and values made from that schema: mostly
members with a few wrong leaves, several items per level, subvalues shared between places, and
some nested around the two limits of the walk (512 nested checks, 128 levels of recursion) or
holding themselves. Everything comes from one `random.Random` seed, so a case is the same on
every run.

Two rules keep the repr an exact description of the tree kestrune walks:
- A predicate is written `Predicate(...)` whatever it is, so every refinement with a predicate
  also holds a mark that names it: `Lt(MARK + i)` on numbers, `MaxLen(MARK + i)` on sized
  values, which no value generated here reaches.
- A definition used at several places is written out at each, and the reference takes equal
  texts for one definition; every definition here holds a literal constant of its own (no
  constant is used twice in a schema), so two different definitions never read the same.
"""

from __future__ import annotations

import json
import random
import sys
from typing import Annotated, Literal, NamedTuple

from annotated_types import Ge, Gt, Le, Lt, MaxLen, MinLen, MultipleOf, Predicate

import reference_walk as ref
from kestrune import Validator, anything, complement, intersection, nothing, recursive, union

MARK = 10**9


# ---------------------------------------------------------------------------------------------
# Predicates: pure, module-level; some raise ValueError for some values.


def always(v):
    return True


def small(v):
    return -3 <= v <= 3


def raises_on_negative(v):
    if v < 0:
        raise ValueError(f"negative: {v}")
    return v % 2 == 0


def raises_on_zero(v):
    if v == 0:
        raise ValueError(
            "zero is not a count this predicate was ever meant to see, whatever the caller says"
        )
    return True


def short(v):
    return len(v) <= 2


def raises_on_empty(v):
    if not v:
        raise ValueError("empty")
    return True


def raises_on_long(v):
    if len(v) > 2:
        raise ValueError(f"{len(v)} items")
    return len(v) != 1


NUMBER_PREDICATES = (always, small, raises_on_negative, raises_on_zero)
SIZED_PREDICATES = (always, short, raises_on_empty, raises_on_long)
# The mark of each predicate: MARK + its index here.
PREDICATES = NUMBER_PREDICATES + SIZED_PREDICATES
PREDICATE_MARKS = {MARK + i: p for i, p in enumerate(PREDICATES)}


def reference_schema(validator):
    """The reference schema of a validator made here, read from its repr."""
    return ref.read_schema(validator, PREDICATE_MARKS)


# ---------------------------------------------------------------------------------------------
# Schemas


class SchemaMaker:
    """Draws a kestrune spec. `binders` are the back edges of the definitions open around the
    spec being drawn, each with whether a structural constructor (list, tuple, dict) lies
    between it and here: a back edge may stand only there."""

    KEYS = ("a", "b", "c")

    def __init__(self, rng):
        self.rng = rng
        # Literal constants, each used once.
        self.ints = iter(range(100, 10000, 7))
        self.texts = iter(f"k{n:02d}" for n in range(1000))
        self.definitions = 0

    def spec(self, binders, size):
        rng = self.rng
        usable = [b for b, guarded in binders if guarded]
        if usable and rng.random() < 0.3:
            return rng.choice(usable)
        if size <= 1:
            return self.leaf()
        kinds = ["list", "tuple", "union", "union", "record", "intersection", "refinement"]
        kinds += ["complement", "leaf", "literal"]
        if self.definitions < 3:
            kinds += ["recursive"]
        kind = rng.choice(kinds)
        if kind == "leaf":
            return self.leaf()
        if kind == "literal":
            return self.literal()
        if kind == "recursive":
            return self.recursive(binders, size)
        under = [(b, True) for b, _ in binders]  # below a constructor
        if kind == "list":
            return list[self.spec(under, size - 1)]
        if kind == "tuple":
            return self.tuple_spec(under, size)
        if kind == "record":
            return self.record(under, size)
        if kind == "union":
            n = rng.choice((2, 2, 3, 4))
            return union(*(self.spec(binders, size // n) for _ in range(n)))
        if kind == "intersection":
            return self.intersection(binders, size)
        if kind == "complement":
            return complement(self.spec(binders, size // 2))
        return self.refinement(binders, size)

    LEAVES = (int, int, str, str, float, bool, None, None, bytes, anything, nothing)

    def leaf(self):
        return self.rng.choice(self.LEAVES)

    def literal(self):
        rng = self.rng
        constants = [next(self.ints) if rng.random() < 0.5 else next(self.texts)]
        while rng.random() < 0.4:
            constants.append(next(self.ints) if rng.random() < 0.5 else next(self.texts))
        return Literal.__getitem__(tuple(constants))

    def tuple_spec(self, under, size):
        rng = self.rng
        shape = rng.choice(("tail", "tail", "fixed", "prefix_tail"))
        tail = self.spec(under, size - 1)
        if shape == "tail":
            return tuple[tail, ...]
        prefix = [self.spec(under, size // 2) for _ in range(rng.choice((1, 2)))]
        if shape == "fixed":
            return tuple[tuple(prefix + [tail])]
        return tuple[(*prefix, *tuple[tail, ...])]

    def record(self, under, size):
        rng = self.rng
        shape = rng.choice(("closed", "open", "dict"))
        if shape == "dict":
            key = rng.choice((str, str, int, None))
            key = self.literal() if key is None else key
            return dict[key, self.spec(under, size - 1)]
        spec = {}
        for key in rng.sample(self.KEYS, rng.choice((1, 2, 2, 3))):
            spec[key if rng.random() < 0.7 else key + "?"] = self.spec(under, size // 2)
        if shape == "open":
            spec[str] = self.spec(under, size // 2)
        return spec

    def intersection(self, binders, size):
        rng = self.rng
        # Members of one shape, so that values can belong to all of them; or a container and
        # members of other shapes, which refuse it at once after the container looked inside.
        shape = rng.choice(("list", "record", "any", "mixed"))
        under = [(b, True) for b, _ in binders]
        members = []
        if shape == "mixed":
            members.append(self.record(under, size // 2))
            shape = "any"
        for _ in range(rng.choice((2, 2, 3)) - len(members)):
            if shape == "list":
                member = list[self.spec(under, size // 3)]
                if rng.random() < 0.3:
                    member = self.refined(list, "sized")
            elif shape == "record":
                member = self.record(under, size // 3)
            else:
                member = self.spec(binders, size // 3)
            members.append(member)
        return intersection(*members)

    def refinement(self, binders, size):
        rng = self.rng
        kind = rng.choice(("number", "number", "sized", "sized", "recursive"))
        if kind == "number":
            return self.refined(rng.choice((int, int, float)), "number")
        if kind == "sized":
            base = rng.choice((str, "list", "tuple", "dict"))
            under = [(b, True) for b, _ in binders]
            if base == "list":
                base = list[self.spec(under, size - 1)]
            elif base == "tuple":
                base = tuple[self.spec(under, size - 1), ...]
            elif base == "dict":
                base = dict[str, self.spec(under, size - 1)]
            return self.refined(base, "sized")
        # A bound on a schema that holds values it cannot be compared with: those fail it.
        usable = [b for b, guarded in binders if guarded]
        base = rng.choice(usable) if usable else list[int]
        return Annotated[base, Gt(0)]

    def refined(self, base, kind):
        rng = self.rng
        constraints = []
        if kind == "number":
            if rng.random() < 0.5:
                constraints.append(rng.choice((Gt(0), Ge(-1), Le(2), Lt(1), MultipleOf(2))))
            if rng.random() < 0.6 or not constraints:
                i = rng.randrange(len(NUMBER_PREDICATES))
                constraints += [Lt(MARK + i), Predicate(NUMBER_PREDICATES[i])]
        else:
            if rng.random() < 0.5:
                constraints.append(rng.choice((MinLen(0), MinLen(1), MaxLen(2))))
            if rng.random() < 0.6 or not constraints:
                i = rng.randrange(len(SIZED_PREDICATES))
                constraints += [MaxLen(MARK + len(NUMBER_PREDICATES) + i)]
                constraints += [Predicate(SIZED_PREDICATES[i])]
        return Annotated[(base, *constraints)]

    def recursive(self, binders, size):
        rng = self.rng
        self.definitions += 1

        def body(x):
            inner = binders + [(x, False)]
            # A member that ends the recursion, with a constant of its own that tells this
            # definition from every other in the repr, and one that goes on in a container.
            members = [self.literal()]
            if rng.random() < 0.6:
                members.append(rng.choice((int, str, None, None, bool, float, bytes)))
            # Often two ways to go on, which spend different numbers of walk levels on a value
            # level, or one beside a container that ends there.
            for _ in range(rng.choice((1, 2, 2))):
                members.append(self.recursing(x, inner, size))
            if rng.random() < 0.3:
                members.append(list[rng.choice((int, str, None, bytes))])
            for _ in range(rng.choice((0, 1, 1))):
                members.append(self.spec(inner, max(2, size // 2)))
            return union(*members)

        return recursive(body)

    def recursing(self, x, binders, size):
        """A container whose items are, or may be, the definition `x` again."""
        rng = self.rng
        under = [(b, True) for b, _ in binders]
        kind = rng.choice(("list", "list", "tuple", "record", "dict", "intersection", "refined"))
        item = rng.choice((x, x, union(None, x), union(x, self.spec(under, size // 2))))
        if kind == "list":
            return list[item]
        if kind == "tuple":
            if rng.random() < 0.5:
                return tuple[item, ...]
            return tuple[(self.spec(under, size // 2), *tuple[item, ...])]
        if kind == "record":
            other = rng.choice(("b", "b?", str))
            return {"a" if rng.random() < 0.7 else "a?": item, other: self.spec(under, size // 2)}
        if kind == "dict":
            return dict[str, item]
        if kind == "intersection":
            return intersection(list[item], list[self.spec(under, size // 2)])
        return self.refined(list[item], "sized")

    def schema(self, size):
        """A spec whose root is most often a recursive definition, so that values can be deep,
        or a complement of one, or one definition used at two places."""
        rng = self.rng
        shape = rng.choice(("recursive",) * 5 + ("complement", "shared", "shared", "union", "any"))
        if shape == "recursive":
            return self.recursive([], size)
        if shape == "complement":
            return complement(self.recursive([], size))
        if shape == "shared":
            d = self.recursive([], size)
            first = self.spec([(d, True)], size)
            if rng.random() < 0.5:
                return tuple[(first, list[d])]
            return union(first, list[d], self.spec([(d, True)], size // 2))
        if shape == "union":
            return union(self.intersection([], size), self.record([], size), self.spec([], size))
        return self.spec([], size)

    def items_schema(self, size):
        """A union whose one member that admits lists checks the items of a list at one place
        (a list of them, maybe through a definition), beside members that look at a list too
        before they refuse it (an intersection whose first member walks its items and whose last
        refuses every list) or refuse it at once (a dict or list under a predicate, a scalar, a
        record). The predicates on containers make the JSON entry points walk a document's
        items one by one, which must answer and report as the walk of the whole document."""
        rng = self.rng
        item = self.spec([], size)
        checked = rng.random() < 0.3  # items that are lists under a predicate
        items = list[self.predicated(list[item]) if checked else item]
        if rng.random() < 0.4:
            # Through a definition whose only member for lists is that list.
            literal = self.literal()
            self.definitions += 1
            items = recursive(lambda x: union(literal, items, tuple[x, ...]))
        members = [items]
        for _ in range(rng.choice((1, 2, 3))):
            kind = rng.choice(("looks", "looks", "predicate", "record", "leaf"))
            if kind == "looks":
                walks = list[self.spec([], size // 2)]
                if rng.random() < 0.4:
                    walks, checked = self.predicated(walks), True
                refuses = rng.choice((bool, int, str, None, dict[str, int], self.record([], 2)))
                members.append(intersection(walks, union(refuses, self.leaf())))
            elif kind == "predicate":
                members.append(self.predicated(rng.choice((dict[str, self.spec([], size // 2)], dict))))
                checked = True
            elif kind == "record":
                members.append(self.record([], size // 2))
            else:
                members.append(self.leaf())
        if not checked:
            members.append(self.predicated(dict))
        rng.shuffle(members)
        return union(*members)

    def predicated(self, base):
        """`base` under one of the predicates on sized values, with its mark."""
        i = self.rng.randrange(len(SIZED_PREDICATES))
        return Annotated[base, MaxLen(MARK + len(NUMBER_PREDICATES) + i), Predicate(SIZED_PREDICATES[i])]


def make_schema(rng, size=10, items=False):
    """A validator and its reference schema; specs kestrune refuses are drawn again. `items`:
    a root of `SchemaMaker.items_schema`."""
    while True:
        try:
            maker = SchemaMaker(rng)
            validator = Validator(maker.items_schema(size) if items else maker.schema(size))
        except (ValueError, NotImplementedError):  # not contractive, a bound no value can meet
            continue
        return validator, reference_schema(validator)


# ---------------------------------------------------------------------------------------------
# Values


def nests(node, known):
    """Whether values of the node can hold a container that leads back into a definition;
    `known` keeps the answers for the nodes of one schema."""
    if id(node) not in known:
        known[id(node)] = False  # a back edge answers before its definition is asked again
        if isinstance(node, ref.Ref):
            known[id(node)] = True
        elif isinstance(node, ref.Sequence):
            parts = [*node.prefix, *([node.tail] if node.tail is not None else [])]
            known[id(node)] = any(nests(n, known) for n in parts)
        elif isinstance(node, ref.Record):
            parts = [f.value for f in node.fields] + [c.value for c in node.clauses]
            known[id(node)] = any(nests(n, known) for n in parts)
        elif isinstance(node, (ref.Union, ref.Intersection)):
            known[id(node)] = any(nests(m, known) for m in node.members)
        elif isinstance(node, ref.Refinement):
            known[id(node)] = nests(node.base, known)
    return known[id(node)]


class ValueMaker:
    """Draws values of a reference schema: members, mostly, with wrong leaves here and there.
    `levels` is how deep the value should go below here (its spine); the other items stay
    shallow."""

    LEAVES = (0, 1, -1, 2, 5, True, False, 1.5, -0.5, 0.0, "", "a", "x", "ab", None)

    def __init__(self, rng, wrong=0.06):
        self.rng = rng
        self.wrong = wrong
        self.shared = []  # small values to use again elsewhere
        self.budget = 0
        self.share_at = set()  # the levels left at which the spine shares a subvalue
        self.nesting = {}  # node id -> whether it nests (the schema lives as long as this)

    def value(self, node, levels, shares=0):
        """A value of the node `levels` deep. At `shares` places of the spine (the last one
        near its end, where the limits are met) one of its subvalues also stands beside it."""
        self.budget = 4000
        self.share_at = set()
        if shares and levels > 4:
            self.share_at.add(self.rng.randrange(3, min(levels, 30)))
            while len(self.share_at) < min(shares, levels - 3):
                self.share_at.add(self.rng.randrange(3, levels))
        # A few Python frames per level, and values nested well past a hundred levels.
        old = sys.getrecursionlimit()
        sys.setrecursionlimit(max(old, 20000))
        try:
            return self.make(node, levels)
        finally:
            sys.setrecursionlimit(old)

    def leaf(self):
        # Rarely bytes, which JSON cannot write.
        return b"x" if self.rng.random() < 0.02 else self.rng.choice(self.LEAVES)

    def make(self, node, levels):
        rng = self.rng
        self.budget -= 1
        if self.budget <= 0:
            return self.leaf()
        if levels <= 2 and self.shared and rng.random() < 0.15:
            return rng.choice(self.shared)
        # Wrong leaves stand off the spine, which would end there.
        if levels <= 2 and rng.random() < self.wrong:
            return self.leaf()
        out = self.of(node, levels)
        if levels <= 2 and rng.random() < 0.3:
            self.shared.append(out)
        return out

    def of(self, node, levels):
        rng = self.rng
        if isinstance(node, ref.Ref):
            return self.make(node.definition.body, levels)
        if isinstance(node, ref.Scalar):
            return self.scalar(node)
        if isinstance(node, ref.Literal):
            if rng.random() < 0.15:
                return self.leaf()
            return node.constant
        if isinstance(node, ref.Union):
            deep = [m for m in node.members if nests(m, self.nesting)]
            if levels > 0 and deep:
                return self.make(rng.choice(deep), levels)
            shallow = [m for m in node.members if not nests(m, self.nesting)] or list(node.members)
            return self.make(rng.choice(shallow), levels)
        if isinstance(node, ref.Intersection):
            return self.make(rng.choice([node.members[0], *node.members]), levels)
        if isinstance(node, ref.Complement):
            # Mostly a value of the inner node, which the complement then refuses.
            if rng.random() < 0.7:
                return self.make(node.inner, levels)
            return self.make(rng.choice((ref.INT, ref.STR, ref.list_of(ref.INT))), levels)
        if isinstance(node, ref.Refinement):
            return self.make(node.base, levels)
        if isinstance(node, ref.Sequence):
            return self.sequence(node, levels)
        return self.record(node, levels)

    def scalar(self, node):
        if node is ref.ANYTHING or node is ref.NOTHING:
            return self.leaf()
        if node is ref.BYTES:
            return b"x"
        return self.rng.choice([v for v in self.LEAVES if node.admits(v)])

    def items(self, nodes, levels):
        """Values of `nodes`, one of which (chosen at random) carries the spine."""
        rng = self.rng
        deep = [i for i, n in enumerate(nodes) if nests(n, self.nesting)] or range(len(nodes))
        spine = rng.choice(deep) if nodes else 0
        out = []
        for i, n in enumerate(nodes):
            below = levels - 1 if i == spine else min(levels - 1, rng.choice((0, 0, 0, 1, 2)))
            out.append(self.make(n, max(below, 0)))
        if levels in self.share_at and len(out) > 1:
            self.share_at.discard(levels)
            out = self.share_spine(out)
        return out

    def sequence(self, node, levels):
        rng = self.rng
        nodes = list(node.prefix)
        if node.tail is not None:
            extra = rng.choice((0, 1, 1, 2, 3)) if levels <= 0 else rng.choice((1, 1, 2, 3))
            nodes += [node.tail] * extra
        items = self.items(nodes, levels)
        return tuple(items) if node.tuple else items

    def share_spine(self, items):
        """The items with one of them replaced by the spine's item or a value below it, which
        then stands at two places of different depths."""
        rng = self.rng
        heights = {}
        shared = max(items, key=lambda v: _height(v, heights))
        for _ in range(rng.choice((0, 1, 1, 2))):
            below = shared.values() if isinstance(shared, dict) else shared
            if not isinstance(shared, (list, tuple, dict)) or not below:
                break
            shared = max(below, key=lambda v: _height(v, heights))
        at = rng.randrange(len(items))
        return items[:at] + [shared] + items[at + 1 :]

    def record(self, node, levels):
        rng = self.rng
        keys, nodes = [], []
        for f in node.fields:
            if f.required or rng.random() < 0.5 or (levels > 0 and nests(f.value, self.nesting)):
                keys.append(f.key)
                nodes.append(f.value)
        for clause in node.clauses:
            for _ in range(rng.choice((0, 1, 1, 2)) if levels <= 0 else rng.choice((1, 2))):
                key = self.make(clause.key, 0)
                keys.append(key if isinstance(key, str) else rng.choice(("d", "e", "a")))
                nodes.append(clause.value)
        if rng.random() < self.wrong:
            keys.append("z")
            nodes.append(ref.INT)
        # A key drawn twice would drop an entry, perhaps the spine's: it is renamed.
        for i, key in enumerate(keys):
            if key in keys[:i]:
                keys[i] = f"{key}{i}"
        return dict(zip(keys, self.items(nodes, levels)))


def _height(value, known=None):
    """The nesting of a value without cycles."""
    known = {} if known is None else known
    if id(value) not in known:
        items = value.values() if isinstance(value, dict) else value
        if isinstance(value, (list, tuple, dict)) and items:
            known[id(value)] = 1 + max(_height(item, known) for item in items)
        else:
            known[id(value)] = 0
    return known[id(value)]


def with_cycle(rng, value):
    """A copy of a value without cycles, with one of its lists or dicts made to hold itself or a
    container around it; None when it has no list or dict on a path from the root."""
    value = unshared(value)  # the values it shares with others stay as they are
    heights = {}
    path = []
    v = value
    while isinstance(v, (list, tuple, dict)):
        path.append(v)
        items = list(v.values()) if isinstance(v, dict) else list(v)
        if not items:
            break
        v = max(items, key=lambda item: _height(item, heights))
    holders = [i for i, c in enumerate(path) if isinstance(c, (list, dict))]
    if not holders:
        return None
    # A short cycle near the end of the spine. The values on a cycle are reached with every
    # set of open definitions the walk can have around it, which the reference tells apart:
    # their number grows fast with the length of the cycle and with the room left below it.
    i = rng.choice(holders[-8:])
    target = path[rng.randrange(max(0, i - 2), i + 1)]
    holder = path[i]
    if isinstance(holder, dict):
        holder[rng.choice(list(holder) or ["a"])] = target
    elif holder and rng.random() < 0.5:
        holder[rng.randrange(len(holder))] = target
    else:
        holder.append(target)
    return value


def unshared(value):
    """A copy of a value without cycles that has a distinct container at every place."""
    if isinstance(value, list):
        return [unshared(v) for v in value]
    if isinstance(value, tuple):
        return tuple(unshared(v) for v in value)
    if isinstance(value, dict):
        return {k: unshared(v) for k, v in value.items()}
    return value


def same_tree(a, b):
    """Whether two values without cycles are equal, type for type (True is not 1)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same_tree(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_tree(a[k], b[k]) for k in a)
    return a == b


# The most answers the reference may remember for one value of a case. Its cost grows with the
# number of (walk level, recursion level) pairs at which each value is checked, which members
# that spend different numbers of levels on a value level make grow with the square of the
# depth; the few values past this are left out of their case.
REFERENCE_BUDGET = 30_000


class Drawn(NamedTuple):
    label: str
    value: object
    text: str | None  # its JSON document, when JSON can write it
    document: object  # the value the document reads back as


def drawn(label, value):
    """The value with its JSON document and the value the document reads back as. A value
    without cycles is answered by its shape alone (which of its parts are one object never
    matters), so a document that reads back as the value, type for type, stands for the value
    itself, whose answers the reference has already."""
    text = json_text(value)
    document = None if text is None else json.loads(text)
    if text is not None and same_tree(document, value):
        document = value
    return Drawn(label, value, text, document)


def draw_case(kind, seed):
    """The validator, the reference walk of its schema, and the values of one case: "shallow"
    values of a few levels, or "deep" ones around the limits of the walk; "items", shallow values
    of a root union whose one member for lists checks their items at one place. The reference has
    answered each value (and its document) already, within its budget."""
    rng = random.Random(f"{kind}-{seed}")
    validator, schema = make_schema(rng, items=kind == "items")
    walk = ref.ReferenceWalk(schema)
    maker = ValueMaker(rng)
    if kind in ("shallow", "items"):
        levels = [0, 1, 2, 3, 5, 8]
    else:
        levels = [rng.randrange(95, 146) for _ in range(3)]
    values = []
    for i, n in enumerate(levels):
        # The first two values have no wrong leaf of their own making, so they may well be
        # members; the second shares subvalues between places of different depths.
        maker.wrong = 0 if i < 2 else 0.06
        value = maker.value(schema, n, shares=(0, 2, 1)[i % 3])
        label = f"a value of {n} levels"
        if rng.random() < 0.15:
            cyclic = with_cycle(rng, value)
            if cyclic is not None:
                value, label = cyclic, label + " that holds itself"
        d = drawn(label, value)
        walk.budget = len(walk.memo) + REFERENCE_BUDGET
        try:
            for v in {id(value): value, id(d.document): d.document}.values():
                if v is not None:
                    walk.report(v, ref.COLLECT)
                    walk.report(v, ref.FAIL_FAST)
        except ref.TooCostly:
            continue
        values.append(d)
    walk.budget = None
    return validator, walk, values


# kestrune's parser reads no document with a value inside more than this many arrays and objects.
MAX_JSON_NESTING = 200


def json_text(value):
    """The JSON document of a value, or None when JSON cannot write it or kestrune would refuse
    to read it."""
    try:
        text = json.dumps(value, allow_nan=False)
    except (TypeError, ValueError):  # bytes, a cycle
        return None
    return text if nesting(value) <= MAX_JSON_NESTING else None


def nesting(value):
    """The most lists and dicts that a part of a value without cycles stands inside."""
    deepest = 0
    stack = [(value, 0)]
    while stack:
        v, around = stack.pop()
        deepest = max(deepest, around)
        if isinstance(v, (list, dict)):
            stack.extend((item, around + 1) for item in (v.values() if isinstance(v, dict) else v))
    return deepest
