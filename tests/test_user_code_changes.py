"""Reports and answers when user code changes, frees or replaces the values under check."""

import copy
import dataclasses
from typing import Annotated, Literal, Optional

import annotated_types as at
import pytest

from kestrune import ValidationError, Validator, intersection, recursive, union
from membership_helpers import CountedRepr, hooked, violations

MUTATED = "a value that does not change while it is checked"


def report(v, value):
    return [(path, code, text) for path, code, _, text in violations(v, value)]


# ---------------------------------------------------------------------------------------------
# A value text is the text of the value as it was when its violation was found. A container
# reported again after user code changed it shows its new text, not the text written for the
# report before the change.


def grown_by_predicate():
    shown = ["a"]

    def grow(n):
        shown.append("abc"[n])
        return True

    schema = [int, Annotated[int, at.Predicate(grow)], int, Annotated[int, at.Predicate(grow)], int]
    return schema, [shown, 1, shown, 2, shown]


def grown_by_instance_test():
    shown = {"a": 1}

    def grow(value):
        shown["b"] = 2
        return True

    return tuple[int, hooked(grow, "Grows"), int], (shown, 0, shown)


def grown_inside_a_tuple():
    # The tuple is the reported container; the list inside it is what changes.
    inner = ["a"]
    shown = (inner,)

    def grow(n):
        inner.append("b")
        return True

    return tuple[int, Annotated[int, at.Predicate(grow)], int], (shown, 0, shown)


def grown_by_an_exception_text():
    # The second member meets the predicate's answer remembered, and writes the text of the
    # exception it raised again: its `str` grows the list between the member's two reports.
    shown = ["a"]

    class Grows(Exception):
        def __str__(self):
            shown.append("b")
            return "grown"

    def grow(n):
        raise Grows()

    raising = Annotated[int, at.Predicate(grow)]
    return intersection(tuple[int, raising, int], tuple[str, raising, bytes]), (shown, 0, shown)


@pytest.mark.parametrize(
    "case, expected",
    [
        pytest.param(
            grown_by_predicate,
            [
                ((0,), "int_type", "['a']"),
                ((2,), "int_type", "['a', 'b']"),
                ((4,), "int_type", "['a', 'b', 'c']"),
            ],
            id="list-grown-by-two-predicates",
        ),
        pytest.param(
            grown_by_instance_test,
            [((0,), "int_type", "{'a': 1}"), ((2,), "int_type", "{'a': 1, 'b': 2}")],
            id="dict-grown-by-an-instance-test",
        ),
        pytest.param(
            grown_inside_a_tuple,
            [((0,), "int_type", "(['a'],)"), ((2,), "int_type", "(['a', 'b'],)")],
            id="tuple-whose-list-grew",
        ),
        pytest.param(
            grown_by_an_exception_text,
            [
                ((0,), "int_type", "['a']"),
                ((1,), "predicate_error", "0"),
                ((2,), "int_type", "['a', 'b']"),
                ((0,), "string_type", "['a', 'b']"),
                ((2,), "bytes_type", "['a', 'b', 'b']"),
            ],
            id="list-grown-by-the-str-of-a-remembered-exception",
        ),
    ],
)
def test_a_container_reported_again_after_user_code_changed_it_shows_its_new_text(case, expected):
    schema, value = case()
    assert report(Validator(schema), value) == expected


def test_a_container_found_to_need_no_user_repr_is_looked_at_again_once_user_code_ran():
    # The list is first reported holding a float, then again holding an object whose repr
    # spoils the list checked after it: that text is written before the check, which sees the
    # change, even though the first look found nothing of the user's in the same list.
    checked_next = [1, 2]

    class Spoils:
        def __repr__(self):
            checked_next.append("x")
            return "Spoils()"

    shown = [1.5]

    def adds(n):
        shown.append(Spoils())
        return True

    schema = tuple[int, list[int], Annotated[int, at.Predicate(adds)], int, list[int]]
    value = (shown, [], 0, shown, checked_next)
    found = [(path, code) for path, code, _, _ in violations(Validator(schema), value)]
    assert found == [((0,), "int_type"), ((3,), "int_type"), ((4, 2), "int_type")]


class Clears:
    def __init__(self, holder):
        self.holder = holder

    def __repr__(self):
        self.holder.clear()
        return "Clears()"


