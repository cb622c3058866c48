#!/usr/bin/python3
"""Writes the digits table as two CSV files for `mlp`: a stratified 80 % to train on and the
20 % it never sees, drawn by scikit-learn's train_test_split with random_state 0 (the split the
peers' figures use). Rows keep the installed file's form: 64 pixel values, then the label,
no header.

    bench/digits_split.py OUTDIR     -> OUTDIR/digits_train.csv, OUTDIR/digits_test.csv

Needs Debian's python3-sklearn (which ships the data), run with /usr/bin/python3."""
import gzip
import os
import sys

import numpy as np
from sklearn.model_selection import train_test_split

DIGITS = "/usr/lib/python3/dist-packages/sklearn/datasets/data/digits.csv.gz"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: digits_split.py OUTDIR")
    out = sys.argv[1]
    with gzip.open(DIGITS, "rt") as f:
        rows = [line.rstrip("\n") for line in f if line.strip()]
    labels = np.array([int(float(r.rsplit(",", 1)[1])) for r in rows])
    train, test = train_test_split(np.arange(len(rows)), test_size=0.2, stratify=labels,
                                   random_state=0)
    os.makedirs(out, exist_ok=True)
    for name, part in (("digits_train.csv", train), ("digits_test.csv", test)):
        with open(os.path.join(out, name), "w") as f:
            for i in sorted(part):
                f.write(rows[i] + "\n")
        print(f"wrote {os.path.join(out, name)}: {len(part)} rows")


if __name__ == "__main__":
    main()
