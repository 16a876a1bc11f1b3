"""Pending signals during long work: a handler's exception surfaces at once and propagates."""

import collections
import contextlib
import dataclasses
import enum
import functools
import inspect
import json
import operator
import signal
import subprocess
import sys
import textwrap
import types
from functools import partial
from typing import Annotated, Any, Literal, TypedDict

import annotated_types as at
import pytest

from kestrune import ValidationError, Validator, anything, recursive

from growth import best_time
from membership_helpers import signal_after, violations

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs POSIX interval timers")


class Alarm(Exception):
    """An ordinary exception: it must propagate like a fatal one when a handler raises it."""


class Pat:
    def __init__(self, pattern, flags=0):
        self.pattern = pattern
        self.flags = flags


def raise_alarm(signum, frame):
    raise Alarm


# (the handler, what it raises): an alarm handler's own exception, and what Ctrl-C raises.
HANDLERS = [(raise_alarm, Alarm), (signal.default_int_handler, KeyboardInterrupt)]


DOCUMENT = json.dumps([{"k": [1, 2.5, "x"], "name": "abc"}] * 200_000)
SIMULATED = Validator(Annotated[str, Pat(r"\b[a-z]*")])  # a word boundary: matched by simulation
LAZY = Validator(Annotated[str, Pat("[ab]*(?:b[ab]{15}|a+)")])  # too many states to build ahead

# Compiles whose time goes into building pattern automata: forty patterns of a counted repeat of a
# class folded over the whole BMP (milliseconds each), and one pattern of sixty such classes.
HEAVY_PATTERNS = tuple[tuple(Annotated[str, Pat("(?i)(?:[\u0100-\uffff]{%d}){3}" % (300 + i))] for i in range(40))]
HEAVY_TEXTS = tuple("\u0100" * (3 * (300 + i)) for i in range(40))
MANY_CLASSES = Annotated[str, Pat("(?i)" + "".join(f"[{chr(0x100 + k)}-\uffff]" for k in range(60)))]

WORD = "a" * 2_000_000
LONG_WORD = "b" + "a" * 20_000_000
LIST_SCHEMA = Validator(list[dict[str, object]])
# Long walks: a recursive union over a million small records, and a flat list of scalars.
JSON_TYPE = recursive(lambda j: None | bool | int | float | str | list[j] | dict[str, j])
RECORDS = [{"k": [1, 2.5, "x"], "name": "abc"}] * 1_000_000
NUMBERS = Validator(list[int])
MANY_NUMBERS = [7] * 30_000_000

# Each a C callable over C callables, so no Python code runs between the work and what follows
# it in `run_then_mark`, and the interpreter gets no chance to run a handler in between.
CALLS = {
    "is_valid_json": partial(anything.is_valid_json, DOCUMENT),
    "load": partial(anything.load, DOCUMENT),
    "load_checking_elements": partial(LIST_SCHEMA.load, DOCUMENT),
    "validate_json": partial(LIST_SCHEMA.validate_json, DOCUMENT),
    "simulated_pattern": partial(SIMULATED.is_valid, WORD),
    "lazy_pattern": partial(LAZY.validate, LONG_WORD),
    "walk_is_valid": partial(JSON_TYPE.is_valid, RECORDS),
    "walk_validate": partial(JSON_TYPE.validate, RECORDS),
    "walk_scalars": partial(NUMBERS.is_valid, MANY_NUMBERS),
    "compile_many_patterns": partial(Validator, HEAVY_PATTERNS),
    "compile_one_pattern_of_many_classes": partial(Validator, MANY_CLASSES),
    "relation_operand_of_many_patterns": partial(Validator(str).relation_to, HEAVY_PATTERNS),
}


def call_in_turn(*calls):
    """Calls each of `calls` in turn with no Python code in between, so a signal that comes meanwhile
    has its handler run only where one of them looks for pending signals."""
    collections.deque(map(operator.call, calls), maxlen=0)


def run_then_mark(call, marks):
    """Runs `call` and then records that it returned, with no Python code in between."""
    call_in_turn(call, partial(marks.append, "returned"))


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("handler, expected", HANDLERS, ids=["alarm", "keyboard_interrupt"])
def test_handlers_exception_stops_long_work(name, handler, expected):
    call = CALLS[name]
    full = best_time(call, repeat=2)
    marks = []
    with pytest.raises(expected):
        with signal_after(full / 10, handler):
            run_then_mark(call, marks)
    # Work that looked for pending signals only once done would have returned, and the handler
    # would have run after the mark.
    assert marks == []


@pytest.mark.parametrize("handler, expected", HANDLERS, ids=["alarm", "keyboard_interrupt"])
def test_handlers_exception_stops_building_the_tables_of_many_patterns(handler, expected):
    # The first check of a validator compiles every pattern again for its lookup tables.
    full = best_time(lambda: Validator(HEAVY_PATTERNS).is_valid(HEAVY_TEXTS), repeat=2)
    validator = Validator(HEAVY_PATTERNS)
    marks = []
    with pytest.raises(expected):
        with signal_after(full / 10, handler):
            run_then_mark(partial(validator.is_valid, HEAVY_TEXTS), marks)
    assert marks == []
    # Nothing of the interrupted build is kept, no pattern taken for one the engine refuses: the
    # next check builds the tables and answers.
    assert validator.is_valid(HEAVY_TEXTS)
    assert not validator.is_valid(HEAVY_TEXTS[:-1] + ("\u0100",))
    assert not validator.is_valid(HEAVY_TEXTS[:-1] + ("a" * len(HEAVY_TEXTS[-1]),))


