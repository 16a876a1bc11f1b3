"""Membership of class instances: plain classes, enums, protocols, dataclasses, named tuples, TypedDicts."""

import dataclasses
import enum
import gc
import json
import re
import threading
from typing import Annotated, Literal, NamedTuple, NotRequired, Protocol, Required, TypedDict, Union, runtime_checkable

import annotated_types as at
import pytest

from growth import cost_ratio
from kestrune import ValidationError, Validator, complement, union
from membership_helpers import assert_case, raising, violations


class Base:
    def __repr__(self):
        return f"<{type(self).__name__}>"


class Derived(Base):
    pass


class Color(enum.Enum):
    RED = 1
    GREEN = "g"


class Admits(type):
    def __instancecheck__(cls, value):
        return True


class Anything(metaclass=Admits):
    pass


@runtime_checkable
class Closable(Protocol):
    def close(self): ...


class File:
    def close(self):
        pass

    def __repr__(self):
        return "<File>"


@dataclasses.dataclass
class Point:
    x: int
    y: str


class Moved(Point):
    """A Point whose x is read through a property that raises."""

    def __init__(self, exc):
        self.exc = exc
        self.y = "s"

    @property
    def x(self):
        raise self.exc

    def __repr__(self):
        return "Moved()"


def point_without_x():
    p = Point(1, "s")
    del p.x
    return p


class Pair(NamedTuple):
    a: int
    b: str


class Movie(TypedDict):
    title: str
    year: NotRequired[int]


class Partial(TypedDict, total=False):
    name: Required[str]
    tags: list[str]


CASES = [
    (Base, Base(), []),
    (Base, Derived(), []),
    (Base, 3, [((), "instance_type", "Base", "3")]),
    (Derived, Base(), [((), "instance_type", "Derived", "<Base>")]),
    (Color, Color.RED, []),
    (Color, 1, [((), "instance_type", "Color", "1")]),
    (Anything, object, []),
    (Closable, File(), []),
    (Closable, 3, [((), "instance_type", "Closable", "3")]),
    # Dataclasses: the class, then every field (all of them in collect mode).
    (Point, Point(1, "s"), []),
    (Point, (1, "s"), [((), "instance_type", "Point", "(1, 's')")]),
    (
        Point,
        Point("a", 1),
        [(("x",), "int_type", "int", "'a'"), (("y",), "string_type", "str", "1")],
    ),
    (Point, point_without_x(), [(("x",), "missing_attribute", 'attribute "x"', "missing")]),
    (Point, Moved(ValueError("gone")), [(("x",), "missing_attribute", 'attribute "x"', "missing")]),
    (list[Point], [Point(1, "s"), Point(2, 3)], [((1, "y"), "string_type", "str", "3")]),
    # Named tuples: the class, then the items.
    (Pair, Pair(1, "b"), []),
    (Pair, (1, "b"), [((), "instance_type", "Pair", "(1, 'b')")]),
    (
        Pair,
        Pair("a", 2),
        [((0,), "int_type", "int", "'a'"), ((1,), "string_type", "str", "2")],
    ),
    # TypedDicts are records; undeclared str keys are admitted.
    (Movie, {"title": "x"}, []),
    (Movie, {"title": "x", "year": 1999, "extra": object}, []),
    (Movie, {"year": "y"}, [(("title",), "missing_key", 'required key "title"', "missing"), (("year",), "int_type", "int", "'y'")]),
    (Movie, {"title": "x", 1: 2}, [((1,), "string_type", "str", "1")]),
    (Partial, {"name": "n"}, []),
    (Partial, {"tags": ["a", 1]}, [(("name",), "missing_key", 'required key "name"', "missing"), (("tags", 1), "string_type", "str", "1")]),
]


@pytest.mark.parametrize("schema, value, expected", CASES)
def test_instance_membership(schema, value, expected):
    assert_case(Validator(schema), value, expected)


def test_instance_check_that_raises_an_exception_refuses():
    v = Validator(raising(ValueError("no"), "Guarded"))
    assert not v.is_valid(1)
    assert violations(v, 1) == [((), "instance_type", "Guarded", "1")]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, SystemExit])
def test_fatal_exceptions_stop_the_walk(exc):
    instance = Validator([raising(exc("stop"), "Guarded")])
    attribute = Validator(Point)
    for v, value in ((instance, [1, 2]), (attribute, Moved(exc("stop")))):
        for call in (v.is_valid, v.validate, lambda x: x in v, lambda x: v.validate(x, fail_fast=True)):
            with pytest.raises(exc):
                call(value)


