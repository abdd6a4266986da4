"""The large search: its score, its moves against NumPy references, what it
must find where the answer is known, its noise rule, its settings and the
services it shares with the other searches."""

from __future__ import annotations

import dataclasses
import itertools
import json
import warnings
from concurrent.futures import ThreadPoolExecutor
from math import comb

import numpy as np
import pytest
from threadpoolctl import threadpool_info

import varkel
from varkel._blocks import large
from varkel._blocks.beam import beam_order
from varkel._blocks.candidates import CandidateScore, candidate_parents, order_candidates
from varkel._blocks.large import large_search, large_settings, search_score
from varkel._blocks.moves import (
    LocalSearch,
    Precedence,
    best_insertion,
    grid_starts,
    thin_margin_starts,
    window_order,
)
from varkel._blocks.starts import pairwise_order
from varkel._blocks.state import StateFile
from varkel._checkpoint import CheckpointError
from varkel._search import prepare_search

ALL = -1  # a candidate mask with every bit set: the whole prefix


def searched(X: np.ndarray) -> tuple[list[np.ndarray], list[np.ndarray]]:
    prepared = prepare_search(X, search="large")
    return [prepared.searched], [prepared.reference_vector]


def slow_score(Z: np.ndarray, R: np.ndarray, v: int, parents: list[int]) -> float:
    """A variable's score on the given parents, by NumPy's least squares."""
    x = Z[:, v]
    residual = x - Z[:, parents] @ np.linalg.lstsq(Z[:, parents], x, rcond=None)[0] \
        if parents else x
    z = np.sort(residual / np.sqrt(np.mean(residual**2)))
    return float(np.mean((z - R) ** 2))


def blas_threads() -> list[int]:
    return [pool["num_threads"] for pool in threadpool_info() if pool["user_api"] == "blas"]


def slow_total(score: CandidateScore, order: list[int]) -> float:
    """An order's total, each variable regressed in NumPy on its candidates
    before it."""
    Z, R = score.matrices[0], score.references[0]
    return sum(slow_score(Z, R, v, [u for u in order[:k] if score.candidates[v] >> u & 1])
               for k, v in enumerate(order))


def run(matrices, references, settings, start=None, successors=None, state=None):
    return large_search(matrices, references, successors, settings, regressed_out=0,
                        threads=1, progress=None, state=state or StateFile(None, "", ""),
                        mpi=False, start=start)


def climbing(n: int, m: int, **changes) -> large.LargeSettings:
    """The default settings with every gain taken (no noise rule)."""
    return dataclasses.replace(large_settings(n, m, beam=None, window=None), z=0.0, **changes)