# A relation question the structural procedure leaves open, settled on descriptor tables that hold
# an automaton of each pattern: a dozen wide patterns a side take seconds to build and combine.
WIDE_PATTERNS = Validator(tuple[tuple(Annotated[str, Pat(rf"\W{{{k}}}\w")] for k in range(1, 13))])
OTHER_WIDE_PATTERNS = tuple[tuple(Annotated[str, Pat(rf"\w{{{k}}}\W")] for k in range(1, 13))]


@pytest.mark.parametrize("method", ["relation_to", "is_subtype_of", "is_equivalent"])
@pytest.mark.parametrize("handler, expected", HANDLERS, ids=["alarm", "keyboard_interrupt"])
def test_handlers_exception_stops_a_query_building_automata(method, handler, expected):
    marks = []
    with pytest.raises(expected):
        with signal_after(0.05, handler):
            run_then_mark(partial(getattr(WIDE_PATTERNS, method), OTHER_WIDE_PATTERNS), marks)
    # A query that looked for pending signals only once it had its answer would have returned
    # first, and the handler would have run after the mark.
    assert marks == []
    # An interrupted query leaves nothing behind that a later one would take for an answer.
    one_wide = Validator(tuple[Annotated[str, Pat(r"\W{3}\w")]])
    assert one_wide.relation_to(tuple[Annotated[str, Pat(r"\w{3}\W")]]) == "not_subset"


# Compiles that meet only forms read without running Python code, so the interpreter never
# runs a handler by itself, and that end refused when no signal comes: by the node bound, or
# after many patterns slow to build by a last one too large for the engine.
def pairs(levels):
    spec = int
    for _ in range(levels):
        spec = [spec, spec]
    return spec


PAIRS = pairs(24)
LAST_PATTERN_REFUSED = tuple[HEAVY_PATTERNS.__args__ + (Annotated[str, Pat(".{0,5000}")],)]
COMPILES = {
    "patterns_then_a_refused_one": lambda: Validator(LAST_PATTERN_REFUSED),
    "validator": lambda: Validator(PAIRS),
    "relation_to_operand": lambda: Validator(str).relation_to(PAIRS),
    "is_equivalent_operand": lambda: Validator(int).is_equivalent(PAIRS),
    "is_subtype_of_operand": lambda: Validator(str).is_subtype_of(PAIRS),
}


@pytest.mark.parametrize("name", COMPILES)
@pytest.mark.parametrize("handler, expected", HANDLERS, ids=["alarm", "keyboard_interrupt"])
def test_handlers_exception_stops_a_compile(name, handler, expected):
    call = COMPILES[name]
    refusals = []

    def compile_to_the_end():
        try:
            call()
        except ValueError as refusal:
            refusals.append(refusal)

    full = best_time(compile_to_the_end, repeat=2)
    assert len(refusals) == 2
    refusals.clear()
    with pytest.raises(expected):
        with signal_after(full / 10, handler):
            compile_to_the_end()
    # Had the compile run to its refusal, the handler would have run only after the
    # ValueError was caught here.
    assert refusals == []
    # The interrupt is spent: the next compile on this thread runs to its refusal again.
    compile_to_the_end()
    assert len(refusals) == 1


class CompilesInside(at.GroupedMetadata):
    """A constraint group whose iteration first builds a validator of its own, one pattern slow to
    build, with an alarm due a microsecond into that build and no Python code run before it starts:
    the handler runs where the inner build looks for pending signals. It catches `catch` there."""

    def __init__(self, catch, constraints):
        self.catch = catch
        self.constraints = constraints
        self.caught = []

    def __iter__(self):
        try:
            call_in_turn(partial(signal.setitimer, signal.ITIMER_REAL, 1e-6), partial(Validator, MANY_CLASSES))
        except self.catch as interrupt:
            self.caught.append(interrupt)
        yield from self.constraints


# What the outer compile looks at the poll for once the group's inner build was interrupted: a
# pattern the group yields next, or the spec after the group's.
AFTER_THE_INNER_BUILD = {
    "a_pattern_of_the_group": ((at.MaxLen(3), Pat("[a-z]+")), {"abc": True, "abcd": False, "AB": False}),
    "a_later_spec": ((at.MaxLen(3),), {"abc": True, "abcd": False, "AB": True}),
}


@pytest.mark.parametrize("after", AFTER_THE_INNER_BUILD)
@pytest.mark.parametrize("handler, expected", HANDLERS, ids=["alarm", "keyboard_interrupt"])
def test_interrupt_caught_inside_a_nested_compile_leaves_the_outer_one_going(after, handler, expected):
    constraints, answers = AFTER_THE_INNER_BUILD[after]
    group = CompilesInside(expected, constraints)
    with signal_after(0, handler):  # the group arms the alarm itself
        validator = Validator(tuple[Annotated[str, group], int])
    assert [type(interrupt) for interrupt in group.caught] == [expected]
    assert {text: validator.is_valid((text, 1)) for text in answers} == answers
    assert not validator.is_valid(("abc", "1"))


