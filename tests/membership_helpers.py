"""What the membership tests share: the check that every mode agrees on one case, values and
classes that make a walk meet a loop or user code, a call that swallows a non-member's report,
and the alarms that bound a block of work."""

import contextlib
import signal

import pytest

from kestrune import ValidationError


def violations(v, value, **kwargs):
    with pytest.raises(ValidationError) as info:
        v.validate(value, **kwargs)
    return [(e["path"], e["code"], e["expected"], e["value"]) for e in info.value.errors]


def refused(call):
    """`call` taking what it is given, with the ValidationError of a non-member swallowed: what a
    test that times the report of non-members calls."""

    def run(*args, **kwargs):
        try:
            call(*args, **kwargs)
        except ValidationError:
            pass

    return run


def assert_case(v, value, expected):
    """`expected` lists the violations of collect mode; fail_fast reports the first of them."""
    member = not expected
    assert v.is_valid(value) is member
    assert (value in v) is member
    if member:
        assert v.validate(value) is None
        assert v.validate(value, fail_fast=True) is None
    else:
        assert violations(v, value) == expected
        assert violations(v, value, fail_fast=True) == expected[:1]


def cyclic_list():
    """A list that holds itself."""
    value = []
    value.append(value)
    return value


class Hook(type):
    """A metaclass whose instance test counts its calls and answers `action(value)`."""

    def __instancecheck__(cls, value):
        cls.calls += 1
        return cls.action(value)


def hooked(action, name="Hooked"):
    """A class whose instance test runs `action(value)`, which may change the value or raise."""
    return Hook(name, (), {"calls": 0, "action": staticmethod(action)})


def raising(exc, name="Raising"):
    """A class whose instance test raises `exc`."""

    def action(value):
        raise exc

    return hooked(action, name)


@contextlib.contextmanager
def signal_after(seconds, handler):
    """Runs the block with `handler` for SIGALRM and the alarm due in `seconds`."""
    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


class Hung(Exception):
    pass


@contextlib.contextmanager
def no_hang(seconds=120):
    """Turns a walk that would run for hours into a failure: walks look at pending signals, so
    the alarm's exception ends it. It bounds nothing else: the walks it guards take far less."""

    def hung(signum, frame):
        raise Hung(f"the walk did not end within {seconds} s")

    if not hasattr(signal, "setitimer"):
        yield
        return
    with signal_after(seconds, hung):
        yield


def chains_of_lists(count, depth=122):
    """`count` chains of lists `depth` deep, each holding "x" at the bottom."""
    chains = []
    for _ in range(count):
        chain = "x"
        for _ in range(depth):
            chain = [chain]
        chains.append(chain)
    return chains


class CountedRepr:
    """Counts the calls of its repr."""

    def __init__(self):
        self.reprs = 0

    def __repr__(self):
        self.reprs += 1
        return "C"
