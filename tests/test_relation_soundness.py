"""Relation answers where a value shows the truth: schemas whose members behave oddly, each met with a value that settles the question."""

import dataclasses
import enum
import re
from typing import Annotated, Any, Literal
from unittest import mock

import annotated_types as at
import pytest

from kestrune import Validator, complement, intersection, nothing

V = Validator


class RemainderOfTwoOnly:
    """A number-like object divisible by 2.0 and by nothing else."""

    def __mod__(self, other):
        return 0 if other == 2.0 else 1


@dataclasses.dataclass
class NoRoomForItsField:
    """A dataclass whose instances cannot carry its field, and which allows no subclass that could: it has no member."""

    __slots__ = ()
    x: int

    def __init_subclass__(cls, **kwargs):
        raise TypeError("no subclasses")


def test_the_empty_dataclass_has_no_member():
    with pytest.raises(AttributeError):
        NoRoomForItsField(1)
    with pytest.raises(TypeError):
        type("Sub", (NoRoomForItsField,), {})
    assert not V(NoRoomForItsField).is_valid(object.__new__(NoRoomForItsField))


# (name, lhs, rhs) where lhs lies within rhs: no "not_subset".
SUBSETS = [
    ("empty_dataclass_within_nothing", NoRoomForItsField, nothing),
    ("empty_dataclass_within_int", NoRoomForItsField, int),
    ("tuple_of_an_empty_dataclass_within_the_empty_tuple", tuple[NoRoomForItsField], tuple[()]),
]


@pytest.mark.parametrize(("lhs", "rhs"), [c[1:] for c in SUBSETS], ids=[c[0] for c in SUBSETS])
def test_no_refutation_of_an_inclusion_that_holds(lhs, rhs):
    assert V(lhs).relation_to(rhs) != "not_subset"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Letter(str, enum.Enum):
    A = "a"


# (name, enum class, schema every member lies in): the enum's instances are its members, so it
# lies within the schema even where other values of its kind do not.
ENUMS_WITHIN = [
    ("int_enum_within_a_bound", Level, Annotated[int, at.Le(2)]),
    ("int_enum_within_a_range", Level, Annotated[int, at.Ge(1), at.Le(2)]),
    ("int_enum_past_a_bound_within_nothing", intersection(Level, Annotated[int, at.Ge(5)]), nothing),
    ("str_enum_within_a_pattern", Letter, Annotated[str, re.compile("a")]),
    ("str_enum_within_a_length", Letter, Annotated[str, at.MaxLen(1)]),
]


@pytest.mark.parametrize(("lhs", "rhs"), [c[1:] for c in ENUMS_WITHIN], ids=[c[0] for c in ENUMS_WITHIN])
def test_an_enum_is_not_refuted_by_values_it_has_no_member_for(lhs, rhs):
    v, other = V(lhs), V(rhs)
    members = [m for cls in (Level, Letter) for m in cls if v.is_valid(m)]
    assert all(other.is_valid(m) for m in members)
    assert v.relation_to(other) != "not_subset"


class MadeOnLookup(enum.Enum):
    """Looking up an unknown value makes a new instance, as flags make their pseudo-members."""

    A = 1

    @classmethod
    def _missing_(cls, value):
        member = object.__new__(cls)
        member._value_ = value
        member._name_ = f"V{value}"
        return member


class ListsOneMember(enum.EnumMeta):
    def __iter__(cls):
        return iter([cls.A])


class PartlyListed(enum.Enum, metaclass=ListsOneMember):
    A = 1
    B = 2


class AdmitsEverything(enum.EnumMeta):
    def __instancecheck__(cls, instance):
        return True


class BentCheck(enum.Enum, metaclass=AdmitsEverything):
    A = 1


def claiming(cls, base=object):
    """An object whose `__class__` names `cls`: the instance check takes it for an instance, whatever its own type."""
    return type(f"Claims{cls.__name__}", (base,), {"__class__": property(lambda self: cls)})()


class Text(str):
    pass


class Shade(enum.Enum):
    DARK = 1
    LIGHT = 2


# (name, lhs, rhs, a member of lhs outside rhs): lhs is no subset of rhs.
NOT_SUBSETS = [
    ("enum_against_its_members_with_an_impostor", Shade, Literal[Shade.DARK, Shade.LIGHT], claiming(Shade, int)),
    ("enum_against_its_members_with_a_mock", Shade, Literal[Shade.DARK, Shade.LIGHT], mock.NonCallableMock(spec=Shade)),
    ("str_subclass_within_str", Text, str, claiming(Text, int)),
    ("str_subclass_apart_from_int", Text, complement(int), claiming(Text, int)),
    ("int_apart_from_a_str_subclass", int, complement(Text), claiming(Text, int)),
    ("str_subclass_meeting_int", intersection(Text, int), nothing, claiming(Text, int)),
    ("enum_instance_made_by_missing", MadeOnLookup, Literal[MadeOnLookup.A], MadeOnLookup(5)),
    ("enum_metaclass_hiding_a_member", PartlyListed, Literal[PartlyListed.A], PartlyListed.B),
    ("enum_metaclass_bending_the_instance_check", BentCheck, Literal[BentCheck.A], 3),
    ("divisors_on_anything", Annotated[Any, at.MultipleOf(2.0)], Annotated[Any, at.MultipleOf(0.5)], RemainderOfTwoOnly()),
    ("divisors_on_objects", Annotated[object, at.MultipleOf(2.0)], Annotated[Any, at.MultipleOf(1.0)], RemainderOfTwoOnly()),
]


@pytest.mark.parametrize(("lhs", "rhs", "witness"), [c[1:] for c in NOT_SUBSETS], ids=[c[0] for c in NOT_SUBSETS])
def test_no_subset_answer_against_a_witness(lhs, rhs, witness):
    v, other = V(lhs), V(rhs)
    assert v.is_valid(witness) and not other.is_valid(witness)
    assert v.is_empty() is False
    assert v.relation_to(other) != "subset"
    assert v.is_subtype_of(other) is False
    assert v.is_equivalent(other) is False
