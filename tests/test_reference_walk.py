"""Reports of values nested near and past the walk's two limits, against a plain-Python walk.

Near the limits (512 nested checks, 128 levels of recursion) which union member a report names
depends on exactly how much room each member had left, and the walk answers there from a memory
that holds an answer only at the (walk level, recursion level) it was made at. The reference walk
(reference_walk.py) computes every report from the rules alone, so an answer of that memory used
where it does not hold shows as a different report, in either mode.
"""

from typing import Optional

import pytest

import reference_walk as ref
from kestrune import ValidationError, Validator, intersection, recursive, union


def lists(item):
    return [item]


def tuples(item):
    return (item,)


def every_level(container):
    return lambda level: container


def tuple_every_third_level(level):
    return tuples if level % 3 == 0 else lists


def two_lists():
    return recursive(lambda X: union(int, list[X], list[Optional[X]]))


def reference_two_lists():
    return ref.recursive(lambda X: ref.union(ref.INT, ref.list_of(ref.optional(X)), ref.list_of(X)))


def nested_definitions():
    """Two and three definitions, the union of each holding the one before it: each unfolds the
    next at the value it stands at."""
    middle = recursive(lambda X: union(two_lists(), list[X], list[Optional[X]]))
    return middle, recursive(lambda X: union(middle, list[X], list[Optional[X]]))


def reference_nested_definitions():
    inner = reference_two_lists()
    middle = ref.recursive(
        lambda X: ref.union(ref.list_of(ref.optional(X)), ref.list_of(X), inner)
    )
    outer = ref.recursive(
        lambda X: ref.union(ref.list_of(ref.optional(X)), ref.list_of(X), middle)
    )
    return middle, outer


# Members that wrap the recursion in one list more or less and in one optional more or less: a
# value is reached along paths of many lengths, in walk levels and in recursion levels.
MANY_LISTS = recursive(
    lambda r: union(
        list[Optional[r]],
        list[list[Optional[r]]],
        list[Optional[list[Optional[r]]]],
        list[union(r, str, None)],
        tuple[r, ...],
        int,
    )
)
# The same, in the member order kestrune keeps.
REFERENCE_MANY_LISTS = ref.recursive(
    lambda X: ref.union(
        ref.INT,
        ref.list_of(ref.list_of(ref.optional(X))),
        ref.list_of(ref.union(ref.NONE, ref.STR, X)),
        ref.list_of(ref.optional(ref.list_of(ref.optional(X)))),
        ref.list_of(ref.optional(X)),
        ref.tuple_of(X),
    )
)

MIDDLE, OUTER = nested_definitions()
REFERENCE_MIDDLE, REFERENCE_OUTER = reference_nested_definitions()

# Groups of depths checked by one test: a value one level deeper holds the one before it, so the
# reference walks of a group share most of their answers.
FAR = ((0, 1, 3), (50,))
BELOW = ((100, 101, 102, 103), (120,))
AT = ((126, 127, 128, 129, 130),)
PAST = ((140,), (160,), (199,), (300,))
EVERY_GROUP = FAR + BELOW + AT + PAST

