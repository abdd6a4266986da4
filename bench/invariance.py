"""Does the default search give the same order for the same data in other
units, another column order, or with last-bit noise?

    .venv/bin/python bench/invariance.py [--sizes 40 45 50 55 60] [--samples 300]

One data set per size (bench/_hard_data.py, the unscaled regime, density 3,
mixed noise: where dense graphs leave late variables little noise of their
own). Each is searched as it is and then with every column x1000, every
column x0.001, the columns alternately x1000 and x0.001, the columns in a
random order, and a quarter of the values moved by one ulp (what another
program's CSV round trip does). For each change the table gives the
positions of the order that moved (0: the same order) and the total's
difference from the original's.
"""

from __future__ import annotations

import argparse

import numpy as np

import varkel
from _hard_data import hard_dag
from _machine import processor_name


def changes(X: np.ndarray, rng: np.random.Generator) -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """Each changed data set, with the column of the original that each of
    its columns holds."""
    n = X.shape[1]
    same = np.arange(n)
    ulps = X.copy()
    flip = rng.random(X.shape) < 0.25
    ulps[flip] = np.nextafter(ulps[flip], np.where(rng.random(flip.sum()) < 0.5, -np.inf, np.inf))
    permutation = rng.permutation(n)
    return {"x1000": (X * 1000.0, same), "x0.001": (X * 0.001, same),
            "mixed units": (X * np.where(same % 2, 1000.0, 0.001), same),
            "permuted": (X[:, permutation], permutation), "ulps": (ulps, same)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[40, 45, 50, 55, 60])
    parser.add_argument("--samples", type=int, default=300)
    options = parser.parse_args()
    print(f"processor: {processor_name()}; positions moved (total's difference)")
    names = list(changes(np.ones((2, 2)), np.random.default_rng(0)))
    print(f"{'n':>4} " + " ".join(f"{name:>18}" for name in names))
    for n in options.sizes:
        X = hard_dag(n, options.samples, 9100 + n, density=3.0, scaling="raw").X
        original = varkel.causal_order(X)
        cells = []
        for changed, columns in changes(X, np.random.default_rng(n)).values():
            found = varkel.causal_order(changed)
            order = [int(columns[v]) for v in found.order]
            moved = sum(a != b for a, b in zip(order, original.order, strict=True))
            cells.append(f"{moved:>3} ({found.total - original.total:+.1e})")
        print(f"{n:>4} " + " ".join(f"{cell:>18}" for cell in cells), flush=True)


if __name__ == "__main__":
    main()
