"""Generated schemas and values: the entry points, a plain-Python reference, JSON, repr and hash agree."""

import ast
import copy
import json
import re
import typing
from typing import Annotated, Any, Literal, Optional, Union

import annotated_types as at
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from kestrune import (
    ValidationError,
    Validator,
    anything,
    complement,
    intersection,
    nothing,
    recursive,
    union,
)

# A schema is drawn as a small tree of tuples; `spec_of` turns it into the spec the compiler
# reads, `member` answers membership the slow, obvious way, and `values_for` draws values that
# are mostly members or one edit away from being one.

PATTERNS = ["a+", "[a-c]*x?", "(ab|c)+", "[0-9]{2,3}", "x|yz*"]
KEYS = ["a", "b", "c", ""]
TEXT = st.text(alphabet="abcxyz09é\u0301\U0001d11e ", max_size=5)
# Integers at and beyond the 64-bit edges, where a native fast path has to give way.
BIG = [2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, 10**30]

SETTINGS = settings(
    deadline=None,
    derandomize=True,
    max_examples=250,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

LEAVES = st.sampled_from(
    [("int",), ("float",), ("str",), ("bytes",), ("bool",), ("none",), ("any",)]
) | st.one_of(
    st.tuples(st.just("lit"), st.integers(-3, 3) | st.sampled_from(["a", "b", ""] + BIG) | st.booleans()),
    st.tuples(st.just("lits"), st.lists(st.integers(-3, 3) | st.sampled_from(["a", "é", "\ud800"] + BIG), min_size=1, max_size=4).map(tuple)),
    st.tuples(st.just("ge"), st.integers(-2, 2)),
    st.tuples(st.just("minlen"), st.integers(0, 3)),
    st.tuples(st.just("regex"), st.sampled_from(PATTERNS)),
)


def _fields(children):
    return st.lists(
        st.tuples(st.sampled_from(KEYS), st.booleans(), children), max_size=3, unique_by=lambda f: f[0]
    ).map(tuple)


WIDE_KEYS = [f"k{i:02}" for i in range(20)]


def _wide_fields(children):
    """Records past the sizes where the record checks change strategy (8 and 16 keys)."""
    return st.lists(
        st.tuples(st.sampled_from(WIDE_KEYS), st.booleans(), LEAVES), min_size=7, max_size=20, unique_by=lambda f: f[0]
    ).map(tuple)


def _extend(children):
    return st.one_of(
        st.tuples(st.just("list"), children),
        st.tuples(st.just("tuple_var"), children),
        st.tuples(st.just("tuple_fixed"), st.lists(children, max_size=3).map(tuple)),
        st.tuples(st.just("set"), children),
        st.tuples(st.just("frozenset"), children),
        st.tuples(st.just("dict"), children),
        st.tuples(st.just("record"), _fields(children)),
        st.tuples(st.just("typeddict"), _fields(children), st.booleans()),
        st.tuples(st.just("record"), _wide_fields(children)),
        st.tuples(st.just("union"), children, children),
        st.tuples(st.just("complement"), children),
        st.tuples(st.just("intersection"), children, children),
        # recursive(lambda s: X | list[s])
        st.tuples(st.just("rec"), children),
    )


SCHEMAS = st.recursive(LEAVES, _extend, max_leaves=8)

# The forms whose membership the plain reference reads off the documented rules directly.
SIMPLE = st.recursive(
    st.sampled_from([("int",), ("float",), ("str",), ("bytes",), ("bool",), ("none",), ("any",)])
    | st.tuples(st.just("lit"), st.integers(-3, 3) | st.sampled_from(["a", "b"]) | st.booleans()),
    lambda c: st.one_of(
        st.tuples(st.just("list"), c),
        st.tuples(st.just("tuple_var"), c),
        st.tuples(st.just("tuple_fixed"), st.lists(c, max_size=3).map(tuple)),
        st.tuples(st.just("set"), c),
        st.tuples(st.just("dict"), c),
        st.tuples(st.just("record"), _fields(c)),
        st.tuples(st.just("typeddict"), _fields(c), st.booleans()),
        st.tuples(st.just("union"), c, c),
    ),
    max_leaves=6,
)

_td_counter = iter(range(10**9))


def spec_of(node):
    kind = node[0]
    scalar = {"int": int, "float": float, "str": str, "bytes": bytes, "bool": bool, "none": None, "any": Any}
    if kind in scalar:
        return scalar[kind]
    if kind == "lit":
        return Literal[node[1]]
    if kind == "lits":
        return Literal[node[1]]
    if kind == "ge":
        return Annotated[int, at.Ge(node[1])]
    if kind == "minlen":
        return Annotated[str, at.MinLen(node[1])]
    if kind == "regex":
        return Annotated[str, re.compile(node[1])]
    if kind == "list":
        return list[spec_of(node[1])]
    if kind == "tuple_var":
        return tuple[spec_of(node[1]), ...]
    if kind == "tuple_fixed":
        items = tuple(spec_of(n) for n in node[1])
        return tuple[items] if items else tuple[()]
    if kind == "set":
        return set[spec_of(node[1])]
    if kind == "frozenset":
        return frozenset[spec_of(node[1])]
    if kind == "dict":
        return dict[str, spec_of(node[1])]
    if kind == "record":
        return {key + ("" if required else "?"): spec_of(value) for key, required, value in node[1]}
    if kind == "typeddict":
        fields, total = node[1], node[2]
        annotations = {}
        for key, required, value in fields:
            inner = spec_of(value)
            # Requiredness from `total` unless the field says otherwise.
            if required != total:
                inner = typing.Required[inner] if required else typing.NotRequired[inner]
            annotations[key] = inner
        return typing.TypedDict(f"T{next(_td_counter)}", annotations, total=total)
    if kind == "union":
        return union(spec_of(node[1]), spec_of(node[2]))
    if kind == "complement":
        return complement(spec_of(node[1]))
    if kind == "intersection":
        return intersection(spec_of(node[1]), spec_of(node[2]))
    if kind == "rec":
        body = spec_of(node[1])
        return recursive(lambda s: union(body, list[s]))
    raise AssertionError(kind)


def _encodable(text):
    try:
        text.encode()
    except UnicodeEncodeError:
        return False
    return True


def member(node, v):
    """Membership by the documented rules: `int` admits bool, `float` admits no int, literals
    compare by exact type and ==, TypedDicts admit other str keys, dict literals no other key."""
    kind = node[0]
    if kind == "int":
        return isinstance(v, int)
    if kind == "float":
        return isinstance(v, float)
    if kind == "str":
        return isinstance(v, str)
    if kind == "bytes":
        return isinstance(v, bytes)
    if kind == "bool":
        return type(v) is bool
    if kind == "none":
        return v is None
    if kind == "any":
        return True
    if kind == "lit":
        return type(v) is type(node[1]) and v == node[1]
    if kind == "lits":
        return any(type(v) is type(c) and v == c for c in node[1])
    if kind == "ge":
        return isinstance(v, int) and v >= node[1]
    if kind == "minlen":
        return isinstance(v, str) and len(v) >= node[1]
    if kind == "regex":
        # Text that cannot be encoded (a lone surrogate) matches no pattern.
        return isinstance(v, str) and _encodable(v) and re.fullmatch(node[1], v) is not None
    if kind == "list":
        return isinstance(v, list) and all(member(node[1], x) for x in v)
    if kind == "tuple_var":
        return isinstance(v, tuple) and all(member(node[1], x) for x in v)
    if kind == "tuple_fixed":
        return (
            isinstance(v, tuple)
            and len(v) == len(node[1])
            and all(member(n, x) for n, x in zip(node[1], v))
        )
    if kind == "set":
        return isinstance(v, set) and all(member(node[1], x) for x in v)
    if kind == "frozenset":
        return isinstance(v, frozenset) and all(member(node[1], x) for x in v)
    if kind == "dict":
        return isinstance(v, dict) and all(isinstance(k, str) and member(node[1], x) for k, x in v.items())
    if kind in ("record", "typeddict"):
        if not isinstance(v, dict):
            return False
        fields = {key: (required, value) for key, required, value in node[1]}
        for key, (required, value) in fields.items():
            if key in v:
                if not member(value, v[key]):
                    return False
            elif required:
                return False
        extra = [k for k in v if not (isinstance(k, str) and k in fields)]
        if kind == "record":
            return not extra
        return all(isinstance(k, str) for k in extra)
    if kind == "union":
        return member(node[1], v) or member(node[2], v)
    if kind == "complement":
        return not member(node[1], v)
    if kind == "intersection":
        return member(node[1], v) and member(node[2], v)
    if kind == "rec":
        return member(node[1], v) or (isinstance(v, list) and all(member(node, x) for x in v))
    raise AssertionError(kind)


# ---------------------------------------------------------------------------------------------
# Values

HASHABLE = st.recursive(
    st.none() | st.booleans() | st.integers(-5, 5) | st.floats(-2, 2) | TEXT | st.binary(max_size=3),
    lambda c: st.lists(c, max_size=3).map(tuple) | st.frozensets(c, max_size=3),
    max_leaves=5,
)

ANY_VALUE = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(-5, 5)
    | st.integers()
    | st.floats(allow_nan=False)
    | TEXT
    | st.binary(max_size=3),
    lambda c: st.one_of(
        st.lists(c, max_size=3),
        st.lists(c, max_size=3).map(tuple),
        st.dictionaries(st.sampled_from(KEYS + ["z"]), c, max_size=3),
        st.dictionaries(st.integers(0, 2), c, max_size=2),
        st.sets(HASHABLE, max_size=3),
        st.frozensets(HASHABLE, max_size=3),
    ),
    max_leaves=6,
)


