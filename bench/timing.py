"""Timing helpers shared by the benchmarks."""
import time


def best_time(function, repeat=5, number=1):
    """The best wall-clock time of `number` calls, over `repeat` rounds."""
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        for _ in range(number):
            function()
        best = min(best, (time.perf_counter() - started) / number)
    return best


def interleaved_best_times(ours, baseline, repeat=5, number=1):
    """Best times of two functions measured in alternating rounds, so that
    machine load affects both alike."""
    best_ours = best_baseline = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, best_time(ours, 1, number))
        best_baseline = min(best_baseline, best_time(baseline, 1, number))
    return best_ours, best_baseline
