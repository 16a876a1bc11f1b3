"""Every membership entry point of a validator on one value, set against the reference walk."""

from __future__ import annotations

import json

import reference_walk as ref
from kestrune import ValidationError
from walk_cases import same_tree


def _outcome(call):
    """What the call returned, and the report of the ValidationError it raised ([] if none)."""
    try:
        returned = call()
    except ValidationError as error:
        found = [(tuple(e["path"]), e["code"], e["expected"], e["value"]) for e in error.errors]
        return None, found
    return returned, []


def python_answers(validator, value, make=None):
    """Each entry point that takes a Python value: a bool for the yes-or-no ones, a report for
    the others; a returned value that is not the one documented shows as a text. `make`, for a
    value that checking it changes, makes each call a value of its own in place of `value`."""
    given = make or (lambda: value)
    out = {"is_valid": validator.is_valid(given()), "in": given() in validator}
    returned, out["validate"] = _outcome(lambda: validator.validate(given()))
    if returned is not None:
        out["validate"] = f"returned {returned!r}"
    returned, out["validate(fail_fast=True)"] = _outcome(
        lambda: validator.validate(given(), fail_fast=True)
    )
    value = given()
    returned, out["ensure"] = _outcome(lambda: validator.ensure(value))
    if not out["ensure"] and returned is not value:
        out["ensure"] = "returned another object"
    return out


def json_answers(validator, text):
    """The same for the entry points that take a JSON document."""
    out = {"is_valid_json": validator.is_valid_json(text)}
    _, out["validate_json"] = _outcome(lambda: validator.validate_json(text))
    _, out["validate_json(fail_fast=True)"] = _outcome(
        lambda: validator.validate_json(text, fail_fast=True)
    )
    returned, out["load"] = _outcome(lambda: validator.load(text))
    if not out["load"] and not same_tree(returned, json.loads(text)):
        out["load"] = f"returned {returned!r}"
    return out


def reference_answers(walk, value, member_names, collect_names, fail_fast_names, make=None):
    """The reference's answers for the named entry points: membership, the report, and the
    report of fail-fast mode (each of a value of its own where `make` makes them)."""
    given = make or (lambda: value)
    collect = walk.report(given(), ref.COLLECT)
    fail_fast = walk.report(given(), ref.FAIL_FAST)
    out = {name: not collect for name in member_names}
    out.update({name: collect for name in collect_names})
    out.update({name: fail_fast for name in fail_fast_names})
    return out


def reference_python_answers(walk, value, make=None):
    return reference_answers(
        walk,
        value,
        ["is_valid", "in"],
        ["validate", "ensure"],
        ["validate(fail_fast=True)"],
        make,
    )


def reference_json_answers(walk, document, make=None):
    """The reference's answers for the entry points given the JSON document that reads back
    as `document` (as each of those `make` makes, for a document that checking it changes)."""
    return reference_answers(
        walk,
        document,
        ["is_valid_json"],
        ["validate_json", "load"],
        ["validate_json(fail_fast=True)"],
        make,
    )


def shown(violation):
    """A violation with a long path shown by its length and last segments."""
    path, code, expected, value = violation
    where = f"path of {len(path)} ending {path[-3:]}" if len(path) > 6 else f"path {path}"
    return f"{where}, {code}, expected {expected!r}, value {value!r}"


def parting(expected, found):
    """Where two answers part, in a line."""
    if not isinstance(expected, list) or not isinstance(found, list):
        return f"the reference answers {expected!r}; kestrune {found!r}"
    for i, (e, f) in enumerate(zip(expected, found)):
        if e != f:
            return f"violation {i}: the reference has {shown(e)}; kestrune has {shown(f)}"
    return f"the reference has {len(expected)} violations, kestrune {len(found)}"


def differences(expected, found, label=""):
    """Lines naming each entry point whose answer parts from the reference's."""
    return [
        f"{label}{name}: {parting(expected[name], found[name])}"
        for name in expected
        if found[name] != expected[name]
    ]
