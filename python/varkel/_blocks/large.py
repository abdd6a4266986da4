"""The large search: the best order of a block too large for the exact
search to be quick (more than EXACT_LIMIT variables by default, plan.py), on
the candidate-parent score (candidates.py).

1. Start: DirectLiNGAM's pairwise rule by default; or bottom-up (sink
   first), top-down (the window search's greedy start), or a beam over the
   subset lattice of K states a level (starts.py, beam.py).
2. Local search (moves.py): insertions of single variables anywhere, exact
   windows on the grid and at the thinnest margins, in turn until none
   improves the total.
3. Restarts: the best order so far with a few variables moved at random
   (from a fixed seed: the same search every time), searched locally again,
   and kept when its total is higher. The local optima of a long order are
   many; a shaken optimum often leads to a better one. Restarts go on until
   `patience` of them in a row have found nothing better, or `restarts`
   have run.

Every step keeps the block's constraints, and the total never falls. A
checkpoint keeps the best order and the restarts done; under MPI every rank
searches, and all take rank 0's order.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from statistics import NormalDist
from typing import Any

import numpy as np

from varkel._blocks.beam import beam_order
from varkel._blocks.candidates import CandidateScore, candidate_parents, order_candidates
from varkel._blocks.moves import LocalSearch, Precedence, perturbed
from varkel._blocks.noise import Judge, ScoreNoise
from varkel._blocks.starts import bottom_up_order, pairwise_order
from varkel._blocks.state import StateFile
from varkel._blocks.windows import greedy_order
from varkel._blocks.work import (
    ENTROPY_COST,
    NOISE_COST,
    RESTART_SHARE,
    WINDOW_COST,
    Meter,
    local_work,
    start_work,
)
from varkel._options import workers

STARTS = ("pairwise", "bottom-up", "top-down", "beam")
RESTART_SEED = 20261210  # the restarts' random moves: fixed, so runs repeat


@dataclass(frozen=True)
class LargeSettings:
    """What the large search does; large_settings chooses them."""

    start: str          # one of STARTS
    beam: int | None    # states kept a level, with start "beam"
    window: int         # the windows' width
    threshold: float    # candidate parents: |partial correlation| above this, or
    order_t: float      # ... |t| above this in the regressions on the start's predecessors
    restarts: int       # at most this many restarts
    patience: int       # ... ending after this many in a row found nothing better
    moves: int          # variables moved at random for a restart
    z: float            # a move must gain more than z times its noise (0: any gain)
    resamples: int      # bootstrap resamples that measure that noise

    def restart_z(self) -> float:
        """The gain over its noise a restart's order needs to be kept: the
        moves' level divided among the restarts that may try in a row
        (Bonferroni), so that `patience` restarts of chance alone are as
        unlikely to replace the best order as one move of chance is."""
        if self.z <= 0:
            return 0.0
        normal = NormalDist()
        return normal.inv_cdf(1.0 - (1.0 - normal.cdf(self.z)) / max(1, self.patience))

    def describe(self) -> str:
        start = f"beam K={self.beam}" if self.start == "beam" else f"{self.start} start"
        gate = (f"moves over {self.z:g} sd of their noise, restarts over "
                f"{self.restart_z():.2f} sd" if self.z > 0 else "every move that gains, restarts")
        return (f"large ({start}, windows w={self.window}, {gate} until {self.patience} fail, "
                f"candidate parents |partial r| > {self.threshold:g} or |t| > {self.order_t:g} "
                "on the start's predecessors)")

    def planned_work(self, n_vars: int, candidates: float | None = None,
                     threads: int = 1) -> float:
        """The work a search of n_vars variables is expected to take, in
        scores (see work.py): the start, the first local search and as many
        restarts as the patience. candidates: the mean number of candidate
        parents, when known (else a tenth of the variables, at least 4);
        threads: those the start runs on."""
        if candidates is None:
            candidates = max(4.0, n_vars / 10)
        local = local_work(n_vars, candidates, self.window)
        return (start_work(self.start, n_vars, self.beam, threads) + local
                + self.planned_restarts(1, 0) * RESTART_SHARE * local)

    def planned_restarts(self, restart: int, last_better: int) -> int:
        """Restarts left from `restart` on if none finds anything better."""
        return max(0, min(self.restarts + 1, last_better + self.patience + 1) - restart)


def large_settings(n_vars: int, n_samples: int, *, beam: int | None,
                   window: int | None) -> LargeSettings:
    """The settings for a block of n_vars variables and n_samples samples;
    beam and window as the caller gave them (None: chosen here).

    The candidates' partial-correlation threshold is 0.1 up to 700 samples
    and 70 / n_samples above: with more samples a weaker partial correlation
    is real, and leaving it out of the candidates blinds the score to that
    edge. Their t threshold on the start's regressions (2) adds the parents
    that the partial correlation misses. A move must gain more than twice
    its bootstrap noise (20 resamples): below that the gain is as likely the
    sample's as the structure's, and the start's order is kept. These were
    chosen on bench/compare.py's large section (regimes "raw" and "unit");
    the held-out regime there was run after they were fixed."""
    return LargeSettings(start="pairwise" if beam is None else "beam", beam=beam,
                         window=min(window or 12, n_vars),
                         threshold=min(0.1, 70 / n_samples), order_t=2.0,
                         restarts=200, patience=20, moves=max(3, n_vars // 30),
                         z=2.0, resamples=20)


def start_order(settings: LargeSettings, score: CandidateScore,
                matrices: Sequence[np.ndarray], references: Sequence[np.ndarray],
                successors: Sequence[int] | None, precedence: Precedence, *, threads: int,
                step: Callable[..., Any],
                tick: Callable[[int], Any] = lambda count: None) -> list[int]:
    if settings.start == "pairwise":
        return pairwise_order(matrices, precedence, threads=threads, step=step, tick=tick)
    if settings.start == "bottom-up":
        return bottom_up_order(score, precedence, step)
    if settings.start == "beam":
        assert settings.beam is not None
        return beam_order(score, settings.beam, precedence, step)
    order = greedy_order(list(matrices), list(references),
                         None if successors is None else list(successors))
    step()
    return order


def search_score(matrices: Sequence[np.ndarray], references: Sequence[np.ndarray],
                 settings: LargeSettings, start: Sequence[int], regressed_out: int = 0,
                 blanket: list[int] | None = None) -> CandidateScore:
    """The score the search climbs from `start`: each variable's candidate
    parents are its Markov blanket (candidate_parents) and the variables
    significant in its regression, or it in theirs, on its predecessors in
    the start (order_candidates). A parent that the blanket's test misses,
    as cancelling paths in dense graphs make it do, is rarely missed by
    both."""
    if blanket is None:
        blanket = candidate_parents(matrices, settings.threshold, regressed_out)
    candidates = [b | o for b, o in zip(blanket, order_candidates(
        matrices, start, settings.order_t, regressed_out), strict=True)]
    return CandidateScore(matrices, references, candidates)


def large_search(matrices: Sequence[np.ndarray], references: Sequence[np.ndarray],
                 successors: Sequence[int] | None, settings: LargeSettings, *,
                 regressed_out: int, threads: int, progress: Callable[[int, int], Any] | None,
                 state: StateFile, mpi: bool,
                 start: list[int] | None = None) -> tuple[list[int], float]:
    """The found order of the block and its total on the candidate-parent
    score. matrices: each group's block, with `regressed_out` earlier
    columns regressed out. start: an order to begin from in place of the
    settings' start."""
    n_vars = matrices[0].shape[1]
    blanket = candidate_parents(matrices, settings.threshold, regressed_out)
    precedence = Precedence(successors, n_vars)
    saved = state.load()
    spread = workers(threads)
    planned_total = settings.planned_work(n_vars, _mean_size(blanket), spread)
    meter = Meter(progress, planned_total)
    if saved is None:
        if start is None:
            first_work = start_work(settings.start, n_vars, settings.beam, spread)
            meter.begin(first_work, planned_total - first_work)
            start = start_order(settings, CandidateScore(matrices, references, blanket),
                                matrices, references, successors, precedence, threads=spread,
                                step=meter.report, tick=_start_ticks(meter, spread))
        best, first, last_better = None, 1, 0
    else:
        start, best, first, last_better = state.fields(lambda: (
            [int(v) for v in saved["start"]], [int(v) for v in saved["order"]],
            int(saved["restart"]), int(saved["last_better"])))
    score = search_score(matrices, references, settings, start, regressed_out, blanket)
    noise = ScoreNoise(score, settings.resamples) if settings.z > 0 else None
    local = LocalSearch(score, precedence, settings.window, meter.report, Judge(noise, settings.z))
    restart_judge = Judge(noise, settings.restart_z())
    meter.counted = lambda: _counted(local, noise, settings)
    planned = local_work(n_vars, _mean_size(score.candidates), settings.window)
    meter.begin(planned if best is None else 0.0,
                settings.planned_restarts(first, last_better) * RESTART_SHARE * planned)
    if best is None:
        best = local.run(start)
        state.save(start=start, order=best, restart=first, last_better=last_better)
    per_restart, began = RESTART_SHARE * (meter.done() if saved is None else planned), \
        meter.done()
    best_total = score.total(best)
    for restart in range(first, settings.restarts + 1):
        left = settings.planned_restarts(restart, last_better)
        if left == 0:
            break
        if restart > first:
            per_restart = (meter.done() - began) / (restart - first)
        meter.begin(per_restart, (left - 1) * per_restart)
        rng = np.random.default_rng([RESTART_SEED, restart])
        shaken, moved = perturbed(best, settings.moves, rng, precedence)
        found = local.run(shaken, focus=local.neighbours(moved))
        if restart_judge.improves(best, best_total, found, score.total(found)):
            best = local.run(found)  # certified: every move tried again
            best_total, last_better = score.total(best), restart
        state.save(start=start, order=best, restart=restart + 1, last_better=last_better)
    if mpi:
        from varkel._mpi import mpi_world  # noqa: PLC0415 - MPI is optional

        best = mpi_world().bcast(best, root=0)
        best_total = score.total(best)
    meter.finish()
    return best, best_total


def _mean_size(candidates: Sequence[int]) -> float:
    return sum(mask.bit_count() for mask in candidates) / max(1, len(candidates))


def _start_ticks(meter: Meter, threads: int) -> Callable[[int], None]:
    """The pairwise start's progress: each residual entropy computed."""
    return lambda count: meter.add(ENTROPY_COST * count / threads)


def _counted(local: LocalSearch, noise: ScoreNoise | None, settings: LargeSettings) -> float:
    """The local searches' work so far: scores, resampled scores, windows."""
    resampled = 0 if noise is None else len(noise.cache) * settings.resamples
    return float(local.score.evaluations + NOISE_COST * resampled
                 + WINDOW_COST * (1 << local.width) * len(local.windows))