def _hashable(x):
    try:
        hash(x)
    except TypeError:
        return False
    return True


class MyInt(int):
    pass


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


class MyList(list):
    pass


class MyTuple(tuple):
    pass


class MyDict(dict):
    pass


class MySet(set):
    pass


SUBCLASS = {int: MyInt, float: MyFloat, str: MyStr, bytes: MyBytes, list: MyList, tuple: MyTuple, dict: MyDict, set: MySet}


@st.composite
def values_for(draw, node, depth=0):
    """Mostly members of `node`; at every level, now and then, something else, and now and
    then the same value as an instance of a subclass of its type."""
    value = draw(_values_for(node, depth))
    if type(value) in SUBCLASS and draw(st.integers(0, 11)) == 0:
        return SUBCLASS[type(value)](value)
    return value


@st.composite
def _values_for(draw, node, depth):
    if depth > 6 or draw(st.integers(0, 9)) == 0:
        return draw(ANY_VALUE)
    kind = node[0]
    sub = lambda n: values_for(n, depth + 1)  # noqa: E731
    if kind == "int":
        return draw(st.integers(-5, 5) | st.integers() | st.booleans())
    if kind == "float":
        return draw(st.floats(allow_nan=False) | st.integers(-2, 2))
    if kind in ("str", "minlen"):
        return draw(TEXT | st.sampled_from(["\ud800", "a\udfff"]))
    if kind == "bytes":
        return draw(st.binary(max_size=3))
    if kind == "bool":
        return draw(st.booleans() | st.integers(0, 1))
    if kind == "none":
        return None
    if kind == "any":
        return draw(ANY_VALUE)
    if kind == "lits":
        return draw(values_for(("lit", draw(st.sampled_from(node[1]))), depth))
    if kind == "lit":
        c = node[1]
        if isinstance(c, bool):
            return draw(st.sampled_from([c, not c, int(c)]))
        if isinstance(c, int):
            return draw(st.sampled_from([c, c + 1, float(c), bool(c)]))
        return draw(st.sampled_from([c, c + "x", c.encode("utf-8", "surrogatepass")]))
    if kind == "ge":
        return draw(st.integers(node[1] - 2, node[1] + 3) | st.booleans())
    if kind == "regex":
        return draw(st.from_regex(node[1], fullmatch=True).filter(lambda s: len(s) < 8) | TEXT)
    if kind == "list":
        return draw(st.lists(sub(node[1]), max_size=3))
    if kind == "tuple_var":
        return tuple(draw(st.lists(sub(node[1]), max_size=3)))
    if kind == "tuple_fixed":
        items = [draw(sub(n)) for n in node[1]]
        if draw(st.integers(0, 6)) == 0:
            items = items[:-1] if items else [1]
        return tuple(items)
    if kind in ("set", "frozenset"):
        items = [x for x in draw(st.lists(sub(node[1]), max_size=3)) if _hashable(x)]
        return set(items) if kind == "set" else frozenset(items)
    if kind == "dict":
        return draw(st.dictionaries(st.sampled_from(KEYS + ["z"]), sub(node[1]), max_size=3))
    if kind in ("record", "typeddict"):
        out = {}
        if len(node[1]) > 5 and draw(st.booleans()):
            # Undeclared keys, enough to push a document past the small-object paths.
            out.update(draw(st.dictionaries(st.sampled_from(WIDE_KEYS), ANY_VALUE, max_size=4)))
        for key, required, value in node[1]:
            if required or draw(st.booleans()):
                out[key] = draw(sub(value))
        edit = draw(st.integers(0, 7))
        if edit == 0 and out:
            out.pop(draw(st.sampled_from(sorted(out))))
        elif edit == 1:
            out["z"] = draw(ANY_VALUE)
        elif edit == 2:
            out[1] = None
        return out
    if kind == "union":
        return draw(sub(node[1 + draw(st.integers(0, 1))]))
    if kind == "complement":
        return draw(sub(node[1]))
    if kind == "intersection":
        return draw(sub(node[1 + draw(st.integers(0, 3)) // 3]))
    if kind == "rec":
        if draw(st.booleans()):
            return draw(sub(node[1]))
        return draw(st.lists(sub(node), max_size=2))
    raise AssertionError(kind)


@st.composite
def schema_and_value(draw, schemas=SCHEMAS):
    node = draw(schemas)
    return node, draw(values_for(node))


def compiled(node):
    try:
        return Validator(spec_of(node))
    except NotImplementedError:
        # A constraint that no value of its base could be asked is refused at compile time.
        assume(False)


def errors_of(call):
    try:
        call()
    except ValidationError as error:
        return error.errors
    return None


# ---------------------------------------------------------------------------------------------
# 1, 2 and 4: the Python entry points agree with each other and with the reference


@SETTINGS
@given(schema_and_value())
def test_entry_points_agree_with_each_other_and_the_reference(case):
    node, x = case
    v = compiled(node)
    expected = member(node, x)
    assert v.is_valid(x) is expected
    assert (x in v) is expected
    collected = errors_of(lambda: v.validate(x))
    first = errors_of(lambda: v.validate(x, fail_fast=True))
    assert (collected is None) is expected
    assert (first is None) is expected
    if expected:
        assert v.ensure(x) is x
    else:
        # Every check that picks among failures (union branches, set elements) collects its
        # candidates in full also under fail_fast, so the single violation is the first one.
        assert len(first) == 1
        assert first[0] == collected[0]
        assert errors_of(lambda: v.ensure(x)) == collected


@SETTINGS
@given(schema_and_value(SIMPLE))
def test_simple_forms_match_the_plain_reference(case):
    node, x = case
    assert Validator(spec_of(node)).is_valid(x) is member(node, x)


# ---------------------------------------------------------------------------------------------
# 3: JSON documents


def _document(x):
    try:
        doc = json.dumps(x, allow_nan=False)
    except (TypeError, ValueError):
        return None
    # A lone surrogate escape is refused by the system's parser and accepted by json.loads.
    return None if re.search(r"\\u[dD][89a-fA-F]", doc) else doc


@SETTINGS
@given(schema_and_value())
def test_json_entry_points_agree_with_the_python_ones(case):
    node, x = case
    doc = _document(x)
    assume(doc is not None)
    v = compiled(node)
    parsed = json.loads(doc)
    expected = v.is_valid(parsed)
    for data in (doc, doc.encode()):
        assert v.is_valid_json(data) is expected
        if expected:
            assert v.validate_json(data) is None
            loaded = v.load(data)
            assert loaded == parsed and type(loaded) is type(parsed)
        else:
            collected = errors_of(lambda: v.validate_json(data))
            assert collected == errors_of(lambda: v.validate(parsed))
            first = errors_of(lambda: v.load(data, fail_fast=True))
            assert first == collected[:1]


def _with_repeats(x, draw):
    """The document of x with some object keys written twice: first with another value."""
    if isinstance(x, dict):
        entries = [(k, _with_repeats(v, draw)) for k, v in x.items()]
        out = []
        for k, text in entries:
            if draw(st.integers(0, 2)) == 0:
                out.append(json.dumps(k) + ": " + json.dumps(draw(ANY_VALUE.filter(lambda y: _document(y) is not None))))
            out.append(json.dumps(k) + ": " + text)
        return "{" + ", ".join(out) + "}"
    if isinstance(x, list):
        return "[" + ", ".join(_with_repeats(v, draw) for v in x) + "]"
    return json.dumps(x)


@SETTINGS
@given(schema_and_value(), st.data())
def test_a_repeated_json_key_counts_with_its_last_value(case, data):
    node, x = case
    doc = _document(x)
    assume(doc is not None)
    doc = _with_repeats(json.loads(doc), data.draw)
    v = compiled(node)
    parsed = json.loads(doc)
    expected = v.is_valid(parsed)
    assert v.is_valid_json(doc) is expected
    assert (errors_of(lambda: v.validate_json(doc)) is None) is expected
    if expected:
        assert v.load(doc) == parsed


# Values nested around the walk's limits: 128 back-edge unfoldings and 512 open checks, and a
# list of scalars at exactly the last level, where the boolean fast path must give way.
DEEP_SHAPES = [
    lambda s: union(int, list[s]),
    lambda s: union(None, list[list[list[list[list[s]]]]]),
    lambda s: union(int, list[list[list[list[list[list[list[s]]]]]]], list[list[int]]),
    lambda s: union(int, list[list[list[list[list[list[list[list[list[s]]]]]]]]], set[int]),
    lambda s: union(int, {"n": s}, list[list[list[list[list[list[list[list[s]]]]]]]]),
]


def _nest(depth, leaf, wrap):
    value = leaf
    for _ in range(depth):
        value = wrap(value)
    return value


@settings(deadline=None, derandomize=True, max_examples=150)
@given(
    st.sampled_from(range(len(DEEP_SHAPES))),
    st.integers(60, 600),
    st.sampled_from([1, None, "x", [1, 2], ["x"], [], frozenset(), {1}, {"n": 1}]),
    st.sampled_from(["list", "dict", "mixed"]),
)
def test_deep_values_answer_alike_in_every_mode(shape, depth, leaf, wrap):
    v = recursive(DEEP_SHAPES[shape])
    wrappers = {"list": lambda x: [x], "dict": lambda x: {"n": x}, "mixed": lambda x: [x] if depth % 2 else {"n": [x]}}
    x = _nest(depth, leaf, wrappers[wrap])
    expected = v.is_valid(x)
    assert (x in v) is expected
    collected = errors_of(lambda: v.validate(x))
    first = errors_of(lambda: v.validate(x, fail_fast=True))
    assert (collected is None) is expected
    if not expected:
        assert first == collected[:1]
    doc = _document(x)
    if doc is not None and depth < 200:
        assert v.is_valid_json(doc) is v.is_valid(json.loads(doc))


# ---------------------------------------------------------------------------------------------
# 5 and 6: repr rebuilds the validator; equal validators hash alike

REPR_NAMESPACE = {
    "Any": Any,
    "Literal": Literal,
    "Annotated": Annotated,
    "anything": anything,
    "nothing": nothing,
    "complement": complement,
    "intersection": intersection,
    "recursive": recursive,
    "Ge": at.Ge,
    "MinLen": at.MinLen,
    "Regex": re.compile,
}


class _JoinWithUnion(ast.NodeTransformer):
    """`a | b` between two list or dict literals has no Python meaning, so `|` is read as `union`."""

    def visit_BinOp(self, node):
        self.generic_visit(node)
        if isinstance(node.op, ast.BitOr):
            call = ast.Call(ast.Name("union", ast.Load()), [node.left, node.right], [])
            return ast.copy_location(call, node)
        return node


def rebuild(text):
    tree = ast.fix_missing_locations(_JoinWithUnion().visit(ast.parse(text, mode="eval")))
    return eval(compile(tree, "<repr>", "eval"), dict(REPR_NAMESPACE, union=union))


@SETTINGS
@given(schema_and_value())
def test_repr_rebuilds_an_equal_validator(case):
    node, x = case
    v = compiled(node)
    rebuilt = Validator(rebuild(repr(v)))
    # Definitions are numbered, and the members of an intersection ordered by pool position, in
    # the order the spec brought them in, which the text (fields in key order) need not repeat;
    # equality compares back edges by number, so it holds as long as one definition is at stake.
    if _recursions(node) <= 1:
        assert rebuilt == v
    if rebuilt == v:
        assert hash(rebuilt) == hash(v)
    assert rebuilt.is_valid(x) is v.is_valid(x)


def _respellings(node):
    """Other spellings of the same schema, as specs."""
    spec = spec_of(node)
    yield Validator(spec)
    yield copy.copy(Validator(spec))
    kind = node[0]
    if kind == "union":
        a, b = spec_of(node[1]), spec_of(node[2])
        yield union(b, a)
        yield union(a, union(b, nothing))
        yield Validator(Union[Validator(b), Validator(a)])
    if kind == "intersection":
        a, b = spec_of(node[1]), spec_of(node[2])
        yield intersection(b, a)
        yield intersection(anything, a, b)
    if kind == "complement":
        yield complement(complement(complement(spec_of(node[1]))))
    if kind == "list":
        yield Validator([spec_of(node[1])])
        yield Validator([spec_of(node[1]), ...])
    if kind == "dict":
        yield Validator({str: spec_of(node[1])})
    if kind == "none":
        yield Validator(type(None))


def _recursions(node):
    """How many `recursive` forms the tree holds."""
    if not isinstance(node, tuple):
        return 0
    own = 1 if node and node[0] == "rec" else 0
    return own + sum(_recursions(part) for part in node if isinstance(part, tuple))


@SETTINGS
@given(SCHEMAS, SCHEMAS)
def test_equal_spellings_are_equal_and_hash_alike(a, b):
    sa, sb = spec_of(a), spec_of(b)
    try:
        same = [
            (Validator(Optional[Validator(sa)]), union(sa, None)),
            (union(None, sa), union(sa, type(None))),
            (complement(complement(sa)), Validator(sa)),
            (Validator(list[Validator(sa)]), Validator([sa])),
            (Validator(dict[str, Validator(sa)]), Validator({str: sa})),
        ]
        respelt = [(Validator(sa), other) for other in _respellings(a)]
        # Definitions keep the order in which the operands brought them in, a definition
        # embedded twice at different offsets stays twice, and equality compares back edges by
        # index: with two recursive operands the spelling shows.
        reordered = [
            (union(sa, union(sb, sa)), union(sa, sb)),
            (union(sa, sb), union(sb, sa)),
            (intersection(sa, sb), intersection(sb, sa)),
        ]
    except NotImplementedError:
        assume(False)
    if _recursions(a) + _recursions(b) <= 1:
        same += reordered + respelt
    else:
        reordered += respelt
    for left, right in same + reordered:
        if left == right:
            assert hash(left) == hash(right), (repr(left), repr(right))
    for left, right in same:
        assert left == right, (repr(left), repr(right))
