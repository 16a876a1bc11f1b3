"""Module start-up and the Validator object's identity operations."""

import copy
import gc
import inspect
import pickle
import sys
import weakref

import pytest

import kestrune
from kestrune import Validator, anything, nothing

ATTRIBUTES = [
    "__version__",
    "_debug_build",
    "ValidationError",
    "Validator",
    "union",
    "intersection",
    "complement",
    "recursive",
    "anything",
    "nothing",
    "MAX_SCHEMA_DEPTH",
    "MAX_DEFINITIONS",
    "MAX_SCHEMA_NODES",
]

PICKLE_TEXT = (
    "a Validator cannot be pickled: it holds the classes and callables its schema names, and those are what "
    "would have to travel. Send the schema instead and rebuild with Validator(...) on the other side; compiling "
    "is cheap, and `repr(validator)` gives an expression that rebuilds every form but a class or a predicate."
)


def test_all_lists_the_attributes_in_order():
    ext = sys.modules["kestrune._kestrune"]
    assert isinstance(ext.__all__, list)
    assert ext.__all__ == ATTRIBUTES
    added = [name for name in vars(ext) if name in ATTRIBUTES]
    assert added == ATTRIBUTES
    assert kestrune.__all__ == ATTRIBUTES
    for name in ATTRIBUTES:
        assert getattr(kestrune, name) is getattr(ext, name)


def test_constants():
    assert kestrune.__version__ == "0.0.13"
    assert kestrune._debug_build is False
    limits = (kestrune.MAX_SCHEMA_DEPTH, kestrune.MAX_DEFINITIONS, kestrune.MAX_SCHEMA_NODES)
    assert limits == (128, 128, 100000)
    assert all(type(v) is int for v in limits)


def test_validator_class_shape():
    assert Validator.__module__ == "kestrune"
    assert Validator.__qualname__ == "Validator"
    assert issubclass(kestrune.ValidationError, Exception)
    with pytest.raises(TypeError):

        class Derived(Validator):  # noqa: F841
            pass

    with pytest.raises(AttributeError):
        anything.extra = 1


def test_hook_builtins_are_not_module_attributes():
    ext = sys.modules["kestrune._kestrune"]
    assert not hasattr(ext, "validation_error_getattr")
    assert not hasattr(ext, "validation_error_reduce")


@pytest.mark.parametrize(
    "target, expected",
    [
        (Validator.validate, "(self, obj, /, *, fail_fast=False)"),
        (Validator.is_valid, "(self, obj, /)"),
        (Validator.validate_json, "(self, data, /, *, fail_fast=False)"),
        (Validator.relation_to, "(self, other, /)"),
        (Validator.is_empty, "(self, /)"),
        (Validator.__deepcopy__, "(self, /, _memo)"),
        (kestrune.union, "(*schemas)"),
        (kestrune.intersection, "(*schemas)"),
        (kestrune.complement, "(schema, /)"),
        (kestrune.recursive, "(builder, /)"),
        (Validator, "(schema, /)"),
    ],
)
def test_signatures(target, expected):
    assert str(inspect.signature(target)) == expected


def test_module_functions_are_bound_to_the_module():
    ext = sys.modules["kestrune._kestrune"]
    for fn in (kestrune.union, kestrune.intersection, kestrune.complement, kestrune.recursive):
        assert fn.__self__ is ext
        assert fn.__module__ == "kestrune._kestrune"


@pytest.mark.parametrize("v, text", [(anything, "anything"), (nothing, "nothing")])
def test_one_node_validators(v, text):
    assert isinstance(v, Validator)
    assert repr(v) == text
    assert v == v and not (v != v)
    assert hash(v) == hash(copy.copy(v))
    clone = copy.deepcopy(v)
    assert clone is not v and clone == v and repr(clone) == text
    assert v.__deepcopy__(_memo={}) == v
    assert weakref.ref(v)() is v


def test_anything_and_nothing_differ():
    assert anything != nothing
    assert hash(anything) != hash(nothing)


def test_comparisons_with_other_objects():
    assert (anything == 5) is False
    assert (anything != 5) is True
    with pytest.raises(TypeError):
        anything < anything  # noqa: B015


@pytest.mark.parametrize("dump", [pickle.dumps, lambda v: v.__reduce__(), lambda v: pickle.dumps([v])])
def test_pickling_is_refused_with_the_full_text(dump):
    with pytest.raises(TypeError) as info:
        dump(anything)
    assert str(info.value) == PICKLE_TEXT
    assert len(PICKLE_TEXT) == 314


@pytest.mark.parametrize("call", [lambda: Validator(), lambda: Validator(schema=int), lambda: Validator(int, str)])
def test_constructor_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_weak_reference_dies_with_the_validator():
    v = copy.copy(anything)
    ref = weakref.ref(v)
    del v
    gc.collect()
    assert ref() is None


def test_reimport_shares_the_classes():
    ext = sys.modules["kestrune._kestrune"]
    saved = {name: sys.modules.pop(name) for name in ("kestrune", "kestrune._kestrune")}
    try:
        import kestrune as again

        fresh = sys.modules["kestrune._kestrune"]
        assert fresh is not ext
        assert again.Validator is ext.Validator
        assert again.ValidationError is ext.ValidationError
        assert again.anything is not ext.anything
        assert again.anything == ext.anything
    finally:
        sys.modules.update(saved)


def test_subinterpreter_import_is_refused():
    si = pytest.importorskip("_xxsubinterpreters", reason="no subinterpreter module on this Python")
    if sys.version_info < (3, 12):
        pytest.skip("the multiple-interpreters declaration exists from Python 3.12 on")
    interp = si.create()
    try:
        with pytest.raises(si.RunFailedError, match="ImportError"):
            si.run_string(interp, "import kestrune")
    finally:
        si.destroy(interp)
