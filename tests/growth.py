"""Compares the cost of two calls within one run, for tests that bound growth, never a time."""

import time


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def best_time(call, repeat=3):
    return min(timed(call) for _ in range(repeat))


def cost_ratio(slow, fast, repeat=3, settle=0.25, most=40, under=None):
    """How many times longer `slow` takes than `fast`, each the best of at least `repeat` runs. The
    runs alternate, so a machine busy for a while slows both alike; calls of a few milliseconds
    run until `slow` has taken `settle` seconds in all (at most `most` runs each), since one
    preempted run of each is enough to move the best of three on a busy machine (the suite runs
    in parallel). A ratio at or above `under` is measured twice more, each time for longer, and
    the lowest kept: a while of load can slow every run of one measure, but a walk that truly
    grows faster is as slow each time."""
    ratio = _measured_ratio(slow, fast, repeat, settle, most)
    for longer in (2, 4):
        if under is None or ratio < under:
            break
        ratio = min(ratio, _measured_ratio(slow, fast, repeat, settle * longer, most * longer))
    return ratio


def _measured_ratio(slow, fast, repeat, settle, most):
    best_slow = best_fast = float("inf")
    spent = 0.0
    runs = 0
    while runs < repeat or (spent < settle and runs < most):
        took = timed(slow)
        spent += took
        best_slow = min(best_slow, took)
        best_fast = min(best_fast, timed(fast))
        runs += 1
    return best_slow / max(best_fast, 1e-6)