class Extends:
    def __init__(self, holder):
        self.holder = holder

    def __repr__(self):
        self.holder.append("more")
        return "Extends()"


def held_by_its_list(make):
    holder = []
    holder.append(make(holder))
    return holder


@pytest.mark.parametrize(
    "schema, value, expected",
    [
        pytest.param(
            union(list[int], list[Annotated[str, at.Predicate(lambda s: True)]]),
            lambda: held_by_its_list(Clears),
            [((0,), "int_type", "Clears()")],
            id="a-member-after-the-repr-would-admit-the-emptied-list",
        ),
        pytest.param(
            recursive(lambda s: union({"b": int}, list[s], list[union(None, s)])),
            lambda: [held_by_its_list(Extends)],
            [((0, 0), "union_error", "Extends()")],
            id="a-member-after-the-repr-would-see-its-list-grow",
        ),
    ],
)
@pytest.mark.parametrize("fail_fast", [False, True])
def test_a_union_decides_before_the_reprs_its_members_found_run(schema, value, expected, fail_fast):
    # `is_valid` runs no repr: the members after the first must see the value it sees, or
    # `validate` would answer otherwise, or take the repr's change for one made under a check.
    v = Validator(schema)
    assert not v.is_valid(value())
    found = [(path, code, text) for path, code, _, text in violations(v, value(), fail_fast=fail_fast)]
    assert found == (expected[:1] if fail_fast else expected)


# A value every member of a union refuses by its type alone is shown once: no member looks
# inside it, so nothing is checked between the members' findings and the report, and its repr
# runs once however many members found it.
@pytest.mark.parametrize(
    "schema, held",
    [
        (union(dict[str, int], int), lambda v: v),
        (union({"c": int}, list[int], int), lambda v: v),
        (union(set[int], str), lambda v: v),
        (list[union(dict[str, int], None)], lambda v: [v]),
    ],
    ids=["dict-and-int", "record-list-and-int", "set-and-str", "in-a-list"],
)
@pytest.mark.parametrize("fail_fast", [False, True])
def test_a_value_every_member_refuses_by_its_type_has_its_repr_run_once(schema, held, fail_fast):
    value = CountedRepr()
    found = violations(Validator(schema), held(value), fail_fast=fail_fast)
    assert [text for _, _, _, text in found] == ["C"]
    assert value.reprs == 1


# ---------------------------------------------------------------------------------------------
# A value text is never the text of another object. The walk keeps what it has written texts
# for alive, so a container freed by user code cannot leave its address, and its text, to a new
# container. Each case drops the only other reference to a reported container and allocates
# containers of its size until one lands on the freed address; when none does (the walk holds
# the old one), a fresh one takes its place in the value all the same.


def landing_on(address, make, tries=20000):
    """A new object from `make()` at `address` when the allocator hands that address out within
    `tries`, else a new object elsewhere. (The first is made before anything else is allocated:
    a freed object's memory goes to the next object of its size.)"""
    made = make()
    missed = []
    for _ in range(tries):
        if id(made) == address:
            return made
        missed.append(made)
        made = make()
    return made


def test_a_list_freed_by_a_predicate_does_not_lend_its_text_to_a_new_list():
    value = [["a"], 1, None]
    address = id(value[0])

    def swap(n):
        value[0] = None
        value[2] = landing_on(address, lambda: ["c"])
        return True

    v = Validator([int, Annotated[int, at.Predicate(swap)], int])
    assert report(v, value) == [((0,), "int_type", "['a']"), ((2,), "int_type", "['c']")]


class Swapper:
    """Its `repr`, called while the text of the tuple holding it is written (which the walk does
    not count as a call that may change values), drops the only reference to `victim` from the
    first set and puts a new tuple, at the victim's address if the allocator allows, in the
    second."""

    def __init__(self, first, second, victim_address):
        self.first, self.second, self.victim_address = first, second, victim_address
        self.done = False

    def __repr__(self):
        if not self.done:
            self.done = True
            for item in list(self.first):
                if id(item) == self.victim_address:
                    self.first.discard(item)
            del item
            # Built at run time: a tuple display of constants is one constant object.
            self.second.add(landing_on(self.victim_address, lambda: tuple(["new"])))
        return "S"


