"""Compares the cost of two calls within one run, for tests that bound growth, never a time."""

import time


def best_time(call, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def cost_ratio(slow, fast, repeat=3):
    """How many times longer `slow` takes than `fast`, each the best of `repeat` runs. The runs
    alternate, so that a spell of load from elsewhere on the machine falls on both alike."""
    best_slow = best_fast = float("inf")
    for _ in range(repeat):
        best_slow = min(best_slow, best_time(slow, 1))
        best_fast = min(best_fast, best_time(fast, 1))
    return best_slow / max(best_fast, 1e-6)
