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
    """How many times longer `slow` takes than `fast`, each the best of `repeat` runs."""
    return best_time(slow, repeat) / max(best_time(fast, repeat), 1e-6)
