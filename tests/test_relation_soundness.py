"""Relation answers where a value shows the truth: schemas whose members behave oddly, each met with a value that settles the question."""

import dataclasses
import enum
import re
from typing import Annotated, Any, Literal, NamedTuple, Optional
from unittest import mock

import annotated_types as at
import pytest

from class_claims import claiming
from kestrune import Validator, complement, intersection, nothing

V = Validator


class RemainderOfTwoOnly:
    """A number-like object divisible by 2.0 and by nothing else."""

    def __mod__(self, other):
        return 0 if other == 2.0 else 1


@dataclasses.dataclass
class NoRoomForItsField:
    """A dataclass whose own instances cannot carry its field, and which allows no subclass that could."""

    __slots__ = ()
    x: int

    def __init_subclass__(cls, **kwargs):
        raise TypeError("no subclasses")


def test_the_dataclass_without_room_has_members_that_only_name_it():
    with pytest.raises(AttributeError):
        NoRoomForItsField(1)
    with pytest.raises(TypeError):
        type("Sub", (NoRoomForItsField,), {})
    assert not V(NoRoomForItsField).is_valid(object.__new__(NoRoomForItsField))
    assert V(NoRoomForItsField).is_valid(claiming(NoRoomForItsField, x=1))


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Letter(str, enum.Enum):
    A = "a"


class Color(enum.Enum):
    RED = 1
    GREEN = 2


class Tone(str, enum.Enum):
    LO = "lo"
    HI = "hi"


class Permission(enum.Flag):
    READ = 1
    WRITE = 2


@dataclasses.dataclass
class Item:
    x: int


@dataclasses.dataclass
class SubItem(Item):
    y: int = 0


class Pair(NamedTuple):
    a: int


class Unrelated:
    pass


# (name, lhs, rhs, a member of lhs outside rhs): refuted, through every method.
REFUTED = [
    ("none_against_an_enum", None, Color, None),
    ("optional_enum_against_the_enum", Optional[Color], Color, None),
    ("int_enum_against_str", Level, str, Level.LOW),
    ("str_enum_against_int", Letter, int, Letter.A),
    ("flag_against_one_of_its_members", Permission, Literal[Permission.READ], Permission.WRITE),
    ("str_enum_literal_against_its_text", Literal[Tone.LO], Literal["lo"], Tone.LO),
    ("dataclass_against_int", Item, int, Item(1)),
    ("dataclass_against_str", Item, str, Item(1)),
    ("dataclass_against_none", Item, None, Item(1)),
    ("dataclass_against_an_unrelated_class", Item, Unrelated, Item(1)),
    ("dataclass_against_its_subclass", Item, SubItem, Item(1)),
    ("named_tuple_against_none", Pair, None, Pair(1)),
    ("named_tuple_against_int", Pair, int, Pair(1)),
    ("dataclass_without_room_against_nothing", NoRoomForItsField, nothing, claiming(NoRoomForItsField, x=1)),
    ("dataclass_without_room_against_int", NoRoomForItsField, int, claiming(NoRoomForItsField, x=1)),
    ("tuple_of_a_dataclass_without_room_against_the_empty_tuple", tuple[NoRoomForItsField], tuple[()], (claiming(NoRoomForItsField, x=1),)),
    # An enum's members are not all of its instances.
    ("int_enum_against_a_bound_its_members_keep", Level, Annotated[int, at.Le(2)], claiming(Level)),
    ("int_enum_against_a_range_its_members_keep", Level, Annotated[int, at.Ge(1), at.Le(2)], claiming(Level)),
    ("str_enum_against_a_pattern_its_members_keep", Letter, Annotated[str, re.compile("a")], claiming(Letter)),
    ("str_enum_against_a_length_its_members_keep", Letter, Annotated[str, at.MaxLen(1)], claiming(Letter)),
    ("int_enum_against_int", Level, int, claiming(Level)),
]


@pytest.mark.parametrize(("lhs", "rhs", "witness"), [c[1:] for c in REFUTED], ids=[c[0] for c in REFUTED])
def test_refuted_with_a_witness(lhs, rhs, witness):
    v, other = V(lhs), V(rhs)
    assert v.is_valid(witness) and not other.is_valid(witness)
    assert v.relation_to(other) == "not_subset"
    assert v.is_subtype_of(other) is False
    assert v.is_equivalent(other) is False
    assert v.is_empty() is False


# (name, schema, values that come closest): no value belongs to the schema.
EMPTY = [
    ("none_and_an_enum", intersection(None, Color), [None, Color.RED, claiming(Color)]),
    ("bool_and_an_enum", intersection(bool, Color), [True, False, claiming(Color)]),
    ("an_int_literal_and_a_class", intersection(Literal[1], Unrelated), [1, claiming(Unrelated, int, 1)]),
    ("a_text_literal_and_an_enum", intersection(Literal["lo"], Color), ["lo", claiming(Color, str, "lo")]),
    ("a_named_tuple_and_none", intersection(Pair, None), [None, Pair(1)]),
]


@pytest.mark.parametrize(("schema", "near"), [c[1:] for c in EMPTY], ids=[c[0] for c in EMPTY])
def test_empty_where_no_value_can_belong(schema, near):
    v = V(schema)
    assert not any(v.is_valid(x) for x in near)
    assert v.is_empty() is True
    assert v.is_subtype_of(nothing) is True
    assert v.is_equivalent(nothing) is True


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
    ("int_enum_past_a_bound_its_members_keep", intersection(Level, Annotated[int, at.Ge(5)]), nothing, claiming(Level, int, 7)),
    ("enum_against_all_its_members", Color, Literal[Color.RED, Color.GREEN], claiming(Color)),
]


@pytest.mark.parametrize(("lhs", "rhs", "witness"), [c[1:] for c in NOT_SUBSETS], ids=[c[0] for c in NOT_SUBSETS])
def test_no_subset_answer_against_a_witness(lhs, rhs, witness):
    v, other = V(lhs), V(rhs)
    assert v.is_valid(witness) and not other.is_valid(witness)
    assert v.is_empty() is False
    assert v.relation_to(other) != "subset"
    assert v.is_subtype_of(other) is False
    assert v.is_equivalent(other) is False