@pytest.mark.parametrize("handler, expected", HANDLERS, ids=["alarm", "keyboard_interrupt"])
def test_interrupt_left_uncaught_in_a_nested_compile_stops_the_outer_one(handler, expected):
    group = CompilesInside((), (at.MaxLen(3),))
    with pytest.raises(expected):
        with signal_after(0, handler):
            Validator(tuple[Annotated[str, group], int])
    # The interrupt is spent: the next compile on this thread builds.
    assert Validator(tuple[Annotated[str, at.MaxLen(3)], int]).is_valid(("abc", 1))


# A signal handler runs inside whatever Python code is running when the interpreter sees the
# signal, the user's code the walk calls included: its exception must stop the call as itself,
# not pass for that code's own failure. `raise_signal` runs the handler inside the code that calls
# it; a timer lands wherever it lands.


class Forgetting:
    """Whether the handlers below delete their parameters before they raise, as the unused-argument
    idiom of some style guides has it: a handler is told whatever it does with them."""

    on = False


FORGETTING = Forgetting()


def raise_timeout(signum, frame):
    if FORGETTING.on:
        del signum, frame
    raise TimeoutError("the handler's")


class Trigger:
    """What the user code below does each time it runs: nothing, raise SIGUSR1 (whose handler then
    runs inside that code), or raise an exception itself (TimeoutError unless told otherwise)."""

    action = None
    raised = TimeoutError
    runs = 0

    def __call__(self):
        self.runs += 1
        if self.action == "signal":
            signal.raise_signal(signal.SIGUSR1)
        elif self.action == "raise":
            raise self.raised("the user's own")


TRIGGER = Trigger()


@contextlib.contextmanager
def triggering(action, handler=raise_timeout, raised=TimeoutError, forgetting=False):
    """Runs the block with `handler` installed for SIGUSR1 (None: the one installed stays) and the
    user code below doing `action`."""
    old = signal.getsignal(signal.SIGUSR1) if handler is None else signal.signal(signal.SIGUSR1, handler)
    TRIGGER.action, TRIGGER.raised, TRIGGER.runs = action, raised, 0
    FORGETTING.on = forgetting
    try:
        yield
    finally:
        TRIGGER.action, TRIGGER.raised = None, TimeoutError
        FORGETTING.on = False
        signal.signal(signal.SIGUSR1, old)


def triggering_predicate(value):
    TRIGGER()
    return True


class TriggeringMeta(type):
    def __instancecheck__(cls, value):
        TRIGGER()
        return True


class TriggeringInstanceTest(metaclass=TriggeringMeta):
    pass


@dataclasses.dataclass
class Holder:
    v: int


class TriggeringGetter(Holder):
    def __init__(self):
        pass

    @property
    def v(self):
        TRIGGER()
        return 1


class NamedKey(TypedDict):
    name: int


class KeyEqualToName:
    """A dict key hashing as "name", so looking that field up compares it."""

    def __hash__(self):
        return hash("name")

    def __eq__(self, other):
        TRIGGER()
        return False


class KeyHashedAsItsText(str):
    def __hash__(self):
        TRIGGER()
        return str.__hash__(self)


class Colour(enum.Enum):
    RED = 1
    GREEN = 2

    def __eq__(self, other):
        TRIGGER()
        return self is other

    __hash__ = enum.Enum.__hash__


class TriggeringBound:
    def __lt__(self, other):  # `value > bound` with an int value asks the bound
        TRIGGER()
        return True


class TriggeringRepr:
    def __repr__(self):
        TRIGGER()
        return "shown"


# Each place: the schema, a value whose check runs the user code there, the same as a JSON document
# (None: no document reaches that code), and whether only the text of a report runs it.
USER_CODE_PLACES = {
    "predicate": (list[Annotated[int, at.Predicate(triggering_predicate)]], [1], "[1]", False),
    "instance_test": (list[TriggeringInstanceTest], [1], "[1]", False),
    "attribute_getter": (list[Holder], [TriggeringGetter()], None, False),
    "key_eq": (list[NamedKey], [{KeyEqualToName(): 1}], None, False),
    "key_hash": ([{"name": int, str: str}], [{KeyHashedAsItsText("name"): 1}], None, False),
    "literal_eq": (list[Literal[Colour.GREEN]], [Colour.RED], None, False),
    "bound_comparison": (list[Annotated[Any, at.Gt(TriggeringBound())]], [1], "[1]", False),
    "value_repr": (list[int], [TriggeringRepr()], None, True),
}
PYTHON_MODES = {
    "is_valid": lambda v, value: v.is_valid(value),
    "in": lambda v, value: value in v,
    "validate": lambda v, value: v.validate(value),
    "validate_fail_fast": lambda v, value: v.validate(value, fail_fast=True),
    "ensure": lambda v, value: v.ensure(value),
}
JSON_MODES = {
    "is_valid_json": lambda v, document: v.is_valid_json(document),
    "validate_json": lambda v, document: v.validate_json(document),
    "validate_json_fail_fast": lambda v, document: v.validate_json(document, fail_fast=True),
    "load": lambda v, document: v.load(document),
}
REPORTING_MODES = ("validate", "validate_fail_fast", "ensure")
HANDLER_INSIDE_USER_CODE = [
    pytest.param(place, mode, id=f"{place}-{mode}")
    for place, (_, _, document, in_report) in USER_CODE_PLACES.items()
    for mode in [*PYTHON_MODES, *(JSON_MODES if document is not None else ())]
    if not in_report or mode in REPORTING_MODES
]


