"""How far a difference of the large search's totals can be trusted: the
sampling noise of the candidate-parent score, by resampling the rows.

A move changes the scores of a few variables (their candidate parents
before them change). Its gain is the sum of those differences, computed on
the data; on data drawn again it would be a little different. Each score is
computed again on a fixed set of bootstrap resamples of the rows (the
regression refitted, the residual standardised, sorted and compared with
the same reference), so that the gain has one value per resample, and
their spread is the gain's noise. The resamples are drawn from a fixed
seed: the same data always give the same noise, on any number of threads.

Only the variables whose parents differ enter a gain, and their resampled
scores are paired (the same rows for the old and the new parents), so the
noise is that of the difference, not of the totals.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from varkel._blocks.candidates import CandidateScore

NOISE_SEED = 20261213  # the resamples: fixed, so runs repeat


class ScoreNoise:
    """The candidate score of (variable, parents) on `resamples` bootstrap
    resamples of every group's rows, summed over groups; and the spread of
    a difference of totals."""

    def __init__(self, score: CandidateScore, resamples: int) -> None:
        self.score = score
        rng = np.random.default_rng(NOISE_SEED)
        self.rows = [np.sort(rng.integers(0, m.shape[0], (resamples, m.shape[0])), axis=1)
                     for m in score.matrices]
        self.cache: dict[tuple[int, int], np.ndarray] = {}

    def resampled(self, v: int, before: int) -> np.ndarray:
        """v's score on each resample, regressed on its candidates in `before`."""
        key = (v, before & self.score.candidates[v])
        found = self.cache.get(key)
        if found is None:
            found = self.cache[key] = self._fit(v, key[1])
        return found

    def _fit(self, v: int, parents: int) -> np.ndarray:
        columns = [u for u in range(self.score.n_vars) if parents >> u & 1]
        total = np.zeros(self.rows[0].shape[0])
        for matrix, reference, rows in zip(self.score.matrices, self.score.references,
                                           self.rows, strict=True):
            target = matrix[rows, v][..., None]  # resamples x samples x 1
            if columns:
                design = matrix[:, columns][rows]  # resamples x samples x parents
                crossed = design.transpose(0, 2, 1)
                beta = np.linalg.solve(crossed @ design, crossed @ target)
                target = target - design @ beta
            target = target[..., 0]
            scale = np.sqrt(np.mean(target * target, axis=1, keepdims=True))
            standardized = np.sort(target / scale, axis=1)
            total += np.mean((standardized - reference) ** 2, axis=1)
        return total

    def spread(self, old: Sequence[int], new: Sequence[int]) -> float:
        """The standard deviation over the resamples of new's total less
        old's (two orders of the same variables)."""
        difference = np.zeros(self.rows[0].shape[0])
        for v, (was, now) in changed_parents(self.score, old, new).items():
            difference += self.resampled(v, now) - self.resampled(v, was)
        return float(np.std(difference))


def parents_in(score: CandidateScore, order: Sequence[int]) -> dict[int, int]:
    """Each variable's candidate parents before it in the order (a mask)."""
    found, before = {}, 0
    for v in order:
        found[v] = before & score.candidates[v]
        before |= 1 << v
    return found


def changed_parents(score: CandidateScore, old: Sequence[int],
                    new: Sequence[int]) -> dict[int, tuple[int, int]]:
    """The variables whose candidate parents differ between the orders:
    (old parents, new parents)."""
    was, now = parents_in(score, old), parents_in(score, new)
    return {v: (was[v], now[v]) for v in now if was[v] != now[v]}


def better(new: Any, current: Any) -> Any:
    """Whether `new` is above `current` by more than rounding (the same
    regressions summed in another order differ by a few ulps): a bool for
    numbers, elementwise for arrays."""
    return np.greater(new - current, IMPROVEMENT * np.maximum(1.0, np.abs(current)))


# A total must rise by more than this share of it to count; below that the
# difference is rounding.
IMPROVEMENT = 1e-12


class Judge:
    """Whether a new order beats the current one: its total higher by more
    than rounding and, with a noise model, by more than `z` times the gain's
    noise. A move the data cannot tell from chance is not taken, so the
    search keeps what it has (its start's order, where nothing beats it
    clearly) instead of following the noise."""

    def __init__(self, noise: ScoreNoise | None, z: float) -> None:
        self.noise, self.z = noise, z

    def improves(self, old: Sequence[int], old_total: float, new: Sequence[int],
                 new_total: float) -> bool:
        if not better(new_total, old_total):
            return False
        if self.noise is None or self.z <= 0:
            return True
        return new_total - old_total > self.z * self.noise.spread(old, new)