def sets_with_a_victim():
    """Two sets: the first holds a plain tuple, iterated first, and a tuple holding a Swapper."""
    for k in range(1000):
        first, second = set(), set()
        victim = (k,)
        swapper = Swapper(first, second, id(victim))
        first.update([victim, (swapper,)])
        if next(iter(first)) is victim:
            return first, second
    raise AssertionError("no order put the plain tuple first")


def test_a_tuple_freed_while_a_text_is_written_does_not_lend_its_text_to_a_new_tuple():
    first, second = sets_with_a_victim()
    assert report(Validator(list[set[int]]), [first, second]) == [
        ((0,), "mutated_during_validation", "{(S,)}"),
        ((1,), "int_type", "('new',)"),
    ]


# ---------------------------------------------------------------------------------------------
# The text of a set element is written while the set is checked, to put the elements' reports in
# order. An element whose `repr` is the user's code runs it once: the texts still pending are
# written before it, as they stood, and the element shows what that one call answered.


class Reprs:
    """A `repr` that counts its calls and changes `target` by `change(target)`."""

    def __init__(self, target, change):
        self.target, self.change, self.calls = target, change, 0

    def __repr__(self):
        self.calls += 1
        self.change(self.target)
        return f"R{self.calls}"

    def __hash__(self):
        return 1


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda value: value[0].append("b"), id="grows-a-reported-list"),
        pytest.param(lambda value: value.__setitem__(0, None), id="drops-a-reported-list"),
    ],
)
def test_a_set_element_whose_repr_changes_values_is_shown_once_and_in_order(change):
    value = [["a"], None]
    element = Reprs(value, change)
    value[1] = {element}
    assert report(Validator([int, set[int]]), value) == [
        ((0,), "int_type", "['a']"),
        ((1,), "int_type", "R1"),
    ]
    assert element.calls == 1


# ---------------------------------------------------------------------------------------------
# Where checks that may retry stand open around it, a value the walk has decided may be taken as
# decided wherever the schema reaches it again. User code that changes it afterwards is then seen
# only through the length of that very list, dict or set: a change inside a list it holds is not.
# Elsewhere the walk keeps nothing it decided and decides the value afresh, seeing every change.
# `inner` sits in `outer`, which the schema reaches at [0][0] and again at [2][0] after the
# predicate at [1] ran: in a plain tuple, or in a tuple member of an intersection inside a union
# whose other member may check the same values, so that the walk remembers what it decided of
# the tuple's items.

Lists = recursive(lambda d: union(int, list[d], list[Optional[d]]))


def in_a_plain_tuple(changes):
    return tuple[Lists, Annotated[int, at.Predicate(changes)], Lists]


def in_a_retried_tuple(changes):
    # The intersection's other member looks at the tuple alone, so whichever the two go first,
    # the items are decided by the tuple member, around the predicate's change.
    whole = Annotated[tuple, at.Predicate(lambda t: True)]
    return union(intersection(in_a_plain_tuple(changes), whole), tuple[Lists, int, Lists, int])


@pytest.mark.parametrize("call", ["is_valid", "validate"])
@pytest.mark.parametrize(
    "change, again, plain, retried",
    [
        pytest.param(
            lambda outer, inner: outer.append("bad"),
            lambda outer, inner: [outer],
            [((2, 0, 1), "union_error", "'bad'")],
            [((2, 0, 1), "union_error", "'bad'")],
            id="decided-list-grown",
        ),
        pytest.param(
            lambda outer, inner: inner.append("bad"),
            lambda outer, inner: [outer],
            [((2, 0, 0, 1), "union_error", "'bad'")],
            [],
            id="list-inside-a-decided-list-grown",
        ),
        pytest.param(
            lambda outer, inner: outer.__setitem__(0, ["bad"]),
            lambda outer, inner: [outer],
            [((2, 0, 0, 0), "union_error", "'bad'")],
            [],
            id="list-inside-a-decided-list-replaced",
        ),
        pytest.param(
            lambda outer, inner: inner.append("bad"),
            lambda outer, inner: [[inner]],
            [((2, 0, 0, 1), "union_error", "'bad'")],
            [((2, 0, 0, 1), "union_error", "'bad'")],
            id="grown-list-reached-through-an-undecided-list",
        ),
    ],
)
@pytest.mark.parametrize("context", ["plain", "retried"])
def test_what_user_code_changes_in_a_decided_value(call, change, again, plain, retried, context):
    inner = [1]
    outer = [inner]

    def changes(n):
        change(outer, inner)
        return True

    make = in_a_plain_tuple if context == "plain" else in_a_retried_tuple
    expected = plain if context == "plain" else retried
    v = Validator(make(changes))
    value = ([outer], 1, again(outer, inner))
    if call == "is_valid":
        assert v.is_valid(value) is (not expected)
    elif expected:
        assert report(v, value) == expected
    else:
        assert v.validate(value) is None


