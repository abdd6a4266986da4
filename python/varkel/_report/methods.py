"""A methods paragraph for a paper, with this run's figures."""

from __future__ import annotations

import itertools
from collections.abc import Sequence
from typing import Any

import numpy as np

from varkel._blocks.run import sizes_by_search
from varkel._independence import ALPHA
from varkel._report.page import escape, number


def _one_search(search: str, *, whole: bool) -> str:
    """What one kind of search did, for the paragraph."""
    if search == "exact":
        if whole:
            return ("an exact search over all 2^n subsets of the variables (dynamic "
                    "programming), which finds the best of all orders")
        return ("an exact search over all subsets of the block, which finds its best order "
                "after the blocks before it")
    if search.startswith("window"):
        width = search.split("=")[1]
        return (f"exact searches of overlapping windows of {width} consecutive positions, "
                "repeated until no window improved the total (a local optimum, not a "
                "certified global one)")
    settings = search[search.find("(") + 1:search.rfind(")")]
    return ("the large search, which scores each variable against its candidate parents "
            "among the variables before it, starts from DirectLiNGAM's pairwise order, and "
            "moves single variables and exact windows with seeded restarts, taking a move "
            "only when its gain exceeds its own bootstrap noise (a local optimum, not a "
            f"certified global one; {settings})")


def search_sentence(model: Any) -> str:
    """How the order was found: one clause for each kind of search that ran."""
    blocks = model.blocks_
    searches = getattr(model, "block_searches_", None) or [model.search_] * len(blocks)
    if len(blocks) == 1:
        return f"It was found by {_one_search(searches[0], whole=True)}."
    clauses = []
    for search, sizes in sizes_by_search(searches, blocks).items():
        which = (f"the block of {sizes[0]} variables" if len(sizes) == 1 else
                 f"the {len(sizes)} blocks of {', '.join(sizes[:-1])} and {sizes[-1]} "
                 "variables")
        clauses.append(f"{which} by {_one_search(search, whole=False)}")
    return (f"It was found block by block ({len(blocks)} blocks that the prior knowledge puts "
            f"one after another, each searched on the data with the blocks before it "
            f"regressed out): {'; '.join(clauses)}.")


def methods_paragraph(model: Any, *, samples: Sequence[int], n_vars: int, edges: int,
                      bootstrap: int, seed: Any, checks: Sequence[Any], kind: str) -> str:
    from varkel._version import VERSION  # noqa: PLC0415

    rows = (f"{samples[0]} samples" if len(samples) == 1 else
            f"{len(samples)} groups of {', '.join(str(m) for m in samples)} samples")
    what = {"single": "", "groups": " shared by all groups, each group scored on its own and "
            "the scores summed",
            "lags": ", on the residuals of a vector autoregression whose number of lags "
            f"({getattr(model, 'lags_', '?')}) was chosen by "
            f"{str(getattr(model, 'criterion', None) or 'none').upper()}"}[kind]
    text = [f"We estimated the causal order of {n_vars} variables ({rows}) with varkel "
            f"{VERSION}, a linear non-Gaussian acyclic model (LiNGAM) method. The order{what} "
            "maximises the summed non-Gaussianity score of the regression residuals: for "
            "each variable, the mean squared distance between its standardised, sorted "
            "residual on the variables before it and the quantiles of the standard normal "
            f"distribution. {search_sentence(model)} Its total score was "
            f"{number(model.total_score_, 6)}."]
    margins = getattr(model, "order_margins_", None)
    if margins is not None:
        order = model.causal_order_
        neighbours = [float(margins[a, b]) for a, b in itertools.pairwise(order)]
        finite = [m for m in neighbours if np.isfinite(m)]
        if finite:
            text.append(f"The smallest margin between neighbouring variables (the score lost "
                        f"by swapping them) was {number(min(finite), 3)}.")
    text.append(f"Each variable was then regressed on the variables before it, and the "
                f"coefficients were pruned with an adaptive lasso whose penalty was chosen by "
                f"BIC, leaving {edges} edge{'s' * (edges != 1)}.")
    tested = [c for c in checks if c.pairs_tested and c.smallest_p is not None]
    if tested:
        dependent = sum(c.dependent for c in tested)
        pairs = sum(c.pairs_tested for c in tested)
        text.append(f"An HSIC test of the residuals' independence, each pair at {ALPHA:g} "
                    f"divided by the number of pairs tested (Bonferroni), found {dependent} of "
                    f"{pairs} pairs dependent.")
    if bootstrap:
        text.append(f"Edge probabilities come from {bootstrap} bootstrap resamples "
                    f"(random state {seed!r}).")
    return f"<blockquote>{escape(' '.join(text))}</blockquote>"
