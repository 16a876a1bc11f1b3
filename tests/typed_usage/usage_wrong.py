"""Calls a type checker must refuse: each line whose comment says wrong is reported, no other."""

from typing import Literal

import kestrune
from kestrune import ValidationError, Validator, recursive

v = Validator(int)
Validator(schema=int)  # wrong: the schema is positional-only
Validator()  # wrong: the schema is missing
v.validate(1, fail_fast=1)  # wrong: fail_fast takes a bool
v.is_valid()  # wrong: the value is missing
v.validate(obj=1)  # wrong: the value is positional-only
v.load(1)  # wrong: JSON input is str or bytes
text: str = v.ensure(5)  # wrong: ensure returns its argument, an int
decided: Literal["subset", "not_subset"] = v.relation_to(int)  # wrong: "undecided" is possible
v.is_empty(int)  # wrong: is_empty takes no argument
v.missing_method()  # wrong: no such method
recursive(lambda x: x, 2)  # wrong: one builder only
kestrune.MAX_SCHEMA_DEPTH = 5  # wrong: a constant
try:
    v.validate("a")
except ValidationError as error:
    error.code + 1  # wrong: code is a str
