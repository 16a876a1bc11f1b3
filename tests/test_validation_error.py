"""ValidationError: lazily built attributes, Failures, the error-hook module and pickling."""

import copy
import json
import pickle
import pydoc
import re
import sys

import pytest

import kestrune
from kestrune import ValidationError, Validator

ATTRS = ("code", "path", "message", "expected", "value", "errors")


def error_of(schema, value, **kwargs):
    with pytest.raises(ValidationError) as info:
        Validator(schema).validate(value, **kwargs)
    return info.value


@pytest.fixture
def three():
    return error_of(list[int], ["a", 1, None, 2.5])


def test_the_class():
    assert ValidationError.__module__ == "kestrune"
    assert ValidationError.__name__ == "ValidationError"
    assert ValidationError.__bases__ == (Exception,)
    assert ValidationError.__doc__.startswith("Raised when a value is not a member of a schema's set.\n")


def test_help_lists_the_six_attributes():
    # They are built on first access, so only the documentation can show them.
    text = pydoc.render_doc(ValidationError, renderer=pydoc.plaintext)
    for name in ("errors", "code", "path", "value", "expected", "message"):
        assert re.search(rf"^ *\| +{name} {{2,}}\S", text, re.MULTILINE), name


def test_a_raise_stores_only_the_message_and_failures(three):
    assert list(vars(three)) == ["_failures"]
    failures = three._failures
    assert type(failures).__name__ == "Failures" and type(failures).__module__ == "kestrune"
    with pytest.raises(TypeError):
        type(failures)()


def test_one_violation_at_the_root():
    err = error_of(int, "x")
    assert str(err) == err.args[0] == err.message == "expected int, got 'x' [int_type]"
    assert err.path == ()
    assert err.errors == (
        {
            "code": "int_type",
            "path": (),
            "message": "expected int, got 'x' [int_type]",
            "expected": "int",
            "value": "'x'",
        },
    )
    assert list(err.errors[0]) == ["code", "path", "message", "expected", "value"]


def test_three_violations(three):
    lines = [
        "at [0]: expected int, got 'a' [int_type]",
        "at [2]: expected int, got None [int_type]",
        "at [3]: expected int, got 2.5 [int_type]",
    ]
    assert str(three) == "3 validation errors:\n" + "\n".join(lines)
    assert [e["message"] for e in three.errors] == lines
    assert [e["path"] for e in three.errors] == [(0,), (2,), (3,)]
    assert (three.code, three.path, three.message, three.expected, three.value) == (
        "int_type",
        (0,),
        lines[0],
        "int",
        "'a'",
    )


def test_attributes_are_built_on_first_access_and_cached(three):
    assert "code" not in vars(three)
    code = three.code
    assert vars(three)["code"] is code
    assert three.code is code
    assert "errors" not in vars(three)
    errors = three.errors
    assert three.errors is errors


@pytest.mark.parametrize("name", ["nope", "Code", "_failure", "__something__"])
def test_unknown_attribute(three, name):
    with pytest.raises(AttributeError) as info:
        getattr(three, name)
    assert str(info.value) == f"'ValidationError' object has no attribute '{name}'"


def test_unknown_attribute_names_a_subclass():
    class Custom(ValidationError):
        pass

    with pytest.raises(AttributeError) as info:
        Custom("m").missing
    assert str(info.value) == "'Custom' object has no attribute 'missing'"


@pytest.mark.parametrize(
    "name, default", [("code", ""), ("value", ""), ("expected", ""), ("message", ""), ("path", ()), ("errors", ())]
)
def test_defaults_without_failures(three, name, default):
    del three._failures
    assert getattr(three, name) == default
    assert name not in vars(three)
    assert getattr(ValidationError("made by hand"), name) == default


def test_foreign_failures_give_defaults(three):
    three._failures = "not a Failures"
    assert three.code == "" and three.errors == ()


def test_deleting_failures_later_keeps_cached_attributes(three):
    code = three.code
    del three._failures
    assert three.code == code == "int_type"
    assert three.path == ()


@pytest.mark.parametrize("roundtrip", [lambda e: pickle.loads(pickle.dumps(e)), copy.copy, copy.deepcopy])
def test_pickling_and_copying(three, roundtrip):
    before = str(three)
    clone = roundtrip(three)
    assert type(clone) is ValidationError
    assert str(clone) == before
    assert "_failures" not in vars(clone)
    assert "_failures" not in vars(three)  # the reduction dropped it from the original
    for name in ATTRS:
        assert getattr(clone, name) == getattr(three, name)
        assert name in vars(clone)


def test_pickling_keeps_every_violation(three):
    clone = pickle.loads(pickle.dumps(three))
    assert len(clone.errors) == 3
    assert clone.errors[2]["path"] == (3,)


def test_the_error_hook_module():
    hooks = sys.modules["kestrune._error_hooks"]
    assert hooks.__file__ == "<kestrune error hooks>"
    assert callable(hooks.make)
    assert ValidationError.__getattr__.__module__ == "kestrune._error_hooks"
    assert ValidationError.__reduce__.__module__ == "kestrune._error_hooks"
    assert not hasattr(kestrune, "validation_error_getattr")


def test_getattr_hook_wants_a_str_name(three):
    with pytest.raises(TypeError):
        ValidationError.__getattr__(three, 3)


# A key of megabytes is written into the message, and decoded for `path`, a piece at a time, with
# pending signals looked at between: the pieces are cut between characters (the "a" before the
# key moves every cut inside a multi-byte one), so the texts are those of the key written whole.
# A lone surrogate has no UTF-8: its path keeps the key, its message shows replacement characters.
# The longest key passes every length past which its text is made in pieces.
@pytest.mark.parametrize(
    "char, length", [(char, 70_000) for char in ("k", "\u00e9", "\u20ac", "\U0001f600")] + [("\ud800", 30_000), ("\u00e9", 9_000_000)]
)
def test_a_long_key_is_written_whole(char, length):
    key = "a" + char * length
    shown = key.encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    errors = [(error_of(dict[int, int], {key: 1}), "int", "int_type")]
    if char != "\ud800":
        with pytest.raises(ValidationError) as info:
            Validator(dict[str, str]).validate_json(json.dumps({key: 1}, ensure_ascii=False).encode())
        errors.append((info.value, "str", "string_type"))
    if length < 1_000_000:
        errors.append((error_of({"b": int}, {"b": 1, key: 1}), "no unexpected key", "extra_forbidden"))
    for err, expected, code in errors:
        assert err.path == (key,)
        assert str(err) == err.message == err.errors[0]["message"] == f"at {shown}: expected {expected}, got {err.value} [{code}]"
    if length < 1_000_000:
        two = error_of(dict[int, int], {key: 1, key + "b": 2})
        lines = [f"at {shown}{end}: expected int, got {e['value']} [int_type]" for end, e in zip(("", "b"), two.errors)]
        assert str(two) == "\n".join(["2 validation errors:", *lines])
        assert [e["path"] for e in two.errors] == [(key,), (key + "b",)]
