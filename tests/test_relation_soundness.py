"""Relation answers where a value shows the truth: schemas whose members behave oddly, each met with a value that settles the question."""

from typing import Annotated, Any

import annotated_types as at
import pytest

from kestrune import Validator

V = Validator


class RemainderOfTwoOnly:
    """A number-like object divisible by 2.0 and by nothing else."""

    def __mod__(self, other):
        return 0 if other == 2.0 else 1


# (name, lhs, rhs, a member of lhs outside rhs): lhs is no subset of rhs.
NOT_SUBSETS = [
    ("divisors_on_anything", Annotated[Any, at.MultipleOf(2.0)], Annotated[Any, at.MultipleOf(0.5)], RemainderOfTwoOnly()),
    ("divisors_on_objects", Annotated[object, at.MultipleOf(2.0)], Annotated[Any, at.MultipleOf(1.0)], RemainderOfTwoOnly()),
]


@pytest.mark.parametrize(("lhs", "rhs", "witness"), [c[1:] for c in NOT_SUBSETS], ids=[c[0] for c in NOT_SUBSETS])
def test_no_subset_answer_against_a_witness(lhs, rhs, witness):
    v, other = V(lhs), V(rhs)
    assert v.is_valid(witness) and not other.is_valid(witness)
    assert v.relation_to(other) != "subset"
    assert v.is_subtype_of(other) is False
    assert v.is_equivalent(other) is False
