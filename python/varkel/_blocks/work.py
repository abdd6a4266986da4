"""The large search's work, for progress and for the estimate of its time:
counted as it is done, and planned ahead from what the search will do.

Work is counted in scores: one score is one regression of a variable on
its candidate parents with its residual sorted and compared. The other
steps are priced in scores by their relative cost, measured on these
machines (bench/crossover.py checks the estimate this gives against the
real time):
- the pairwise start computes, for each variable placed, the entropy of
  every remaining variable's residual on every other: r^2 residuals with r
  left, each ENTROPY_COST, spread over the threads;
- a score on the bootstrap resamples (the noise of a move) costs
  NOISE_COST per resample;
- a window's dynamic programme costs WINDOW_COST per subset of the window.

The plan: the start exactly; the first local search and each restart from
what the first blocks of their work cost on like searches (LOCAL_SCORES
scores per variable and candidate, a restart RESTART_SHARE of the first
local search), as many restarts as the patience; then, as the search runs,
what is left is estimated again from what it has cost so far. The total
reported only shrinks: when more is left than planned, the bar waits
instead of moving back.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

ENTROPY_COST = 0.15
NOISE_COST = 0.6
WINDOW_COST = 1 / 64
LOCAL_SCORES = 5.0
RESTART_SHARE = 0.25


def start_work(start: str, n_vars: int, beam: int | None, threads: int = 1) -> float:
    """The start's work, in scores of one thread's time: the pairwise start
    spreads its entropies over `threads`."""
    if start == "pairwise":
        return ENTROPY_COST * sum(r * r for r in range(2, n_vars + 1)) / threads
    if start == "beam":
        return float((beam or 1) * n_vars * n_vars / 2)
    return float(n_vars * (n_vars + 1) / 2)


def local_work(n_vars: int, candidates: float, window: int) -> float:
    """A first local search's expected work, with `candidates` candidate
    parents per variable on average."""
    windows = 2 * (2 * n_vars // max(1, window) + 1)
    return LOCAL_SCORES * n_vars * (1.0 + candidates) + windows * WINDOW_COST * (1 << window)


class Meter:
    """Reports the work done and the total planned to `progress`, phase by
    phase; the total reported never grows.

    `counted` gives the work of the scores, resamples and windows computed
    so far (the search's caches); the start's work is added as it is done."""

    def __init__(self, progress: Callable[[int, int], Any] | None, planned: float) -> None:
        self.progress = progress
        self.total = max(int(planned), 1)
        self.counted: Callable[[], float] = lambda: 0.0
        self.added = 0.0
        self.phase = (0.0, planned, 0.0)  # work done when it began, its plan, after it

    def done(self) -> float:
        return self.added + self.counted()

    def begin(self, planned: float, after: float = 0.0) -> None:
        """A phase of `planned` work starts, and `after` is planned after it."""
        self.phase = (self.done(), planned, after)
        self.report()

    def add(self, work: float) -> None:
        """Work done outside the counted part (the start)."""
        self.added += work
        self.report()

    def report(self, *_: object) -> None:
        done = self.done()
        began, planned, after = self.phase
        left = max(planned - (done - began), 0.0) + after
        self.total = min(self.total, max(int(done + left), int(done) + 1))
        if self.progress is not None:
            self.progress(min(int(done), self.total - 1), self.total)

    def finish(self) -> None:
        if self.progress is not None:
            self.progress(self.total, self.total)
