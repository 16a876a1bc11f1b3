"""Constants share a pool entry exactly when their exact type and value agree."""

import enum
from typing import Literal

import pytest

from kestrune import Validator, union


class Color(enum.IntEnum):
    RED = 1


class Text(str):
    pass


# typing caches Literal[...] by equal arguments, which would hand back an earlier spelling's
# constants; each case gets companion constants of its own so every operand is a new Literal.
BIG_A = 2**70
BIG_B = int(str(2**70))
NAN_A = float("nan")
NAN_B = float("nan")


CASES = [
    (True, 1, "Literal['a'] | Literal['b'] | Literal[1] | Literal[True]"),
    (1, 1.0, "Literal['a'] | Literal['b'] | Literal[1.0] | Literal[1]"),
    ("x", b"x", "Literal['a'] | Literal['b'] | Literal['x'] | Literal[b'x']"),
    (1, Color.RED, "Literal['a'] | Literal['b'] | Literal[1] | Literal[<Color.RED: 1>]"),
    ("x", Text("x"), "Literal['a'] | Literal['b'] | Literal['x'] | Literal['x']"),
    (BIG_A, BIG_B, "Literal['a'] | Literal['b'] | Literal[1180591620717411303424] | Literal[1180591620717411303424]"),
    (NAN_A, NAN_B, "Literal['a'] | Literal['b'] | Literal[nan] | Literal[nan]"),
    # Equal keys share one entry holding the object interned first.
    (-0.0, 0.0, "Literal['a'] | Literal['b'] | Literal[-0.0]"),
    (0.0, -0.0, "Literal['a'] | Literal['b'] | Literal[0.0]"),
    (NAN_A, NAN_A, "Literal['a'] | Literal['b'] | Literal[nan]"),
    (BIG_A, BIG_A, "Literal['a'] | Literal['b'] | Literal[1180591620717411303424]"),
    ("\ud800", "\ud800", "Literal['\\ud800'] | Literal['a'] | Literal['b']"),
]


@pytest.mark.parametrize(("left", "right", "text"), CASES, ids=[f"case{i}" for i in range(len(CASES))])
def test_pool_entries(left, right, text, request):
    case = request.node.callspec.id
    v = union(Literal[left, "a", case + "1"], Literal[right, "b", case + "2"])
    companions = [f"Literal[{case + n!r}]" for n in "12"]
    members = [m for m in repr(v).split(" | ") if m not in companions]
    assert " | ".join(members) == text


def test_lone_surrogate_constant_leaves_no_error_behind():
    v = Validator(Literal["\ud800"])
    assert v.is_valid("\ud800")
    assert not v.is_valid("x")
