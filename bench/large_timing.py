"""The large search against DirectLiNGAM in wall time, one fit after the
other on the same data (no cache, nothing else of ours running), at n = 100
in both regimes of bench/compare.py's large section.

    .venv/bin/python bench/large_timing.py

Prints, per data set, both methods' seconds and ancestor-pair accuracy and
DirectLiNGAM's time over the large search's.
"""

import time

import varkel
from _machine import processor_name
from compare import cell_data, order_accuracy, run_peer

print(f"processor: {processor_name()}; kernel arithmetic "
      f"{varkel._engine.plan(0, 0)['arithmetic']}")
varkel.ExhaustiveLiNGAM().fit(varkel.simulate_dag(4, 200).X)  # first use: imports, threads
# n, m, density index, density, variant index, variant, scaling: the first
# data set of the cell
CELLS = [(100, 1000, 1, 3.0, 0, "mixed", "raw"), (100, 300, 1, 3.0, 0, "mixed", "unit"),
         (100, 1000, 0, 1.5, 1, "near-gaussian", "raw")]
for n, m, d_index, density, v_index, variant, scaling in CELLS:
    sim = cell_data(n, m, d_index, density, v_index, variant, scaling, 1)[0]
    began = time.perf_counter()
    model = varkel.ExhaustiveLiNGAM().fit(sim.X)
    seconds = time.perf_counter() - began
    peer = run_peer("direct", {"s0": sim.X}, "", 0)["s0"]
    print(f"n {n} m {m} density {density:g} {variant} {scaling}: large {seconds:.1f} s, order "
          f"{order_accuracy(sim.adjacency, model.causal_order_):.3f}; DirectLiNGAM "
          f"{peer['seconds']:.1f} s, order {order_accuracy(sim.adjacency, peer['order']):.3f};"
          f" ratio {peer['seconds'] / seconds:.1f}", flush=True)