# ---------------------------------------------------------------------------------------------
# Code of the user's that runs where no retrying check stands open counts as such wherever it
# runs, a `repr` or `str` the walk calls to write a report's texts, or a finalizer, included. `held` sits in
# item 0 and item 2, each checked under a union that may check it again, so what the walk decided
# of `held` at item 0 it may take as decided at item 2, unless code of the user's ran in between:
# here the `repr` (or a metaclass's `__name__`) of something in item 1 changes `held` while the
# report of item 1 is written, or a finalizer does as the walk lets go of what it held, and item 2
# is decided afresh and reported.

Bounded = recursive(lambda r: Annotated[int, at.Predicate(lambda n: n >= 0)] | list[r])
Retried = union(list[Bounded], list[Optional[Bounded]])


class Shows:
    """A `repr` that runs `change()` first."""

    def __init__(self, change):
        self.change = change

    def __repr__(self):
        self.change()
        return "S"


class Naming(type):
    """A metaclass whose classes' `__name__` runs `change()` first."""

    @property
    def __name__(cls):
        cls.change()
        return "Named"


def named(change):
    return Naming("Named", (), {"change": staticmethod(change)})


def freed_as_its_memories_go(change):
    """Item 1 checked under a union of its own, whose attribute read gives the walk an object only
    the walk's memory of that union holds: its finalizer runs as the union's memories go, where
    no retrying check stands open."""

    class Token:
        def __del__(self):
            change()

    @dataclasses.dataclass
    class Holder:
        token: Token

    Holder.token = property(lambda self: Token())
    return union(list[Holder], list[Optional[Holder]]), [Holder.__new__(Holder)]


@pytest.mark.parametrize(
    "change, reported_at",
    [
        pytest.param(lambda s: s.__setitem__(0, [-1]), (2, 0, 0, 0), id="replaces-an-item"),
        pytest.param(lambda s: s[0].__setitem__(0, -1), (2, 0, 0, 0), id="changes-a-list-it-holds"),
    ],
)
@pytest.mark.parametrize(
    "middle, reported",
    [
        pytest.param(
            lambda change: (Literal[Shows(change)], 0),
            [((1,), "literal_error")],
            id="a-literal's-expected-text",
        ),
        pytest.param(
            lambda change: (union(Literal[Shows(change)], bytes), 0),
            [((1,), "union_error")],
            id="a-literal-among-a-union's-alternatives",
        ),
        pytest.param(
            lambda change: (dict[str, int], {Shows(change): 1}),
            [((1, "S"), "string_type")],
            id="a-dict-key's-path",
        ),
        pytest.param(
            lambda change: (dict[str, int], {(Shows(change),): 1}),
            [((1, "(S,)"), "string_type")],
            id="the-path-of-a-tuple-key-holding-it",
        ),
        pytest.param(
            lambda change: (named(change), 0),
            [((1,), "instance_type")],
            id="a-class-name-its-metaclass-reads",
        ),
        pytest.param(
            lambda change: (set[int], {(Shows(change),)}),
            [((1,), "int_type")],
            id="an-item's-repr-in-a-container's-text",
        ),
        pytest.param(freed_as_its_memories_go, [], id="a-finalizer-run-as-memories-go"),
    ],
)
def test_user_code_run_between_two_retried_items_counts_wherever_it_runs(
    middle, reported, change, reported_at
):
    held = [[5]]
    schema, value = middle(lambda: change(held))
    v = Validator(tuple[Retried, schema, Retried])
    found = [(path, code) for path, code, _ in report(v, ([held], value, [held, 7]))]
    assert found == reported + [(reported_at, "union_error")]