def test_attribute_names_are_quoted_in_expected_texts():
    Odd = dataclasses.make_dataclass("Odd", [("a\u0301", int)], init=False, repr=False, eq=False)
    value = Odd()  # no attribute set
    assert violations(Validator(Odd), value) == [
        (("a\u0301",), "missing_attribute", 'attribute "a\\u{301}"', "missing")
    ]


def test_attributes_are_read_with_getattr_semantics():
    class Lazy(Point):
        def __init__(self):
            pass

        def __getattr__(self, name):
            return {"x": 1, "y": "s"}[name]

    assert Validator(Point).is_valid(Lazy())


def test_class_name_falls_back_to_repr():
    class Nameless(type):
        def __getattribute__(cls, name):
            if name == "__name__":
                raise RuntimeError
            return super().__getattribute__(name)

        def __repr__(cls):
            return "<nameless class>"

    C = Nameless("C", (), {})
    assert violations(Validator(C), 1) == [((), "instance_type", "<nameless class>", "1")]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, SystemExit])
@pytest.mark.parametrize("use", ["repr", "validate", "repr_fallback"])
def test_fatal_exception_reading_a_class_name_propagates(exc, use):
    armed = [False]

    class Nameless(type):
        def __getattribute__(cls, name):
            if armed[0] and name == "__name__":
                raise exc if use != "repr_fallback" else RuntimeError
            return super().__getattribute__(name)

        def __repr__(cls):
            if armed[0] and use == "repr_fallback":
                raise exc
            return "<nameless class>"

    v = Validator(Nameless("C", (), {}))
    armed[0] = True
    with pytest.raises(exc):
        if use == "validate":
            v.validate(1)
        else:
            repr(v)


# ---------------------------------------------------------------------------------------------
# What a walk or a validator learns of a class holds for that class as it stands: a class freed
# during the walk lends nothing to a class made later at its address, and a class or metaclass
# that user code changes is asked again. Answers are those of `isinstance`, and a validator used
# before a change calls user code as a fresh one does.

METHODS = ["validate", "is_valid", "validate_fail_fast"]


def answer(method, validator, value):
    """Whether `method` takes `value` for a member (a document's text on the JSON road)."""
    if isinstance(value, bytes):
        if method == "is_valid":
            return validator.is_valid_json(value)
        call = lambda: validator.load(value, fail_fast=method == "validate_fail_fast")  # noqa: E731
    elif method == "is_valid":
        return validator.is_valid(value)
    else:
        call = lambda: validator.validate(value, fail_fast=method == "validate_fail_fast")  # noqa: E731
    try:
        call()
    except ValidationError:
        return False
    return True


def freed_classes(collect, count):
    """Holders whose attribute is an instance of a class made on the spot at each read, the class
    of the read before freed (by a collection before each class, with `collect`): one in two
    derives from Other, one in two names Target as its `__class__`. All are members."""

    def case(method):
        class Target:
            pass

        class Other:
            pass

        @dataclasses.dataclass
        class Holder:
            v: Target | Other

        class Item(Holder):
            def __init__(self, plain):
                self.plain = plain

            @property
            def v(self):
                if collect:
                    gc.collect()
                if self.plain:
                    return type("P", (Other,), {})()
                return type("P", (), {"__class__": property(lambda self: Target)})()

        # What the process held before is frozen, so each collection goes over what was made
        # since, which holds every class made at a read, rather than over the whole heap of the
        # test process (seconds per case where many tests ran before).
        if collect:
            gc.freeze()
        try:
            items = [Item(i % 2 == 0) for i in range(count)]
            assert all(isinstance(item.v, (Target, Other)) for item in items[:100])
            return answer(method, Validator(list[Holder]), items), True
        finally:
            if collect:
                gc.unfreeze()

    return case


def changed_mid_walk(change):
    """`tuple[complement(C), Annotated[int, Predicate(change)], C]` over `(value, 0, value)`: the
    first value is no C, and `change` makes the last one a C."""

    def case(method):
        cls, value, apply = change()
        assert not isinstance(value(), cls)

        def predicate(_):
            apply()
            return True

        schema = tuple[complement(cls), Annotated[int, at.Predicate(predicate)], cls]
        got = answer(method, Validator(schema), (value(), 0, value()))
        assert isinstance(value(), cls)
        return got, True

    return case


def bases_reassigned(worn):
    """K's instances become A's when K takes a base that names A as `__class__`. With `worn`, K
    was changed so often before that 3.13 no longer numbers its states."""

    def change():
        class A:
            pass

        class Base:
            pass

        class K(Base):
            pass

        class NamesA(Base):
            @property
            def __class__(self):
                return A

        if worn:
            for i in range(1500):
                K.turn = i

        def apply():
            K.__bases__ = (NamesA,)

        return A, K, apply

    return change