@pytest.mark.parametrize("place, mode", HANDLER_INSIDE_USER_CODE)
def test_a_handlers_exception_raised_inside_user_code_reaches_the_caller(place, mode):
    schema, value, document, _ = USER_CODE_PLACES[place]
    v = Validator(schema)
    call = PYTHON_MODES.get(mode) or JSON_MODES[mode]
    with triggering("signal"):
        with pytest.raises(TimeoutError, match="^the handler's$"):
            call(v, value if mode in PYTHON_MODES else document)
    assert TRIGGER.runs == 1
    # Nothing of the stopped walk stays behind: the same check without the signal decides.
    assert v.is_valid(value) is (place not in ("key_eq", "literal_eq", "value_repr"))


class TimeoutHandlers:
    def method(self, signum, frame):
        if FORGETTING.on:
            del self, signum, frame
        raise TimeoutError("the handler's")

    def __call__(self, signum, frame):
        if FORGETTING.on:
            del self, signum, frame
        raise TimeoutError("the handler's")


class StaticCall:
    @staticmethod
    def __call__(signum, frame):
        if FORGETTING.on:
            del signum, frame
        raise TimeoutError("the handler's")


class ClassCall:
    @classmethod
    def __call__(cls, signum, frame):
        if FORGETTING.on:
            del cls, signum, frame
        raise TimeoutError("the handler's")


class CallIsABoundMethod:
    """An object whose class's `__call__` is a bound method of another object."""

    __call__ = TimeoutHandlers().method


class TimeoutOnInit:
    """A class installed as the handler: the interpreter calls it, and its `__init__` raises."""

    def __init__(self, signum, frame):
        if FORGETTING.on:
            del self, signum, frame
        raise TimeoutError("the handler's")


class TimeoutOnNew:
    def __new__(cls, signum, frame):
        if FORGETTING.on:
            del cls, signum, frame
        raise TimeoutError("the handler's")


class TimeoutOnCall(type):
    def __call__(cls, signum, frame):
        if FORGETTING.on:
            del cls, signum, frame
        raise TimeoutError("the handler's")


class CalledThroughItsMetaclass(metaclass=TimeoutOnCall):
    pass


def raise_timeout_saying(text, signum, frame):
    message = text
    if FORGETTING.on:
        del text, signum, frame
    raise TimeoutError(message)


class TimeoutSaying:
    def __call__(self, text, signum, frame):
        message = text
        if FORGETTING.on:
            del self, text, signum, frame
        raise TimeoutError(message)


def partial_of_a_partial():
    # A partial of a plain partial is flattened into one; one holding attributes is not.
    inner = partial(raise_timeout_saying)
    inner.note = "kept apart"
    return partial(inner, "the handler's")


def traced(function):
    """A decorator of the common kind, whose wrapper takes any arguments: the same one may wrap a
    handler and the user's code the walk calls."""

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)

    return wrapper


class Traced:
    """A decorator of the class-based kind: one `__call__` runs for every function it wraps."""

    def __init__(self, function):
        self.function = function

    def __call__(self, *args):
        return self.function(*args)


# A handler is told by what the signal module holds, whatever callable it is.
HANDLER_KINDS = {
    "function": raise_timeout,
    "decorated_function": traced(raise_timeout),
    "function_under_a_class_decorator": Traced(raise_timeout),
    "lambda": lambda signum, frame: raise_timeout(signum, frame),
    "bound_method": TimeoutHandlers().method,
    "callable_object": TimeoutHandlers(),
    "static_call": StaticCall(),
    "staticmethod_object": staticmethod(raise_timeout),
    "classmethod_call": ClassCall(),
    "call_is_a_bound_method": CallIsABoundMethod(),
    "method_of_a_callable_object": types.MethodType(TimeoutSaying(), "the handler's"),
    "class_raising_in_init": TimeoutOnInit,
    "class_raising_in_new": TimeoutOnNew,
    "class_whose_metaclass_call_raises": CalledThroughItsMetaclass,
    "partial": partial(raise_timeout_saying, "the handler's"),
    "partial_of_a_partial": partial_of_a_partial(),
    "partial_of_a_bound_method": partial(TimeoutHandlers().method),
}


class TracedRepr:
    @traced
    def __repr__(self):
        TRIGGER()
        return "shown"