# ---------------------------------------------------------------------------------------------
# Whatever code of the user's does between two items, every entry point sees each part of the
# value as it stands when that part is checked: `validate` reports exactly what a fresh validator
# reports of each part as it stood then, in order, `validate(fail_fast=True)` the first of it, and
# `is_valid` answers whether that is nothing. `shared` sits in the first item and in a list in the
# last, each decided under a union whose members may check it again; the middle item runs the
# code that changes it: a predicate, an instance test, the `repr` a report writes of the middle
# item's value, or a finalizer run as the walk lets go of what it held for a union of its own. A
# report's own second look at what a first pass checked (a record's report after its boolean
# pass) is no retrying check of the schema: the change is seen there as `is_valid` sees it, and
# the `repr` of one item's value runs before the next list is checked, not as a change under it.

Checked = Annotated[int, at.Predicate(lambda n: n < 5)]
Shared = recursive(
    lambda r: union(Checked, Annotated[list[r], at.MinLen(1)], Annotated[list[Optional[r]], at.MinLen(1)])
)


class Armed:
    """Runs the change it is given once armed; fresh validators run the middle item disarmed."""

    def __init__(self, change, shared):
        self.change, self.shared, self.armed = change, shared, True

    def __call__(self):
        if self.armed:
            self.change(self.shared)


def by_predicate(run):
    def changes(n):
        run()
        return True

    return Annotated[int, at.Predicate(changes)], 0


def by_instance_test(run):
    def changes(value):
        run()
        return True

    return hooked(changes, "Changes"), 0


def by_repr(run):
    return int, Shows(run)


def by_repr_after_an_instance_test(run):
    # The instance test is code of the user's too: what the walk kept of `shared` goes, and the
    # last item decides it afresh, calling the predicate, before which the texts still pending
    # are written.
    return hooked(lambda value: False, "Refuses"), Shows(run)


def by_finalizer(run):
    return freed_as_its_memories_go(run)


def in_a_tuple(middle):
    """The schema, the value of `shared` and the middle item's value, and the keys of the parts."""
    return tuple[Shared, middle, list[Shared]], lambda shared, value: (shared, value, [shared]), (0, 1, 2)


def in_a_record(middle):
    schema = {"a": Shared, "b": middle, "c": list[Shared]}
    return schema, lambda shared, value: {"a": shared, "b": value, "c": [shared]}, ("a", "b", "c")


def part_report(schema, value, key):
    try:
        Validator(schema).validate(value)
    except ValidationError as e:
        return [((key,) + tuple(x["path"]), x["code"], x["value"]) for x in e.errors]
    return []


@pytest.mark.parametrize(
    "change, before",
    [
        pytest.param(lambda s: s.__setitem__(0, 9), [1, [2]], id="replaces-an-item"),
        pytest.param(lambda s: s.clear(), [1, [2]], id="empties"),
        pytest.param(lambda s: s.append(9), [1, [2]], id="extends"),
        pytest.param(lambda s: s[1].__setitem__(0, 9), [1, [2]], id="changes-a-list-it-holds"),
    ],
)
@pytest.mark.parametrize(
    "middle", [by_predicate, by_instance_test, by_repr, by_repr_after_an_instance_test, by_finalizer]
)
@pytest.mark.parametrize("holder", [in_a_tuple, in_a_record])
@pytest.mark.parametrize("call", ["is_valid", "validate", "validate_fail_fast"])
def test_each_part_is_checked_as_it_stands_whatever_user_code_changes_between_items(
    call, holder, middle, change, before
):
    shared = copy.deepcopy(before)
    run = Armed(change, shared)
    middle_schema, middle_value = middle(run)
    schema, make, keys = holder(middle_schema)
    v = Validator(schema)
    if call == "is_valid":
        answer = v.is_valid(make(shared, middle_value))
    else:
        try:
            v.validate(make(shared, middle_value), fail_fast=call == "validate_fail_fast")
            found = []
        except ValidationError as e:
            found = [(x["path"], x["code"], x["value"]) for x in e.errors]
    run.armed = False
    # Each part as it stood when it was checked: the first before the change, the last after it.
    expected = (
        part_report(Shared, before, keys[0])
        + part_report(middle_schema, middle_value, keys[1])
        + part_report(list[Shared], [shared], keys[2])
    )
    if call == "is_valid":
        assert answer is (not expected)
    elif call == "validate":
        assert found == expected
    else:
        assert found == expected[:1]