def metaclass_given_an_instance_test():
    class Meta(type):
        pass

    class M(metaclass=Meta):
        pass

    def apply():
        Meta.__instancecheck__ = lambda cls, value: True

    return M, object, apply


def metaclass_replaced():
    class Meta(type):
        pass

    class Admitting(type):
        def __instancecheck__(cls, value):
            return True

    class M(metaclass=Meta):
        pass

    def apply():
        M.__class__ = Admitting

    return M, object, apply


def attribute_read_by_user_code_from(change):
    """An object whose first attribute's predicate makes `change`, after which reading the
    second runs user code (logged in `reads`), under a union whose members both read it: that
    code runs as often as when the change was made before the walk (for the answer, once: a
    retry can reach the value)."""

    def run(method, before):
        reads = []

        class Marker:
            pass

        @dataclasses.dataclass
        class Holder:
            a: Annotated[int, at.Predicate(lambda _: apply())]
            b: Marker = Marker()

        def apply():
            change(Holder, Marker, reads)
            return True

        value = Holder(1)
        if before:
            apply()
        schema = union(Annotated[Holder, at.Predicate(lambda _: False)], Annotated[Holder, at.Predicate(lambda _: False)])
        return answer(method, Validator(schema), value), len(reads)

    def case(method):
        return run(method, False), run(method, True)

    return case


def give_the_class_a_property(holder, marker, reads):
    """The class changes: `b` becomes a property."""
    holder.b = property(lambda self: reads.append(self) or marker())


def give_the_default_a_descriptor(holder, marker, reads):
    """The class keeps its state: the class of its default for `b` gains `__get__` and
    `__set__`, which then read `b`."""
    marker.__get__ = lambda self, obj, cls: reads.append(obj) or self
    marker.__set__ = lambda self, obj, v: None


def used_before_a_change(schema_of, value, change, times=1):
    """A validator used once, then `change` makes its classes' tests the user's (logging each
    call): it answers and calls as a validator made after the change, asking each class once.
    With `times`, the change is undone and made again that many times, a call between each two."""

    def case(method):
        calls = []
        used = Validator(schema_of())
        answer(method, used, value)
        got, expected = [], []
        for _ in range(times):
            change(calls)
            calls.clear()
            got.append((answer(method, used, value), list(calls)))
            calls.clear()
            expected.append((answer(method, Validator(schema_of()), value), list(calls)))
            assert len(set(calls)) == len(calls)
            restore_classes()
            assert answer(method, used, value) == answer(method, Validator(schema_of()), value)
        return got, expected

    return case


class Meta(type):
    pass


class First(metaclass=Meta):
    pass


class Second(metaclass=Meta):
    pass


class Token:
    pass


TOKEN = Token()


def give_meta_an_instance_test(calls):
    def logged(cls, value):
        calls.append((cls.__name__, id(value)))
        return False

    Meta.__instancecheck__ = logged


def give_token_an_equality(calls):
    def logged(self, other):
        calls.append(id(self))
        return False

    Token.__eq__ = logged


def restore_classes():
    for cls, name in ((Meta, "__instancecheck__"), (Token, "__eq__")):
        if name in vars(cls):
            delattr(cls, name)


@pytest.fixture
def restored_classes():
    yield
    restore_classes()