# Where the user's code runs, plain or under the decorator a handler may share: a predicate, and
# an item's `repr` while a container's text is written. Each: the schema, a value whose check or
# report runs that code, the same as a JSON document (None: a document's texts run no user code),
# and the class whose `repr` it is (None: a predicate).
USER_CODE_SITES = {
    "predicate": (list[Annotated[int, at.Predicate(triggering_predicate)]], lambda: [1], "[1]", None),
    "decorated_predicate": (list[Annotated[int, at.Predicate(traced(triggering_predicate))]], lambda: [1], "[1]", None),
    "predicate_under_a_class_decorator": (
        list[Annotated[int, at.Predicate(Traced(triggering_predicate))]],
        lambda: [1],
        "[1]",
        None,
    ),
    **{
        f"{name}_in_a_{container}": (int, lambda make=make, cls=cls: make(cls()), None, cls)
        for name, cls in (("repr", TriggeringRepr), ("decorated_repr", TracedRepr))
        for container, make in (
            ("list", lambda item: [item]),
            ("tuple", lambda item: (1, item)),
            ("dict", lambda item: {"k": item}),
        )
    },
}


def site_modes(site):
    """The entry points that run the site's code: for a `repr`, those that write a report."""
    if USER_CODE_SITES[site][2] is None:
        return {mode: PYTHON_MODES[mode] for mode in REPORTING_MODES}
    return {**PYTHON_MODES, **JSON_MODES}


@pytest.mark.parametrize("forgetting", [False, True], ids=["keeps_its_parameters", "deletes_its_parameters"])
@pytest.mark.parametrize("site", USER_CODE_SITES)
@pytest.mark.parametrize("kind", HANDLER_KINDS)
def test_a_handler_of_any_kind_stops_every_entry_point(kind, site, forgetting):
    schema, make, document, _ = USER_CODE_SITES[site]
    v = Validator(schema)
    with triggering("signal", HANDLER_KINDS[kind], forgetting=forgetting):
        for mode, call in site_modes(site).items():
            TRIGGER.runs = 0
            with pytest.raises(TimeoutError, match="^the handler's$"):
                call(v, make() if mode in PYTHON_MODES else document)
            assert TRIGGER.runs == 1, mode


@pytest.mark.parametrize("raised", [TimeoutError, ValueError])
@pytest.mark.parametrize("site", USER_CODE_SITES)
@pytest.mark.parametrize("kind", HANDLER_KINDS)
def test_what_user_code_raises_itself_keeps_its_meaning_whatever_handler_is_installed(kind, site, raised):
    # The handler installed may share its decorator with the user's code: what that code raises
    # itself, even the type the handler raises, is still only its own failure.
    schema, make, document, cls = USER_CODE_SITES[site]
    v = Validator(schema)
    with triggering("raise", HANDLER_KINDS[kind], raised):
        if cls is None:
            message = f"a predicate that does not raise (raised {raised.__name__}: the user's own)"
            expected = [((0,), "predicate_error", message, "1")]
            assert v.is_valid(make()) is False
            assert v.is_valid_json(document) is False
            assert violations(v, make()) == expected
            for fail_fast in (False, True):
                with pytest.raises(ValidationError) as info:
                    v.validate_json(document, fail_fast=fail_fast)
                assert [(e["path"], e["code"], e["expected"], e["value"]) for e in info.value.errors] == expected
        else:
            # reprlib's placeholder for an item whose `repr` raised.
            for fail_fast in (False, True):
                with pytest.raises(ValidationError) as info:
                    v.validate(make(), fail_fast=fail_fast)
                assert f"<{cls.__name__} instance at 0x" in info.value.value
    assert TRIGGER.runs >= 1


@pytest.mark.parametrize("decorator", [traced, Traced], ids=["function_decorator", "class_decorator"])
@pytest.mark.parametrize("kind", HANDLER_KINDS)
def test_a_handler_installed_by_user_code_during_the_walk_stops_it(kind, decorator):
    # The first item's predicate raises an exception of its own before the handler is installed,
    # from under a decorator some handlers share; the second item's installs it and raises its
    # signal. What the walk learnt of the first exception must not hide the handler.
    @decorator
    def predicate(item):
        if item == 0:
            raise ValueError("the predicate's own")
        signal.signal(signal.SIGUSR1, HANDLER_KINDS[kind])
        signal.raise_signal(signal.SIGUSR1)
        return True

    v = Validator(list[Annotated[int, at.Predicate(predicate)]])
    old = signal.getsignal(signal.SIGUSR1)
    try:
        for call, value in ((v.validate, [0, 1]), (v.validate_json, "[0, 1]")):
            signal.signal(signal.SIGUSR1, old)
            with pytest.raises(TimeoutError, match="^the handler's$"):
                call(value)
    finally:
        signal.signal(signal.SIGUSR1, old)


REGISTERED = {}


def caller_name(skip=1, frame=None):
    """A helper of a common kind, reading the frame of its caller: called as `caller_name()`, it
    takes a small int and a frame, as the interpreter calls a signal handler."""
    frame = sys._getframe(skip) if frame is None else frame
    return REGISTERED[frame.f_code.co_name]


def describe(depth, frame):
    return REGISTERED[frame.f_code.co_name, depth]


