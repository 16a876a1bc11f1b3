"""Compares the cost of two calls within one run, for tests that bound growth, never a time."""

import time


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def best_time(call, repeat=3):
    return min(timed(call) for _ in range(repeat))


def cost_ratio(slow, fast, repeat=3, settle=0.25, most=40):
    """How many times longer `slow` takes than `fast`, each the best of at least `repeat` runs. The
    runs alternate, so a machine busy for a while slows both alike; calls of a few milliseconds
    run until `slow` has taken `settle` seconds in all (at most `most` runs each), since one
    preempted run of each is enough to move the best of three on a busy machine (the suite runs
    in parallel)."""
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
