"""Many threads on one fresh validator: the first use builds its tables once, every answer agrees;
and on the one value formatter: every text is its own."""

import copy
import sys
import threading
from typing import Literal

import pytest

from kestrune import ValidationError, Validator, nothing
from plain_texts import chain, plain_text

THREADS = 16

CASES = [
    (list[int], [[], [1, 2, 3], [1, "a"], "x", [True, 2**80]]),
    (tuple[int, list[str]], [(1, ["a"]), (1, [2]), (1,), [1, ["a"]]]),
    (list[list[float]], [[[1.0]], [[1]], [[], [2.5, "q"]]]),
    (Literal[1, 2, "a"] | list[Literal["x", 3]], [1, 2, "a", 3, "b", ["x", 3], ["y"], True]),
    (dict[str, list[int]], [{"a": [1]}, {"a": ["b"]}, {1: [1]}, []]),
]


def outcome(v, value):
    """The boolean answer and the text of the collected violations."""
    try:
        v.validate(value)
        text = None
    except ValidationError as err:
        text = str(err)
    return v.is_valid(value), value in v, text


def run_together(fn):
    barrier = threading.Barrier(THREADS)
    results = [None] * THREADS
    errors = []

    def worker(i):
        try:
            barrier.wait()
            results[i] = fn()
        except BaseException as exc:  # noqa: BLE001 - reported by the test
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return results


@pytest.mark.parametrize("schema, values", CASES, ids=[str(i) for i in range(len(CASES))])
def test_one_fresh_validator_from_sixteen_threads(schema, values):
    reference = Validator(schema)
    expected = [outcome(reference, x) for x in values]
    for _ in range(20):
        fresh = copy.copy(reference)  # a copy starts without tables
        results = run_together(lambda: [outcome(fresh, x) for x in values])
        assert all(r == expected for r in results)


def test_a_fresh_validator_answers_is_valid_first_from_every_thread():
    reference = Validator(list[tuple[int, str]])
    values = [[(1, "a")] * 50, [(1, "a")] * 49 + [(1, 2)], []]
    expected = [reference.is_valid(x) for x in values]
    assert expected == [True, False, True]
    for _ in range(50):
        fresh = copy.copy(reference)
        results = run_together(lambda: [fresh.is_valid(x) for x in values])
        assert all(r == expected for r in results)


def test_value_texts_written_from_sixteen_threads_at_once_are_each_plain_reprlibs():
    # One formatter serves every thread; a thread switch after nearly every instruction makes
    # the texts' writing interleave, so a count shared between them would cut texts wrongly.
    values = [chain(13, 3), list(range(60)), {"k": ["v" * 30] * 3, "j": (1, 2)}, [["w" * 70], 1]]
    expected = [plain_text(x) for x in values]
    refuse = Validator(nothing)

    def texts():
        found = []
        for _ in range(30):
            for x in values:
                with pytest.raises(ValidationError) as info:
                    refuse.validate(x)
                found.append(info.value.errors[0]["value"])
        return found

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        results = run_together(texts)
    finally:
        sys.setswitchinterval(interval)
    assert all(r == expected * 30 for r in results)
