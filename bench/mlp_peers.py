#!/usr/bin/python3
"""The peers of `mlp` on the same data and the same recipes as bench/mlp_accuracy.sh: the test
accuracy of scikit-learn's MLPClassifier and of the same network in PyTorch, per seed, and the
training time. A measurement, not a test.

  digits: the stratified 80/20 split with random_state 0 (bench/digits_split.py's), features
    standardized on the training part; one hidden layer of 64, ReLU, Adam (rate 0.001,
    batch 32); seeds 1 to 5. mlp's defaults also hold out a fifth of the 80 % for validation;
    the peers train on all of it.
  fashion: the 60,000 training images (pixels / 255, standardized), the 10,000 test images;
    256 hidden, dropout 0.2 (PyTorch only), Adam, batch 32, 20 epochs; seeds 1 to 3.

    bench/mlp_peers.py [digits|fashion] [sklearn|torch]    (all by default)

Needs Debian's python3-sklearn, python3-torch and dataset-fashion-mnist, run with
/usr/bin/python3; torch runs on one thread."""
import gzip
import sys
import time
import warnings

import numpy as np

DIGITS = "/usr/lib/python3/dist-packages/sklearn/datasets/data/digits.csv.gz"
FASHION = "/usr/share/datasets/fashion-mnist/"


def digits():
    from sklearn.model_selection import train_test_split
    data = np.loadtxt(gzip.open(DIGITS, "rt"), delimiter=",")
    X, y = data[:, :64].astype(np.float32), data[:, 64].astype(np.int64)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.2, stratify=y, random_state=0)
    return Xtr, ytr, Xte, yte


def idx(name, offset):
    return np.frombuffer(gzip.open(FASHION + name).read(), np.uint8, offset=offset)


def fashion():
    Xtr = idx("train-images-idx3-ubyte.gz", 16).reshape(-1, 784).astype(np.float32) / 255
    Xte = idx("t10k-images-idx3-ubyte.gz", 16).reshape(-1, 784).astype(np.float32) / 255
    return Xtr, idx("train-labels-idx1-ubyte.gz", 8).astype(np.int64), Xte, \
        idx("t10k-labels-idx1-ubyte.gz", 8).astype(np.int64)


def standardize(Xtr, Xte):
    mean, std = Xtr.mean(0), Xtr.std(0)
    std[std == 0] = 1
    return (Xtr - mean) / std, (Xte - mean) / std


def run_sklearn(Xtr, ytr, Xte, yte, seed, hidden, epochs):
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.neural_network import MLPClassifier
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model = MLPClassifier(hidden_layer_sizes=(hidden,), batch_size=32, random_state=seed,
                              max_iter=epochs).fit(Xtr, ytr)
    return model.score(Xte, yte), time.perf_counter() - start


def run_torch(Xtr, ytr, Xte, yte, seed, hidden, epochs, dropout):
    import torch
    torch.set_num_threads(1)
    torch.manual_seed(seed)
    layers = [torch.nn.Linear(Xtr.shape[1], hidden), torch.nn.ReLU()]
    if dropout:
        layers.append(torch.nn.Dropout(dropout))
    model = torch.nn.Sequential(*layers, torch.nn.Linear(hidden, int(ytr.max()) + 1))
    optimizer = torch.optim.Adam(model.parameters(), lr=0.001)
    X, y = torch.from_numpy(Xtr), torch.from_numpy(ytr)
    start = time.perf_counter()
    for _ in range(epochs):
        model.train()
        for batch in torch.randperm(len(X)).split(32):
            optimizer.zero_grad()
            torch.nn.functional.cross_entropy(model(X[batch]), y[batch]).backward()
            optimizer.step()
    seconds = time.perf_counter() - start
    model.eval()
    with torch.no_grad():
        predicted = model(torch.from_numpy(Xte)).argmax(1).numpy()
    return float((predicted == yte).mean()), seconds


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else "all"
    peers = sys.argv[2] if len(sys.argv) > 2 else "all"
    cases = []
    if data in ("all", "digits"):
        cases.append(("digits", digits, [1, 2, 3, 4, 5], 64, 100, 0))
    if data in ("all", "fashion"):
        cases.append(("fashion", fashion, [1, 2, 3], 256, 20, 0.2))
    for name, load, seeds, hidden, epochs, dropout in cases:
        Xtr, ytr, Xte, yte = load()
        Xtr, Xte = standardize(Xtr, Xte)
        for peer in ("sklearn", "torch"):
            if peers not in ("all", peer):
                continue
            scores = []
            for seed in seeds:
                if peer == "sklearn":
                    accuracy, seconds = run_sklearn(Xtr, ytr, Xte, yte, seed, hidden, epochs)
                else:
                    accuracy, seconds = run_torch(Xtr, ytr, Xte, yte, seed, hidden, epochs,
                                                  dropout)
                scores.append(accuracy)
                print(f"{name:8} {peer:8} seed {seed}  test accuracy {accuracy:.4f}  "
                      f"trained in {seconds:.2f} s", flush=True)
            print(f"{name:8} {peer:8} mean test accuracy {np.mean(scores):.4f}", flush=True)


if __name__ == "__main__":
    main()