# Predicates whose helper takes a small int and the frame that called it, and raises KeyError.
FRAME_HELPER_PREDICATES = {
    "helper_reading_its_callers_frame": lambda value: caller_name() is not None,
    "helper_given_the_current_frame": lambda value: describe(2, inspect.currentframe()) is not None,
}


@pytest.mark.parametrize("kind", [None, *HANDLER_KINDS], ids=["no_handler_installed", *HANDLER_KINDS])
@pytest.mark.parametrize("helper", FRAME_HELPER_PREDICATES)
def test_an_exception_no_handler_raised_is_the_users_own_whatever_its_frames_take(helper, kind):
    predicate = FRAME_HELPER_PREDICATES[helper]
    with pytest.raises(KeyError) as own:
        predicate(1)
    expected = [((0,), "predicate_error", f"a predicate that does not raise (raised KeyError: {own.value})", "1")]
    v = Validator(list[Annotated[int, at.Predicate(predicate)]])
    with triggering(None, HANDLER_KINDS.get(kind)):
        for mode, call in {**PYTHON_MODES, **JSON_MODES}.items():
            if mode in ("is_valid", "in", "is_valid_json"):
                assert call(v, [1] if mode in PYTHON_MODES else "[1]") is False, mode
            else:
                with pytest.raises(ValidationError) as info:
                    call(v, [1] if mode in PYTHON_MODES else "[1]")
                assert [(e["path"], e["code"], e["expected"], e["value"]) for e in info.value.errors] == expected, mode


@pytest.mark.parametrize("place", [place for place, case in USER_CODE_PLACES.items() if not case[3]])
def test_a_timeout_error_user_code_raises_itself_fails_only_its_check(place):
    # A handler is installed, and the user's code raises the very type the handler raises.
    schema, value, _, _ = USER_CODE_PLACES[place]
    with triggering("raise"):
        assert Validator(schema).is_valid(value) is False
    assert TRIGGER.runs >= 1


# The usual timeout recipe, a timer whose handler raises TimeoutError, over a long walk that calls
# a predicate for every item: the handler runs inside the predicate nearly always, and the child
# tries again the rare times it ran elsewhere. In a child, so the timer cannot land in this process.
TIMER_SCRIPT = textwrap.dedent(
    """
    import json, signal, sys, time
    from typing import Annotated
    from annotated_types import Predicate
    from kestrune import Validator

    def non_negative(k):
        return k >= 0

    v = Validator(list[Annotated[int, Predicate(non_negative)]])
    items = list(range(3_000_000))
    document = json.dumps(items)
    call = {
        "is_valid": lambda: v.is_valid(items),
        "validate": lambda: v.validate(items),
        "validate_fail_fast": lambda: v.validate(items, fail_fast=True),
        "is_valid_json": lambda: v.is_valid_json(document),
        "validate_json": lambda: v.validate_json(document),
    }[sys.argv[1]]
    where = []

    def timed_out(signum, frame):
        where.append(frame.f_code is non_negative.__code__)
        raise TimeoutError("timer")

    full = float("inf")
    for _ in range(2):  # the first call may be slower than the ones timed out
        start = time.perf_counter()
        call()
        full = min(full, time.perf_counter() - start)
    signal.signal(signal.SIGALRM, timed_out)
    for attempt in range(5):
        where.clear()
        signal.setitimer(signal.ITIMER_REAL, full * (0.5 - 0.05 * attempt))
        try:
            outcome = repr(call())
        except BaseException as raised:
            outcome = type(raised).__name__ + ": " + str(raised)[:200]
        signal.setitimer(signal.ITIMER_REAL, 0)
        if where == [True]:
            break
    print(json.dumps({"outcome": outcome, "inside_the_predicate": where}))
    """
)


