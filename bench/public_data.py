#!/usr/bin/python3
"""The public datasets that bench/mlp_accuracy.sh and bench/mlp_peers.py measure on, and the
split both use, so that `mlp` and its peers see the same rows.

  iris, wine, breast_cancer, digits (classification) and diabetes (regression) come with
    Debian's python3-sklearn; diabetes joins diabetes_data_raw.csv.gz (ten features, raw
    units) and diabetes_target.csv.gz (the progression, 25 to 346) into one table. Each is
    split 80/20 by scikit-learn's train_test_split with random_state SEED, stratified by class
    for classification; the training seed of every learner is the same SEED.
  fashion: Fashion-MNIST's own 60,000 training and 10,000 test images (dataset-fashion-mnist);
    the split is the dataset's, SEED seeds the training only.

As a program it writes one seed's split as two CSV files with a header (x0 ... then target):

    bench/public_data.py NAME SEED OUTDIR [--standardize-target]
        -> OUTDIR/NAME_train.csv, OUTDIR/NAME_test.csv

--standardize-target (regression) writes the target as (y - mean) / std with the training
part's mean and population standard deviation, in both files: R² is the same in either unit,
so `mlp predict`'s r2 on the test file is the raw target's R² of a model that learned the
standardized one. Run with /usr/bin/python3."""
import gzip
import os
import sys

import numpy as np

SKLEARN = "/usr/lib/python3/dist-packages/sklearn/datasets/data/"
FASHION = "/usr/share/datasets/fashion-mnist/"
TABLES = ["iris", "wine", "breast_cancer", "digits", "diabetes"]
NAMES = TABLES + ["fashion"]


def is_regression(name):
    return name == "diabetes"


def _table(name):
    """X (float64) and y (int64 classes or float64 values) of one of python3-sklearn's tables."""
    if name == "digits":
        data = np.loadtxt(gzip.open(SKLEARN + "digits.csv.gz", "rt"), delimiter=",")
        return data[:, :-1], data[:, -1].astype(np.int64)
    if name == "diabetes":
        X = np.loadtxt(gzip.open(SKLEARN + "diabetes_data_raw.csv.gz", "rt"))
        y = np.loadtxt(gzip.open(SKLEARN + "diabetes_target.csv.gz", "rt"))
        return X, y
    file = {"iris": "iris.csv", "wine": "wine_data.csv", "breast_cancer": "breast_cancer.csv"}
    # The first line counts rows and columns and names the classes: not a header of columns.
    data = np.loadtxt(SKLEARN + file[name], delimiter=",", skiprows=1)
    return data[:, :-1], data[:, -1].astype(np.int64)


def _idx(name, offset):
    return np.frombuffer(gzip.open(FASHION + name).read(), np.uint8, offset=offset)


def split(name, seed):
    """Xtr, ytr, Xte, yte of one seed's split, features in their raw units."""
    if name == "fashion":
        Xtr = _idx("train-images-idx3-ubyte.gz", 16).reshape(-1, 784).astype(np.float64)
        Xte = _idx("t10k-images-idx3-ubyte.gz", 16).reshape(-1, 784).astype(np.float64)
        return (Xtr, _idx("train-labels-idx1-ubyte.gz", 8).astype(np.int64),
                Xte, _idx("t10k-labels-idx1-ubyte.gz", 8).astype(np.int64))
    from sklearn.model_selection import train_test_split
    X, y = _table(name)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.2, random_state=seed,
                                          stratify=None if is_regression(name) else y)
    return Xtr, ytr, Xte, yte


def _write(path, X, y):
    with open(path, "w") as f:
        f.write(",".join([f"x{j}" for j in range(X.shape[1])] + ["target"]) + "\n")
        for row, target in zip(X, y):
            f.write(",".join(repr(float(v)) for v in row) + "," + repr(target.item()) + "\n")


def main():
    args = [a for a in sys.argv[1:] if a != "--standardize-target"]
    if len(args) != 3 or args[0] not in TABLES:
        sys.exit("usage: public_data.py " + "|".join(TABLES) +
                 " SEED OUTDIR [--standardize-target]")
    name, seed, out = args[0], int(args[1]), args[2]
    Xtr, ytr, Xte, yte = split(name, seed)
    if "--standardize-target" in sys.argv:
        mean, std = ytr.mean(), ytr.std()
        ytr, yte = (ytr - mean) / std, (yte - mean) / std
    os.makedirs(out, exist_ok=True)
    _write(os.path.join(out, f"{name}_train.csv"), Xtr, ytr)
    _write(os.path.join(out, f"{name}_test.csv"), Xte, yte)


if __name__ == "__main__":
    main()