CLASS_FACTS = {
    "freed-classes-collected": freed_classes(collect=True, count=20),
    "freed-classes": freed_classes(collect=False, count=20_000),
    "bases-reassigned": changed_mid_walk(bases_reassigned(worn=False)),
    "bases-reassigned-worn-class": changed_mid_walk(bases_reassigned(worn=True)),
    "metaclass-given-an-instance-test": changed_mid_walk(metaclass_given_an_instance_test),
    "metaclass-replaced": changed_mid_walk(metaclass_replaced),
    "attribute-turned-into-a-property": attribute_read_by_user_code_from(give_the_class_a_property),
    "default-turned-into-a-descriptor": attribute_read_by_user_code_from(give_the_default_a_descriptor),
    "tables-class": used_before_a_change(lambda: First, object(), give_meta_an_instance_test),
    "tables-union": used_before_a_change(lambda: First | Second, object(), give_meta_an_instance_test),
    "tables-document": used_before_a_change(lambda: list[First], json.dumps([1, 2]).encode(), give_meta_an_instance_test),
    "tables-literal": used_before_a_change(lambda: list[Literal[TOKEN]], [Token(), Token()], give_token_an_equality),
    "tables-changed-often": used_before_a_change(lambda: First | Second, object(), give_meta_an_instance_test, times=12),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", CLASS_FACTS)
def test_what_is_learnt_of_a_class_holds_for_that_class_as_it_stands(name, method, restored_classes):
    got, expected = CLASS_FACTS[name](method)
    assert got == expected


# ---------------------------------------------------------------------------------------------
# A change to a class costs what rests on that class: a call after it reads that class again, not
# the patterns compiled or the texts gathered beside it. Once the class is left alone, calls
# cost what a fresh validator's do, however often it changed; a predicate that changes it on
# every call, on one thread or two, costs about what one that leaves it alone does. Answers are
# those of the validator it is compared with.


class Growing(type):
    turns = 0


class Grown(metaclass=Growing):
    pass


def set_an_attribute(_=None):
    """Moves the metaclass's state on; its instance test stays `type`'s."""
    Growing.turns += 1
    return True


def swap_the_instance_test():
    """Gives the metaclass an instance test of its own, or takes it away: both answer alike."""
    if "__instancecheck__" in vars(Growing):
        del Growing.__instancecheck__
    else:
        Growing.__instancecheck__ = lambda cls, value: type.__instancecheck__(cls, value)


def costly_schema(predicate=None):
    """A union of the class, many texts and several patterns (with a predicate, for `int`)."""
    words = Literal[tuple(f"w{i}" for i in range(2000))]
    patterns = [Annotated[str, re.compile(f"p{i}[a-z]+\\d{{2,4}}(x|y)*")] for i in range(8)]
    extra = [Annotated[int, at.Predicate(predicate)]] if predicate else []
    return list[Union[(Grown, words, *patterns, *extra)]]


COSTLY_VALUES = (["w5", Grown(), "p3ab12x", 7], ["w5", Grown(), b"w7"])
# While the class's test is `type`'s, the tag is checked first and refuses the second value at
# once (in a boolean walk: a report looks at every field anyway).
TAGGED_VALUES = ({"items": [Grown()], "tag": "a"}, {"items": [Grown()] * 2000, "tag": "b"})


def answers_of(validator, values, methods=METHODS, threads=0):
    """A thunk giving the validator's answers over `values` by each method, 100 times (on
    `threads` threads at once, each as many times)."""

    def once():
        return [answer(method, validator, v) for v in values for method in methods]

    def run():
        return [once() for _ in range(100)]

    if not threads:
        return run

    def run_on_threads():
        got = [None] * threads

        def work(i):
            got[i] = run()

        workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return got

    return run_on_threads


class Tagged(TypedDict):
    items: list[Grown]
    tag: Literal["a"]


def changed_then_left_alone(change, schema_of, values, methods=METHODS, times=20):
    """A validator used between `times` changes (an even number: the class ends as it began), then
    left alone, against a fresh one."""

    def case():
        used = Validator(schema_of())
        for _ in range(times):
            change()
            used.is_valid(values[0])
        return answers_of(used, values, methods), answers_of(Validator(schema_of()), values, methods), 2

    return case


def changed_by_a_predicate(change, threads=0):
    """A predicate that makes `change` on every call against one that leaves the class alone."""

    def case():
        churning = Validator(costly_schema(change))
        still = Validator(costly_schema(lambda _: True))
        return answers_of(churning, COSTLY_VALUES, threads=threads), answers_of(still, COSTLY_VALUES, threads=threads), 5

    return case


CLASS_CHANGES = {
    "attribute-set-between-calls": changed_then_left_alone(
        set_an_attribute, lambda: costly_schema(lambda _: True), COSTLY_VALUES
    ),
    "instance-test-swapped-between-calls": changed_then_left_alone(
        swap_the_instance_test, lambda: Tagged, TAGGED_VALUES, ["is_valid"]
    ),
    "attribute-set-by-a-predicate": changed_by_a_predicate(set_an_attribute),
    "attribute-set-by-a-predicate-on-two-threads": changed_by_a_predicate(set_an_attribute, threads=2),
}


@pytest.fixture
def growing_left_plain():
    yield
    if "__instancecheck__" in vars(Growing):
        del Growing.__instancecheck__


@pytest.mark.parametrize("name", CLASS_CHANGES)
def test_a_class_change_costs_what_rests_on_that_class(name, growing_left_plain):
    changed, compared, bound = CLASS_CHANGES[name]()
    assert changed() == compared()
    ratio = cost_ratio(changed, compared, under=bound)
    assert ratio < bound, f"{name}: {ratio:.1f} times the compared validator's time"