@pytest.mark.parametrize("call", ["is_valid", "validate", "validate_fail_fast", "is_valid_json", "validate_json"])
def test_a_timer_firing_inside_a_predicate_reaches_the_caller(call):
    done = subprocess.run([sys.executable, "-c", TIMER_SCRIPT, call], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-1500:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report == {"outcome": "TimeoutError: timer", "inside_the_predicate": [True]}


# A report's value texts of long strings: `repr` of a string of a megabyte takes milliseconds, and
# a timer due meanwhile has its handler run by the next `repr()` or `str()` the writer calls,
# which must hand its exception on, never print it as unraisable and go on to a ValidationError.
# The handler notes whether it ran inside the call: one that ran there and whose exception did
# not come out of it was lost; one that ran only once the call was over (the timer was late) is
# no loss. Ctrl-C's handler is the interpreter's, called from the noting one. In a child, so the
# timer cannot land in this process.
TEXT_TIMER_SCRIPT = textwrap.dedent(
    """
    import json, signal, sys, time
    from kestrune import ValidationError, Validator

    state = {"in_call": False, "ran_in_call": False}

    def noting(signum, frame):
        state["ran_in_call"] = state["in_call"]
        if sys.argv[1] == "ctrl_c":
            signal.default_int_handler(signum, frame)
        raise TimeoutError("timer")

    expected = KeyboardInterrupt if sys.argv[1] == "ctrl_c" else TimeoutError
    v = Validator(list[int])
    items = ["%03d" % i + "y" * 1_000_000 for i in range(8)]

    def report():
        state.update(in_call=True, ran_in_call=False)
        try:
            v.validate(items)
        except ValidationError:
            pass
        state["in_call"] = False

    def settle():
        pass  # a Python call: a handler still pending runs at its start

    full = float("inf")
    for _ in range(2):
        start = time.perf_counter()
        report()
        full = min(full, time.perf_counter() - start)
    signal.signal(signal.SIGALRM, noting)
    outcomes = []
    for k in range(5):
        signal.setitimer(signal.ITIMER_REAL, full * (0.1 + 0.15 * k))
        try:
            try:
                report()
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                settle()
            outcome = "lost" if state["ran_in_call"] else "not due"
        except expected:
            outcome = "propagated" if state["ran_in_call"] else "after the call"
        outcomes.append(outcome)
    print(json.dumps(outcomes))
    """
)


@pytest.mark.parametrize("handler", ["handler", "ctrl_c"])
def test_a_timer_firing_while_long_value_texts_are_written_reaches_the_caller(handler):
    done = subprocess.run([sys.executable, "-c", TEXT_TIMER_SCRIPT, handler], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-1500:]
    outcomes = json.loads(done.stdout.strip().splitlines()[-1])
    assert "lost" not in outcomes
    assert "propagated" in outcomes
    assert "Exception ignored" not in done.stderr


# The first read of `errors` builds a dict for every violation, which for a few hundred thousand
# takes most of a second: an alarm due meanwhile ends the read with the handler's exception before
# the tuple is made (a read that looked at signals only once it had its tuple would have kept it
# on the error, and the handler would have run after), and the next read builds the whole tuple.
# In a child: the tuples are large.
ERRORS_ALARM_SCRIPT = textwrap.dedent(
    """
    import json, signal, time
    from kestrune import ValidationError, Validator

    class Alarm(Exception):
        pass

    def raise_alarm(signum, frame):
        raise Alarm

    def error():
        try:
            Validator(list[int]).validate(["x"] * 400_000)
        except ValidationError as raised:
            return raised

    whole = error()
    start = time.perf_counter()
    whole.errors
    full = time.perf_counter() - start
    interrupted = error()
    signal.signal(signal.SIGALRM, raise_alarm)
    signal.setitimer(signal.ITIMER_REAL, full / 10)
    try:
        interrupted.errors
        outcome = "returned"
    except Alarm:
        outcome = "alarm"
    signal.setitimer(signal.ITIMER_REAL, 0)
    kept = "errors" in vars(interrupted)
    print(json.dumps({"outcome": outcome, "kept": kept, "read_again_whole": interrupted.errors == whole.errors}))
    """
)


def test_an_alarm_while_errors_is_built_ends_the_read_and_a_later_read_builds_it_whole():
    done = subprocess.run([sys.executable, "-c", ERRORS_ALARM_SCRIPT], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-1500:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report == {"outcome": "alarm", "kept": False, "read_again_whole": True}


# After the walk, a report of a million violations is written out, put into a message and its
# findings freed, which takes most of a second: pending signals are looked at meanwhile as the walk
# does. A timer due every millisecond, with a handler that only notes when it ran, shows the
# longest stretch with no handler run; the bound is a share of the whole call, so a slow machine
# moves both, and a report phase that looked at signals only once done holds more than half of the
# call. The best of three calls, so that one stretch the process spent descheduled cannot fail
# it. In a child: the report is large, and the timer must not land in this process.
REPORT_GAP_SCRIPT = textwrap.dedent(
    """
    import gc, json, signal, sys, time
    from kestrune import ValidationError, Validator

    items = ["x"] * 1_000_000
    document = json.dumps(items)
    v = Validator(list[int])
    call = {"validate": lambda: v.validate(items), "validate_json": lambda: v.validate_json(document)}[sys.argv[1]]
    runs = []
    signal.signal(signal.SIGALRM, lambda signum, frame: runs.append(time.perf_counter()))
    gc.disable()
    shares = []
    for _ in range(3):
        runs.clear()
        error = None
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        start = time.perf_counter()
        try:
            call()
        except ValidationError as raised:
            error = raised
        end = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, 0)
        times = [start, *runs, end]
        longest = max(later - earlier for earlier, later in zip(times, times[1:]))
        shares.append(longest / (end - start))
        # The whole message: a count, then a line per violation.
        assert str(error).count("\\n") == len(items)
        del error
    print(json.dumps({"share": min(shares)}))
    """
)


@pytest.mark.parametrize("call", ["validate", "validate_json"])
def test_signal_handlers_run_while_a_large_report_is_written(call):
    done = subprocess.run([sys.executable, "-c", REPORT_GAP_SCRIPT, call], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-1500:]
    share = json.loads(done.stdout.strip().splitlines()[-1])["share"]
    assert share < 0.25


# Long work that is none of the walk's loops: the phases of a large report after its walk (a
# set's failing elements ordered by their texts, a union's members' findings weighed and moved,
# the violations written, kept unique and put into a message, the findings freed), a long str's
# text, a long str encoded for a pattern or as a document, and one JSON value of tens of
# megabytes, and a dict key of as many, copied into its path and written into the message. A
# timer due every millisecond, with a handler that notes the thread's CPU time, shows the
# longest stretch of work with no handler run: in CPU time, so that a loaded
# machine leaving the process waiting moves nothing, and as a share of the call's CPU time, so
# that a slow machine moves both. Each row's bound lies well under the share that work held when
# it looked at signals only once done, which is most of the call for a set's order or one JSON
# string, but a few hundredths of it for a list's report phases beside its walk; and well over
# what the walk's own looks leave, a few milliseconds apart, in a call that long. In a child: the
# timer must not land in this process, and a str that a pattern or a parse encodes is a new one,
# with no encoding the interpreter keeps in it yet.
GAP_SCRIPT = textwrap.dedent(
    r"""
    import gc, json, signal, sys, time
    from typing import Annotated, Optional
    from annotated_types import Predicate
    from kestrune import ValidationError, Validator, union

    class Pat:
        def __init__(self, pattern, flags=0):
            self.pattern = pattern
            self.flags = flags

    def positive(k):
        return k > 0

    P = Annotated[int, Predicate(positive)]
    work = {
        "set_report": lambda: (Validator(set[int]).validate, {str(i) for i in range(60_000)}),
        "frozenset_report": lambda: (Validator(frozenset[str]).validate, frozenset(range(120_000))),
        "union_of_lists_report": lambda: (union(list[P], list[Optional[P]]).validate, ["x"] * 120_000),
        "list_report": lambda: (Validator(list[int]).validate, ["x"] * 250_000),
        "long_str_text": lambda: (Validator(list[int]).validate, ["\u00e9" * 20_000_000] + ["x"] * 60_000),
        "pattern_on_a_long_str": lambda: (
            Validator(Annotated[str, Pat("[a-z\u00e9]*")]).is_valid, "\u00e9" * 20_000_000),
        "json_string_of_two_byte_characters": lambda: (
            Validator(str).is_valid_json, ('"' + "\u00e9" * 5_000_000 + '"').encode()),
        "json_string_of_escapes": lambda: (Validator(str).is_valid_json, b'"' + b"\\n" * 5_000_000 + b'"'),
        "json_long_integer": lambda: (Validator(int).is_valid_json, b"1" * 20_000_000),
        "json_long_fraction": lambda: (Validator(float).is_valid_json, b"0." + b"1" * 40_000_000),
        "json_str_document": lambda: (
            Validator(list[str]).is_valid_json, "[" + ",".join(['"' + "\u00e9" * 400 + '"'] * 30_000) + "]"),
        "json_syntax_error_at_the_end": lambda: (Validator(list).load, b"[" + b'{"a":[1,2]},' * 400_000 + b"x]"),
        "json_syntax_error_after_long_lists": lambda: (
            Validator(list).load, b"[" + (b"[" + b"1.5," * 3999 + b"1.5],") * 1200 + b"x]"),
        "refused_long_key": lambda: (Validator(dict[int, int]).validate, {"k" * 40_000_000: 1}),
        "undeclared_long_key": lambda: (Validator({"a": int}).validate, {"a": 1, "\u00e9" * 20_000_000: 1}),
        "json_long_key": lambda: (
            Validator(dict[str, str]).validate_json, ('{"' + "\u00e9" * 20_000_000 + '": 1}').encode()),
    }
    call, argument = work[sys.argv[1]]()
    runs = []
    signal.signal(signal.SIGALRM, lambda signum, frame: runs.append(time.thread_time()))
    gc.disable()
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    start = time.thread_time()
    try:
        outcome = call(argument)
    except ValidationError as error:
        outcome = error  # freed once the timer is off: the error outlives the call
    end = time.thread_time()
    signal.setitimer(signal.ITIMER_REAL, 0)
    times = [start, *runs, end]
    longest = max(later - earlier for earlier, later in zip(times, times[1:]))
    print(json.dumps({"share": longest / (end - start)}))
    """
)

# Each row's work, and the greatest share of its call one stretch may hold.
GAP_WORK = {
    "set_report": 0.08,
    "frozenset_report": 0.08,
    "union_of_lists_report": 0.02,
    "list_report": 0.02,
    "long_str_text": 0.08,
    "pattern_on_a_long_str": 0.08,
    "json_string_of_two_byte_characters": 0.08,
    "json_string_of_escapes": 0.08,
    "json_long_integer": 0.08,
    "json_long_fraction": 0.08,
    "json_str_document": 0.08,
    "json_syntax_error_at_the_end": 0.08,
    "json_syntax_error_after_long_lists": 0.08,
    "refused_long_key": 0.08,
    "undeclared_long_key": 0.08,
    "json_long_key": 0.08,
}


@pytest.mark.parametrize("work", GAP_WORK)
def test_no_long_stretch_of_work_without_a_signal_handler_run(work):
    done = subprocess.run([sys.executable, "-c", GAP_SCRIPT, work], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-1500:]
    share = json.loads(done.stdout.strip().splitlines()[-1])["share"]
    assert share < GAP_WORK[work]
