"""Where the exact search stops being affordable: the exact and the large
search timed on the same data at n = 16 ... 30, in one run, and the large
search's estimate of its own time against the time it took at larger n.

    .venv/bin/python bench/crossover.py [--sizes 16 18 20 22 24 26 28 30]
        [--samples 1000] [--exact-limit 60] [--estimates 50 100 200 400]

Each size has one data set (bench/_hard_data.py, density 1.5, mixed noise).
The exact search runs while its predicted time (the last measured one,
scaled by the scores it has to compute, n 2^(n-1)) stays under
--exact-limit seconds; above that the table gives the prediction, marked
"~". The estimate is what the command line's progress bar predicts after
one second of progress (the search's planned work at the rate it has run
so far), against the wall time of the whole search; "fit s" is the whole
fit (the search and the graph's pruning), with the processor time it took
in user and in system (kernel) time.
"""

from __future__ import annotations

import argparse
import resource
import time

import varkel
from _hard_data import hard_dag
from _machine import processor_name


def timed_fit(X, search: str, progress=None) -> float:  # type: ignore[no-untyped-def]
    start = time.perf_counter()
    varkel.causal_order(X, search=search, progress=progress)
    return time.perf_counter() - start


class FirstEstimate:
    """The progress bar's estimate after one second: elapsed x total / done."""

    def __init__(self) -> None:
        self.start = time.perf_counter()
        self.first: tuple[int, int, float] | None = None
        self.estimate: float | None = None
        self.last = 0.0  # the time of the last report: the search's end

    def __call__(self, done: int, total: int) -> None:
        now = self.last = time.perf_counter() - self.start
        if self.first is None:
            self.first = (done, total, now)
            return
        if self.estimate is None and now - self.first[2] >= 1.0 and done > self.first[0]:
            rate = (done - self.first[0]) / (now - self.first[2])
            self.estimate = now + (total - done) / rate


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[16, 18, 20, 22, 24, 26, 28, 30])
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--exact-limit", type=float, default=60.0)
    parser.add_argument("--estimates", type=int, nargs="+", default=[50, 100, 200, 400])
    options = parser.parse_args()
    print(f"processor: {processor_name()}; kernel arithmetic "
          f"{varkel._engine.plan(0, 0)['arithmetic']}; threads: every processor")
    varkel.causal_order(varkel.simulate_dag(4, 200).X)  # first use starts the threads
    print(f"{'n':>3} {'exact s':>9} {'large s':>8}  faster")
    last: tuple[int, float] | None = None
    for n in options.sizes:
        X = hard_dag(n, options.samples, 7000 + n, density=1.5).X
        predicted = None if last is None else last[1] * (n << (n - 1)) / (last[0] << (last[0] - 1))
        if predicted is None or predicted < options.exact_limit:
            exact, mark = timed_fit(X, "exact"), " "
            last = (n, exact)
        else:
            exact, mark = predicted, "~"
        large = timed_fit(X, "large")
        print(f"{n:>3} {mark}{exact:>8.2f} {large:>8.2f}  {'exact' if exact < large else 'large'}",
              flush=True)
    print(f"\n{'n':>4} {'estimate s':>10} {'search s':>8} {'ratio':>6} {'fit s':>8} "
          f"{'user s':>8} {'system s':>8}")
    for n in options.estimates:
        X = hard_dag(n, options.samples, 7000 + n, density=1.5).X
        meter = FirstEstimate()
        began, cpu = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
        varkel.ExhaustiveLiNGAM().fit(X, progress=meter)  # the search, then the pruning
        fit, after = time.perf_counter() - began, resource.getrusage(resource.RUSAGE_SELF)
        estimate = float("nan") if meter.estimate is None else meter.estimate
        print(f"{n:>4} {estimate:>10.1f} {meter.last:>8.1f} {estimate / meter.last:>6.2f} "
              f"{fit:>8.1f} {after.ru_utime - cpu.ru_utime:>8.1f} "
              f"{after.ru_stime - cpu.ru_stime:>8.1f}", flush=True)


if __name__ == "__main__":
    main()
