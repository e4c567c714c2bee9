"""Shadow-feature selection with mirask's gain importances.

Each round trains one extremely randomised forest on the candidate columns
followed by one shadow copy of each of them (the same column with its rows
shuffled by a fresh permutation) and records, per real column, whether it
beat the best shadow. A column that wins significantly more often than a coin
flip would is kept; one that wins significantly less often is dropped early.

Run: python examples/shadow_feature_selection.py
"""

import numpy as np
from scipy.stats import binomtest
from sklearn.datasets import make_classification

from mirask import _tovrel_core


def select_features(x, y, rounds=20, trees=100, depth=8, bins=64, alpha=0.05, seed=0):
    rng = np.random.default_rng(seed)
    n_rows, n_cols = x.shape
    candidates = np.arange(n_cols, dtype=np.int64)
    hits = np.zeros(n_cols, dtype=np.int64)
    trials = np.zeros(n_cols, dtype=np.int64)
    rejected = np.zeros(n_cols, dtype=bool)
    for round_index in range(rounds):
        active = candidates[~rejected[candidates]]
        if active.size == 0:
            break
        sources = active.copy()
        permutations = np.stack([rng.permutation(n_rows) for _ in sources]).astype(np.int64)
        importances, _, _ = _tovrel_core.gain_importances(
            x, y, active, sources, permutations,
            trees, depth, seed + round_index, bins, seed + 1000 + round_index)
        importances = np.asarray(importances)
        real, shadow = importances[: active.size], importances[active.size:]
        hits[active] += real > shadow.max()
        trials[active] += 1
        for column in active:
            test = binomtest(int(hits[column]), int(trials[column]), 0.5, alternative="less")
            if trials[column] >= 5 and test.pvalue < alpha / n_cols:
                rejected[column] = True
    kept = [
        int(c) for c in range(n_cols)
        if not rejected[c] and trials[c] > 0
        and binomtest(int(hits[c]), int(trials[c]), 0.5, alternative="greater").pvalue < alpha
    ]
    return kept, hits, trials


def main():
    n_informative = 5
    # shuffle=False puts the informative columns first.
    x, y = make_classification(n_samples=2000, n_features=30, n_informative=n_informative,
                               n_redundant=0, n_repeated=0, shuffle=False, random_state=1)
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = y.astype(np.int64)
    kept, hits, trials = select_features(x, y)
    print("informative columns:", list(range(n_informative)))
    print("kept columns:       ", kept)
    print("wins per column:    ", [f"{h}/{t}" for h, t in zip(hits, trials)])


if __name__ == "__main__":
    main()
