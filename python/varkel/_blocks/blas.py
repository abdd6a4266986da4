"""One BLAS thread while a block is searched by the large or window search.

Those searches make many small NumPy products and solves (a regression on a
few candidate parents, a resample of one variable), and the pairwise start
runs them on varkel's own threads. A multithreaded BLAS splits each small
product over every core: its threads then wait on one another and on ours,
and on a busy machine the search runs several times slower, much of it in
system time. One BLAS thread each is faster, and the work is the same.

The limit is process-wide, so it is counted: the first search to start
sets it, the last to end restores what the caller had, whatever the
threads calling varkel at once do in between. threadpoolctl finds the
library; its own limits take effect from one controlling thread only (the
others' are silently dropped), so the count is set through OpenBLAS's
functions directly.
"""

from __future__ import annotations

import ctypes
import itertools
import os
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from threadpoolctl import threadpool_info

# How OpenBLAS builds name their thread-count functions (scipy-openblas,
# NumPy's own, adds a prefix and a suffix).
_AFFIXES = list(itertools.product(("", "scipy_"), ("", "64_", "_64")))


def _openblas_thread_counts() -> list[tuple[Any, Any]]:
    """(get, set) of every OpenBLAS loaded with its own process-wide thread
    pool. Under OpenMP a limit is per calling thread, so those are left
    alone; so is any other BLAS (only performance is at stake)."""
    found = []
    for library in threadpool_info():
        if library["internal_api"] != "openblas" or library["threading_layer"] == "openmp":
            continue
        # Already loaded (by NumPy): a handle to it, never a second copy.
        dynlib = ctypes.CDLL(library["filepath"],
                             mode=ctypes.DEFAULT_MODE | getattr(os, "RTLD_NOLOAD", 0))
        for prefix, suffix in _AFFIXES:
            get = getattr(dynlib, f"{prefix}openblas_get_num_threads{suffix}", None)
            put = getattr(dynlib, f"{prefix}openblas_set_num_threads{suffix}", None)
            if get is not None and put is not None:
                get.restype, put.argtypes = ctypes.c_int, [ctypes.c_int]
                found.append((get, put))
                break
    return found


class _BlasLimit:
    """The searches holding BLAS to one thread, counted: the first to start
    sets it, the last to end restores the count it found."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.users = 0
        self.saved: list[tuple[Any, int]] = []

    @contextmanager
    def held(self) -> Iterator[None]:
        with self.lock:
            if self.users == 0:
                self.saved = [(put, get()) for get, put in _openblas_thread_counts()]
                for put, _ in self.saved:
                    put(1)
            self.users += 1
        try:
            yield
        finally:
            with self.lock:
                self.users -= 1
                if self.users == 0:
                    for put, count in self.saved:
                        put(count)
                    self.saved = []


_limit = _BlasLimit()
one_blas_thread = _limit.held