# name: (schema, the same for the reference walk, the leaf, the container at each level of the
# value, the groups of depths of the value).
CASES = {
    # A fresh depth costs the reference seconds here: fewer depths lie between the limits, and
    # two stand at its own nesting limit, which cuts the values past 204 levels.
    "many_lists": (
        MANY_LISTS,
        REFERENCE_MANY_LISTS,
        1.5,
        every_level(lists),
        FAR + BELOW[:1] + AT + ((203, 204), (300,)),
    ),
    # Only the tuple member descends: the recursion limit comes first.
    "many_lists_over_tuples": (
        MANY_LISTS,
        REFERENCE_MANY_LISTS,
        1.5,
        every_level(tuples),
        EVERY_GROUP,
    ),
    # The two limits take turns in naming the report from 191 levels on.
    "many_lists_over_some_tuples": (
        MANY_LISTS,
        REFERENCE_MANY_LISTS,
        1.5,
        tuple_every_third_level,
        FAR + BELOW + AT + ((160,), (190, 191, 192, 193, 194), (300,)),
    ),
    # Both members of the intersection descend into the same items: each failure below is found
    # by both and reported once.
    "intersection": (
        recursive(lambda r: int | intersection(list[r], list[Optional[r]])),
        ref.recursive(
            lambda X: ref.union(
                ref.INT, ref.intersection(ref.list_of(ref.optional(X)), ref.list_of(X))
            )
        ),
        "x",
        every_level(lists),
        EVERY_GROUP,
    ),
    "two_lists": (two_lists(), reference_two_lists(), "x", every_level(lists), EVERY_GROUP),
    # A member leaf: nothing to report until a limit cuts the walk short of it.
    "two_lists_around_a_member": (
        two_lists(),
        reference_two_lists(),
        7,
        every_level(lists),
        EVERY_GROUP,
    ),
    # Definitions unfolded one inside the other at one value share its recursion level.
    "two_definitions": (MIDDLE, REFERENCE_MIDDLE, "x", every_level(lists), EVERY_GROUP),
    "three_definitions": (OUTER, REFERENCE_OUTER, "x", every_level(lists), EVERY_GROUP),
}


def values(case, depth):
    """The values of the case nested 0 to `depth` levels, each holding the one before it."""
    _, _, leaf, container, _ = CASES[case]
    out = [leaf]
    for level in range(depth):
        out.append(container(level)(out[-1]))
    return out


def report(v, value, **kwargs):
    try:
        v.validate(value, **kwargs)
    except ValidationError as error:
        return [(e["path"], e["code"], e["expected"], e["value"]) for e in error.errors]
    return []


def difference(expected, found):
    """Where two reports part, long paths shown by their length and last segments."""

    def shown(violation):
        path, code, expected_text, value = violation
        where = f"path of {len(path)} ending {path[-3:]}" if len(path) > 6 else f"path {path}"
        return f"{where}, {code}, expected {expected_text!r}, value {value!r}"

    for i, (e, f) in enumerate(zip(expected, found)):
        if e != f:
            return f"violation {i}: the reference has {shown(e)}; kestrune has {shown(f)}"
    return f"the reference has {len(expected)} violations, kestrune {len(found)}"


@pytest.mark.parametrize("case", CASES)
def test_reference_reads_the_schema_as_kestrune_does(case):
    # Ties between union members go to the earlier member in kestrune's own order.
    schema, reference_schema, _, _, _ = CASES[case]
    assert repr(Validator(schema)) == ref.render(reference_schema)


def depth_groups():
    params = []
    for case, (*_, groups) in CASES.items():
        for group in groups:
            name = str(group[0]) if len(group) == 1 else f"{group[0]}..{group[-1]}"
            params.append(pytest.param(case, group, id=f"{case}-{name}"))
    return params


@pytest.mark.parametrize(("case", "depths"), depth_groups())
def test_reports_near_the_limits_match_the_reference_walk(case, depths):
    v = Validator(CASES[case][0])
    walk = ref.ReferenceWalk(CASES[case][1])
    nested = values(case, max(depths))
    # Every depth of the group is compared before the test fails, so one run shows them all.
    parted = []
    for depth in depths:
        value = nested[depth]
        for mode, kwargs in ((ref.COLLECT, {}), (ref.FAIL_FAST, {"fail_fast": True})):
            expected = walk.report(value, mode)
            found = report(v, value, **kwargs)
            if found != expected:
                parted.append(f"depth {depth}, {mode}: {difference(expected, found)}")
        if v.is_valid(value) is bool(expected):
            parted.append(f"depth {depth}: is_valid answers {not expected}")
    assert not parted, "\n".join(parted)