@pytest.mark.parametrize("seed", range(3))
def test_a_beam_as_wide_as_every_level_is_the_exact_search(seed):
    n = 8 + 2 * seed
    sim = varkel.simulate_dag(n, 400, seed=seed, edge_probability=0.4, noise="laplace")
    pk = -np.ones((n, n))
    pk[sim.order[1], sim.order[-1]] = 0  # a constraint against the truth
    matrices, references = searched(sim.X)
    score = CandidateScore(matrices, references, [ALL] * n)
    exact = varkel.causal_order(sim.X, prior_knowledge=pk if seed else None)
    precedence = Precedence(prepare_search(sim.X, prior_knowledge=pk).successors
                            if seed else None, n)
    assert beam_order(score, comb(n, n // 2), precedence, lambda k: None) == exact.order
    assert score.total(exact.order) == pytest.approx(exact.total, rel=1e-6)


def test_candidate_parents_are_the_markov_blankets():
    rng = np.random.default_rng(1)
    Z = rng.standard_normal((2000, 6))
    Z[:, 1] += Z[:, 0]
    Z[:, 2] += 0.5 * Z[:, 1] - Z[:, 3]  # 0 -> 1 -> 2 <- 3; 4 and 5 alone
    Z -= Z.mean(axis=0)
    kept = candidate_parents([Z], threshold=0.1)
    pairs = {frozenset((u, v)) for v in range(6) for u in range(6) if kept[v] >> u & 1}
    # Neighbours, and 1 and 3 as parents of one child; 0 and 2 are related
    # through 1 only.
    assert pairs == {frozenset(p) for p in ((0, 1), (1, 2), (2, 3), (1, 3))}
    assert all(kept[v] >> u & 1 == kept[u] >> v & 1 for u in range(6) for v in range(6))


def cancelling(m: int = 3000, seed: int = 0) -> np.ndarray:
    """0 -> 1, and 0 and 1 both parents of 2, with weights that cancel the
    partial correlation of 0 and 1 given 2: the blanket's test cannot see
    the edge 0 -> 1, a regression of 1 on its predecessor can. 3 -> 4 is a
    weak edge (correlation 0.2), 5 noise alone."""
    e = np.random.default_rng(seed).laplace(size=(m, 6))
    x0 = e[:, 0]
    x1 = 0.5 * x0 + e[:, 1]
    # partial(0, 1 | 2) is 0 when b20 b21 / var(e2) = b10 / var(e1)
    x2 = x0 + x1 + np.sqrt(2) * e[:, 2]
    Z = np.column_stack([x0, x1, x2, e[:, 3], 0.2 * e[:, 3] + e[:, 4], e[:, 5]])
    return Z - Z.mean(axis=0)


def reference_t(Z: np.ndarray, order: list[int], regressed_out: int) -> np.ndarray:
    """|t| of every predecessor in every variable's regression on all of
    its predecessors, by NumPy's least squares; [v, u]."""
    m, n = Z.shape
    t = np.zeros((n, n))
    for k, v in enumerate(order[1:], start=1):
        before = order[:k]
        A = Z[:, before]
        beta, *_ = np.linalg.lstsq(A, Z[:, v], rcond=None)
        residual = Z[:, v] - A @ beta
        freedom = m - k - 1 - regressed_out
        se = np.sqrt(residual @ residual / freedom * np.diag(np.linalg.inv(A.T @ A)))
        t[v, before] = np.abs(beta / se)
    return t


@pytest.mark.parametrize("regressed_out", [0, 2954])
def test_the_start_regressions_recall_a_parent_the_blanket_misses(regressed_out):
    Z, order = cancelling(), [0, 1, 2, 3, 4, 5]
    blanket = candidate_parents([Z], 0.1, regressed_out)
    assert not blanket[1] & 1  # the cancelled edge 0 -> 1
    # The weak edge passes the t-test with 2994 degrees of freedom, not with
    # the 40 left after 2954 columns regressed out earlier.
    assert bool(blanket[4] >> 3 & 1) == (regressed_out == 0)
    t = reference_t(Z, order, regressed_out)
    found = order_candidates([Z], order, 2.0, regressed_out)
    expected = (t > 2.0) | (t > 2.0).T
    assert [[bool(found[v] >> u & 1) for u in range(6)] for v in range(6)] == expected.tolist()
    score = search_score([Z], [np.sort(np.random.default_rng(0).standard_normal(3000))],
                         large_settings(6, 3000, beam=None, window=None), order, regressed_out)
    assert all(score.candidates[c] >> p & 1 for c, p in ((1, 0), (2, 0), (2, 1)))
    assert not score.candidates[5] & 0b11111


@pytest.fixture(scope="module")
def forty():
    sim = varkel.simulate_dag(40, 800, seed=7, edge_probability=0.08, noise="laplace")
    matrices, references = searched(sim.X)
    settings = climbing(40, 800, window=6)
    start = pairwise_order(matrices, Precedence(None, 40), threads=1, step=lambda *_: None)
    score = search_score(matrices, references, settings, start)
    order, total = run(matrices, references, settings, start)
    return sim, matrices, references, score, order, total


def test_the_found_order_is_a_local_optimum_of_every_move(forty):
    _, _, _, score, order, total = forty
    assert total == score.total(order)
    precedence = Precedence(None, 40)
    assert all(best_insertion(score, order, v, precedence) is None for v in order)
    for v in order[::4]:  # every position of v, each order summed afresh
        rest = [u for u in order if u != v]
        assert max(score.total([*rest[:b], v, *rest[b:]]) for b in range(40)) <= total + 1e-12
    for start in grid_starts(40, 6)[::2]:
        window = order[start:start + 6]
        best = max(slow_total(score, order[:start] + list(p) + order[start + 6:])
                   for p in itertools.permutations(window))
        assert best <= slow_total(score, order) + 1e-9


def test_moves_match_numpy_references(forty):
    _, _, _, score, order, _ = forty
    # Insertion: the last variable, put first, goes back after its latest
    # candidate parent, moved to the end: to the last position.
    sink = order[-1]
    parent = max((u for u in order[:-1] if score.candidates[sink] >> u & 1), key=order.index)
    rest = [u for u in order if u not in (sink, parent)] + [parent]
    totals = [slow_total(score, [*rest[:b], sink, *rest[b:]]) for b in range(40)]
    assert int(np.argmax(totals)) == 39
    assert best_insertion(score, [sink, *rest], sink, Precedence(None, 40)) == [*rest, sink]
    # ... and with a constraint, never after a variable it must precede.
    v, first, second = order[15], order[10], order[25]  # v belongs between them
    after = [0] * 40
    after[v] = 1 << first | 1 << second
    shaken = [v, *[u for u in order if u != v]]
    moved = best_insertion(score, shaken, v, Precedence(after, 40))
    span = [b for b in range(40) if b <= shaken.index(first) - 1]
    best = max(span, key=lambda b: slow_total(
        score, [*[u for u in shaken if u != v][:b], v, *[u for u in shaken if u != v][b:]]))
    assert (moved or shaken).index(v) <= shaken.index(first) - 1
    assert slow_total(score, moved or shaken) == pytest.approx(
        slow_total(score, [*[u for u in shaken if u != v][:best], v,
                           *[u for u in shaken if u != v][best:]]), abs=1e-9)
    # Window: the programme's order is the best of all its permutations.
    reversed_window = order[:12] + order[12:18][::-1] + order[18:]
    found = window_order(score, reversed_window, 12, 6, Precedence(None, 40))
    totals = {p: slow_total(score, reversed_window[:12] + list(p) + reversed_window[18:])
              for p in itertools.permutations(reversed_window[12:18])}
    assert slow_total(score, order[:12] + found + order[18:]) == pytest.approx(
        max(totals.values()), abs=1e-9)
    # Thin margins: windows centred on the neighbours whose swap costs least.
    costs = [slow_total(score, order) - slow_total(
        score, [*order[:k], order[k + 1], order[k], *order[k + 2:]]) for k in range(39)]
    cheapest = int(np.argmin(np.round(costs, 12)))
    assert thin_margin_starts(score, order, 6)[0] == min(max(cheapest + 1 - 3, 0), 34)
    # The grid: every half window, and the last window ending at the end.
    assert grid_starts(20, 6) == [0, 3, 6, 9, 12, 14] and grid_starts(20, 5) == [
        0, 2, 4, 6, 8, 10, 12, 14, 15]


def test_rounding_never_reorders_variables_the_score_cannot_tell_apart():
    # Scaled columns: the same scores in other orders round differently.
    X = np.random.default_rng(4).laplace(size=(500, 20)) * np.logspace(-3, 3, 20)
    matrices, references = searched(X)
    unrelated = CandidateScore(matrices, references, [0] * 20)  # no candidate parents
    order = [int(v) for v in np.random.default_rng(5).permutation(20)]
    precedence = Precedence(None, 20)
    assert all(best_insertion(unrelated, order, v, precedence) is None for v in order)
    assert all(window_order(unrelated, order, start, 8, precedence) == order[start:start + 8]
               for start in range(0, 13, 4))
    # Every swap costs nothing: the windows centre on the first pairs.
    assert thin_margin_starts(unrelated, order, 6) == [0, 3]


def reference_shake(order: list[int], moves: int, rng: np.random.Generator) -> tuple[
        list[int], set[int]]:
    """A restart's shake: `moves` times, a variable at a random position
    taken out and put back at a random position."""
    order, moved = list(order), set()
    for _ in range(moves):
        v = order.pop(int(rng.integers(len(order))))
        order.insert(int(rng.integers(0, len(order) + 1)), v)
        moved.add(v)
    return order, moved


def test_restarts_shake_as_the_reference_does(forty, monkeypatch):
    _, matrices, references, _, order, _ = forty
    settings = climbing(40, 800, window=6, patience=3)
    score = search_score(matrices, references, settings, order)  # the search's, from `order`
    seen, focused = [], []
    shake, run_local = large.perturbed, LocalSearch.run
    monkeypatch.setattr(large, "perturbed", lambda best, moves, rng, precedence: seen.append(
        (list(best), moves, shake(best, moves, rng, precedence))) or seen[-1][2])
    monkeypatch.setattr(LocalSearch, "run", lambda self, start, focus=None: focused.append(
        focus) or run_local(self, start, focus))
    run(matrices, references, settings, order)
    assert len(seen) >= 3
    for restart, (best, moves, (shaken, moved)) in enumerate(seen, start=1):
        rng = np.random.default_rng([large.RESTART_SEED, restart])
        assert moves == 3 and (shaken, moved) == reference_shake(best, 3, rng)
    # Each restart's local search starts from the moved variables and their
    # candidates.
    restarts = [f for f in focused if f is not None]
    neighbours = [moved | {u for v in moved for u in range(40) if score.candidates[v] >> u & 1}
                  for _, _, (_, moved) in seen]
    assert restarts == neighbours


@pytest.mark.parametrize("seed", range(3))
def test_small_blocks_forced_through_the_large_search_reach_their_optimum(seed):
    n = 9 + seed
    sim = varkel.simulate_dag(n, 500, seed=20 + seed, edge_probability=0.35, noise="laplace")
    matrices, references = searched(sim.X)
    settings = climbing(n, 500, window=4, patience=40)
    start = pairwise_order(matrices, Precedence(None, n), threads=1, step=lambda *_: None)
    score = search_score(matrices, references, settings, start)
    optimum = beam_order(score, comb(n, n // 2), Precedence(None, n), lambda k: None)
    _, total = run(matrices, references, settings)
    assert total == pytest.approx(score.total(optimum), abs=1e-12)
    # The estimator's path, forced: the same search of the same block.
    assert varkel.causal_order(sim.X, search="large").search.startswith("large (pairwise")


def near_gaussian_roots(seed: int = 1, n: int = 32, m: int = 400) -> tuple[np.ndarray,
                                                                           np.ndarray]:
    """A DAG in the order 0, 1, ..., n - 1 whose first three variables have
    nearly Gaussian noise: a score of non-Gaussianity gains a little, by
    chance, from moving them."""
    rng = np.random.default_rng(seed)
    B = np.tril(rng.uniform(0.5, 1.5, (n, n)) * rng.choice([-1, 1], (n, n))
                * (rng.random((n, n)) < 0.15), -1)
    kinds = rng.integers(0, 3, n)
    E = np.where(kinds == 0, rng.uniform(-1.7, 1.7, (m, n)),
                 np.where(kinds == 1, rng.laplace(0, 0.7, (m, n)), rng.exponential(1, (m, n)) - 1))
    E[:, :3] = 0.8 * rng.standard_normal((m, 3)) + 0.2 * rng.laplace(size=(m, 3))
    return np.linalg.solve(np.eye(n) - B, E.T).T, B


def ancestors_in_order(B: np.ndarray, order: list[int]) -> bool:
    reach = B.T != 0
    for k in range(len(order)):
        reach = reach | (reach[:, [k]] & reach[[k], :])
    position = {v: k for k, v in enumerate(order)}
    return all(position[a] < position[b] for a, b in zip(*np.nonzero(reach), strict=True))


def test_the_noise_rule_keeps_a_right_start():
    X, B = near_gaussian_roots()
    matrices, references = searched(X)
    truth = list(range(32))
    kept, _ = run(matrices, references, large_settings(32, 400, beam=None, window=None), truth)
    walked, _ = run(matrices, references, climbing(32, 400), truth)
    assert ancestors_in_order(B, kept) and not ancestors_in_order(B, walked)


def test_the_order_does_not_depend_on_units_column_order_or_rounding():
    sim = varkel.simulate_dag(36, 300, seed=2, edge_probability=0.1)
    found = varkel.causal_order(sim.X)
    assert found.search.startswith("large")
    rng = np.random.default_rng(0)
    permutation = rng.permutation(36)
    ulps = sim.X.copy()
    flip = rng.random(ulps.shape) < 0.25
    ulps[flip] = np.nextafter(ulps[flip], np.where(rng.random(flip.sum()) < 0.5, -np.inf, np.inf))
    scale = np.where(np.arange(36) % 2, 1000.0, 0.001)
    assert varkel.causal_order(sim.X * scale).order == found.order
    assert varkel.causal_order(ulps).order == found.order
    assert varkel.causal_order(sim.X, standardize=False).order == found.order
    permuted = varkel.causal_order(sim.X[:, permutation]).order
    assert [int(permutation[v]) for v in permuted] == found.order


@pytest.mark.parametrize(("groups", "threshold"), [([300], 0.1), ([1000], 0.07),
                                                   ([1000, 300], 0.1), ([2000, 1400], 0.05)])
def test_the_search_states_its_settings_for_the_data(groups, threshold):
    sims = varkel.simulate_groups(6, groups, seed=1, edge_probability=0.5)
    if len(groups) == 1:
        fitted = varkel.ExhaustiveLiNGAM(search="large", window=4).fit(sims[0].X)
    else:
        fitted = varkel.MultiGroupExhaustiveLiNGAM(search="large", window=4).fit(
            [g.X for g in sims])
    assert fitted.search_ == (
        f"large (pairwise start, windows w=4, moves over 2 sd of their noise, restarts over "
        f"3.05 sd until 20 fail, candidate parents |partial r| > {threshold:g} or |t| > 2 on "
        "the start's predecessors)")


def test_the_stated_settings_are_the_ones_used(monkeypatch):
    """The settings search_ names for a 35-variable block after 10 regressed
    out reach the search as they are, with the 10 counted."""
    sim = varkel.simulate_dag(45, 600, seed=3, edge_probability=0.06)
    calls = []
    search = large.large_search
    monkeypatch.setattr("varkel._blocks.run.large_search", lambda *a, **k: calls.append(
        (a[3], k["regressed_out"])) or search(*a, **k))
    tiers = [sim.order[:10], sim.order[10:]]
    fitted = varkel.ExhaustiveLiNGAM(tiers=tiers).fit(sim.X)
    ((settings, regressed_out),) = calls
    assert regressed_out == 10 and settings.describe() in fitted.search_
    assert fitted.search_.startswith("exact for the block of 10 variables; large (")
    assert (settings.window, settings.patience, settings.moves) == (12, 20, 3)


@pytest.mark.parametrize("search", ["large", "window"])
@pytest.mark.parametrize("change", ["data", "settings", "damage"])
def test_block_checkpoints_refuse_other_inputs_and_damage(tmp_path, search, change):
    sim = varkel.simulate_dag(8, 300, seed=4, edge_probability=0.4)
    options = {"search": search, "window": 4}
    varkel.causal_order(sim.X, checkpoint=tmp_path, **options)
    state = next(tmp_path.rglob(f"{search}-state.json"))
    if change == "damage":
        fields = json.loads(state.read_text())
        fields["restart" if search == "large" else "next"] = "x"
        state.write_text(json.dumps(fields))
        message = "is damaged"
    else:
        message = "was written for other inputs"
    X = sim.X[::-1].copy() if change == "data" else sim.X
    if change == "settings":
        options["window"] = 3
    with pytest.raises(CheckpointError, match=message):
        varkel.causal_order(X, checkpoint=tmp_path, **options)


def test_the_progress_total_only_shrinks_and_is_reached():
    sim = varkel.simulate_dag(35, 400, seed=2, edge_probability=0.1)
    seen: list[tuple[int, int]] = []
    varkel.causal_order(sim.X, progress=lambda done, total: seen.append((done, total)))
    done, totals = zip(*seen, strict=True)
    assert list(done) == sorted(done) and list(totals) == sorted(totals, reverse=True)
    assert all(d <= t for d, t in seen) and seen[-1][0] == seen[-1][1]


@pytest.mark.parametrize(("options", "message"), [
    ({"search": "wide"}, "search must be one of 'auto', 'exact', 'window', 'large', got 'wide'"),
    ({"search": None}, "search must be one of"),
    ({"beam": 0}, "beam must be None or a whole number of at least 1, got 0"),
    ({"beam": 2.5}, "beam must be None or a whole number of at least 1, got 2.5"),
    ({"beam": True}, "got True"),
    ({"beam": 4, "search": "window"}, "beam= is the large search's; search='window' has none"),
    ({"window": -3}, "window must be None or a whole number from 2 to 25, got -3"),
    ({"window": 21, "search": "large"}, "the large search's windows take at most 20 variables, "
                                        "got window=21"),
])
def test_bad_search_and_beam_are_one_line(options, message):
    X, _ = varkel.simulate_lingam(4, 100, seed=1)
    with pytest.raises(varkel.InputError, match=message.replace("(", r"\(")):
        varkel.causal_order(X, **options)


@pytest.mark.parametrize(("options", "n", "said"), [
    ({"window": 8}, 7, ["window ignored: 7 variables are searched exactly"]),
    ({"search": "exact", "window": 4}, 7, ["window ignored: 7 variables are searched exactly"]),
    ({"search": "large", "beam": 3}, 2, ["search 'large' ignored: 2 variables are searched "
                                         "exactly", "beam ignored: 2 variables are searched "
                                         "exactly"]),
    ({"search": "window", "tiers": [[0], [1]]}, 2,
     ["search 'window' ignored: blocks of 1 variable are searched exactly"]),
    ({"window": 21}, 40, ["window 21: each window is an exact search of 21 variables, which "
                          "takes minutes; a sweep has one every 10 positions (the default, 12, "
                          "takes seconds)"]),
    ({"search": "large", "margins": True}, 4, ["margins ignored: a block is searched by the "
                                               "large search, and only an exact search gives "
                                               "order margins"]),
])
def test_an_option_that_cannot_apply_is_one_warning(options, n, said):
    X = varkel.simulate_dag(n, 100, seed=1).X
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if "margins" in options:
            varkel.ExhaustiveLiNGAM(**options).fit(X)
        else:
            prepare_search(X, **options)
    assert [str(w.message) for w in caught] == said
    assert all(w.category is varkel.SearchWarning for w in caught)


def edges_in_order(adjacency: np.ndarray, order: list[int]) -> float:
    """The share of the true edges j -> i that the order puts j before i."""
    position = {v: k for k, v in enumerate(order)}
    children, parents = np.nonzero(adjacency)
    return float(np.mean([position[j] < position[i] for i, j in zip(children, parents,
                                                                    strict=True)]))


def test_groups_and_series_are_searched_large_past_thirty_variables():
    groups = varkel.simulate_groups(32, [400, 400], seed=3, edge_probability=0.1)
    model = varkel.MultiGroupExhaustiveLiNGAM(window=5, search="large").fit(
        [g.X for g in groups])
    assert model.search_.startswith("large (pairwise start, windows w=5")
    assert edges_in_order(groups[0].adjacency, model.causal_order_) > 0.95
    series = varkel.simulate_var(32, 800, seed=4, edge_probability=0.1)
    fitted = varkel.VARExhaustiveLiNGAM(window=5, search="large").fit(series.X)
    assert fitted.search_.startswith("large")
    assert edges_in_order(series.adjacency[0], fitted.causal_order_) > 0.95


def test_blas_is_one_thread_during_searches_and_restored_after(monkeypatch):
    seen = []
    real = large.large_search
    monkeypatch.setattr("varkel._blocks.run.large_search", lambda *a, **k: seen.append(
        blas_threads()) or real(*a, **k))
    before = blas_threads()
    X = varkel.simulate_dag(8, 300, seed=1).X
    with ThreadPoolExecutor(3) as pool:  # overlapping searches on three threads
        list(pool.map(lambda _: varkel.causal_order(X, search="large"), range(6)))
    assert seen == [[1] * len(before)] * 6 and blas_threads() == before


def test_constraints_and_a_beam_hold_inside_a_large_block(forty):
    sim = forty[0]
    truth = sim.order
    pk = -np.ones((40, 40))
    against = [(truth[30], truth[2]), (truth[25], truth[24]), (truth[39], truth[10])]
    for first, later in against:  # first before later, against the truth
        pk[first, later] = 0
    for beam in (None, 3):
        found = varkel.causal_order(sim.X, prior_knowledge=pk, window=6, search="large",
                                    beam=beam)
        position = {v: k for k, v in enumerate(found.order)}
        assert all(position[first] < position[later] for first, later in against)
        assert found.search.startswith("large (beam K=3" if beam else "large (pairwise")


def test_the_total_never_falls_below_the_start(forty):
    _, matrices, references, _, _, _ = forty
    rng = np.random.default_rng(3)
    for _ in range(2):
        start = [int(v) for v in rng.permutation(40)]
        settings = large_settings(40, 800, beam=None, window=5)
        _, total = run(matrices, references, settings, start)
        assert total >= search_score(matrices, references, settings, start).total(start)


@pytest.mark.skipif("not __import__('test_levels').MPIEXEC.exists() "
                    "or __import__('test_levels').SANITIZED")
def test_mpi_ranks_find_the_order_one_process_finds(tmp_path):
    from test_levels import mpiexec

    code = """
        import numpy as np, varkel
        from mpi4py import MPI
        sim = varkel.simulate_dag(36, 500, seed=2, edge_probability=0.1)
        found = varkel.causal_order(sim.X, mpi=True, threads=1, window=4, search="large")
        print(MPI.COMM_WORLD.Get_rank(), found.total.hex(), found.order)
    """
    done = mpiexec(2, "-c", __import__("textwrap").dedent(code))
    assert done.returncode == 0, done.stderr
    sim = varkel.simulate_dag(36, 500, seed=2, edge_probability=0.1)
    alone = varkel.causal_order(sim.X, window=4, search="large")
    lines = sorted(done.stdout.splitlines())
    expected = f"{alone.total.hex()} {alone.order}"
    assert [line.split(" ", 1)[1] for line in lines] == [expected] * 2


def slow_pairwise_order(X: np.ndarray, must_precede: dict[int, set[int]]) -> list[int]:
    """DirectLiNGAM's rule pair by pair: the next variable is the one whose
    pairwise likelihood ratios against the others left are least negative
    (squared negative parts summed), with maximum-entropy approximations."""
    def standard(u: np.ndarray) -> np.ndarray:
        return (u - u.mean()) / u.std()

    def entropy(u: np.ndarray) -> float:
        return float((1 + np.log(2 * np.pi)) / 2 - 79.047 * (np.mean(np.log(np.cosh(u)))
                     - 0.37457) ** 2 - 7.4129 * np.mean(u * np.exp(-u * u / 2)) ** 2)

    R, remaining, order = X.astype(float).copy(), list(range(X.shape[1])), []
    while remaining:
        allowed = [v for v in remaining if must_precede.get(v, set()) <= set(order)]
        measures = []
        for i in allowed:
            measure = 0.0
            for j in (j for j in remaining if j != i):
                xi, xj = standard(R[:, i]), standard(R[:, j])
                r = np.mean(xi * xj)
                ratio = (entropy(xj) + entropy(standard(xi - r * xj))
                         - entropy(xi) - entropy(standard(xj - r * xi)))
                measure += min(0.0, ratio) ** 2
            measures.append(measure)
        chosen = allowed[int(np.argmin(measures))]
        order.append(chosen)
        remaining.remove(chosen)
        x = R[:, chosen] - R[:, chosen].mean()
        for k in remaining:
            R[:, k] -= x * (x @ (R[:, k] - R[:, k].mean())) / (x @ x)
    return order


@pytest.mark.parametrize(("seed", "must_precede"), [
    (0, {}), (1, {}), (2, {v: set(range(v - 2)) for v in range(2, 9)}),
    (3, {v: {0, 1} for v in range(2, 9)} | {5: {0, 1, 7}})])
def test_the_pairwise_start_is_directlingams_rule(seed, must_precede):
    X = varkel.simulate_dag(9, 400, seed=seed, edge_probability=0.4).X
    successors = [sum(1 << b for b, before in must_precede.items() if a in before)
                  for a in range(9)]
    for threads in (1, 2):
        assert pairwise_order([prepare_search(X).searched], Precedence(successors, 9),
                              threads=threads, step=lambda *_: None) == \
            slow_pairwise_order(X, must_precede)
