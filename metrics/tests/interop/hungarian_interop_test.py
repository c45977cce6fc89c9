"""hungarian_assign against scipy.optimize.linear_sum_assignment: the same assignment on continuous
random matrices, the same total cost on matrices with ties and on dummy-padded rectangular ones.

Usage: hungarian_interop_test.py PATH/TO/metrics_probe
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.optimize import linear_sum_assignment


def main():
    probe = sys.argv[1]
    rng = np.random.default_rng(5)
    matrices = []  # (kind, n, cost)
    for n in [1, 2, 3, 5, 8, 13, 30, 60, 100, 150, 200, 300]:
        matrices.append(("continuous", n, rng.random((n, n))))
        matrices.append(("ties", n, rng.integers(0, 4, (n, n)).astype(np.float64)))
        # A deployment-shaped matrix: 1 - IoU with many exact 1.0 entries, padded with dummy rows.
        d = max(1, n // 2)
        real = np.where(rng.random((d, n)) < 0.8, 1.0, rng.random((d, n)))
        padded = np.full((n, n), 1e9)
        padded[:d, :] = real
        matrices.append(("padded", n, padded))
    for _ in range(200):
        n = int(rng.integers(1, 61))
        matrices.append(("small", n, rng.random((n, n)) if rng.random() < 0.5 else rng.integers(0, 3, (n, n)) * 1.0))
    payload = {"matrices": [{"n": n, "cost": c.ravel().tolist()} for _, n, c in matrices]}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(payload, f)
        path = f.name
    try:
        out = json.loads(subprocess.run([probe, "hungarian", path], check=True, capture_output=True, text=True).stdout)
    finally:
        os.unlink(path)
    for (kind, n, cost), owner in zip(matrices, out):
        owner = np.asarray(owner)
        assert sorted(owner.tolist()) == list(range(n)), f"{kind} n={n}: not a permutation"
        rows, cols = linear_sum_assignment(cost)
        expected = np.empty(n, dtype=np.int64)
        expected[cols] = rows
        ours, theirs = cost[owner, np.arange(n)].sum(), cost[rows, cols].sum()
        assert abs(ours - theirs) <= 1e-9 * max(1.0, abs(theirs)), f"{kind} n={n}: cost {ours} vs {theirs}"
        if kind in ("continuous", "small") and np.unique(cost).size == cost.size:
            assert np.array_equal(owner, expected), f"{kind} n={n}: assignment differs"
    print(f"{len(matrices)} matrices: equal cost, equal assignment on continuous ones; ok")


if __name__ == "__main__":
    main()
