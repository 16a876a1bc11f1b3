"""Compares the cost of two calls within one run, for tests that bound growth, never a time."""

import time


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def best_time(call, repeat=3):
    return min(timed(call) for _ in range(repeat))


def cost_ratio(slow, fast, repeat=3):
    """How many times longer `slow` takes than `fast`, each the best of `repeat` runs. The runs
    alternate, so a machine busy for a while slows both alike."""
    best_slow = best_fast = float("inf")
    for _ in range(repeat):
        best_slow = min(best_slow, timed(slow))
        best_fast = min(best_fast, timed(fast))
    return best_slow / max(best_fast, 1e-6)
