#!/usr/bin/python3
"""The peers of `mlp` on the same data and splits as bench/mlp_accuracy.sh
(bench/public_data.py's): per seed the test accuracy (classification) or R² (regression) and
the training time of scikit-learn's MLPClassifier / MLPRegressor and of the same network in
PyTorch, then the mean. A measurement, not a test. Features are standardized with the
training part's mean and population standard deviation for every peer.

  sklearn       scikit-learn's defaults: one hidden layer of 100, ReLU, Adam 0.001, L2 alpha
                0.0001, batch min(200, rows), up to 200 epochs, stopping when the training loss
                has not improved by 0.0001 for 10 epochs; random_state SEED.
  sklearn-same  scikit-learn with mlp's settings: 64 hidden, batch 32, 100 epochs (the rest
                as above).
  torch         the same network as mlp's defaults in PyTorch: 64 hidden, ReLU, Adam 0.001,
                batch 32, 100 epochs, every training row, no L2; torch.manual_seed(SEED).
  For diabetes (regression) each also runs with the target standardized on the training part
  (scikit-learn's TransformedTargetRegressor with a StandardScaler, PyTorch the same by hand)
  and scikit-learn's defaults once more with up to 1,000 epochs.
  fashion: scikit-learn's defaults as above, then the README's recipe: 256 hidden, batch 32,
  20 epochs, for sklearn-same and torch, with dropout 0.2 in PyTorch (scikit-learn has
  none); seeds 1 to 3.

    bench/mlp_peers.py [DATASET...] [--peer sklearn|sklearn-same|torch] [--seeds 1,2,3]
                       [--threads N]

DATASET: iris wine breast_cancer digits diabetes fashion (all by default). --threads (default
2) caps OpenBLAS (through threadpoolctl) and torch. Prints the BLAS that threadpoolctl finds
first. Needs Debian's python3-sklearn, python3-torch and python3-threadpoolctl; run with
/usr/bin/python3 under `env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE` so that OpenBLAS picks
the kernel for the machine it runs on."""
import argparse
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import public_data  # noqa: E402


def standardize(Xtr, Xte):
    mean, std = Xtr.mean(0), Xtr.std(0)
    std[std == 0] = 1
    return ((Xtr - mean) / std).astype(np.float32), ((Xte - mean) / std).astype(np.float32)


def score(regression, predicted, yte):
    if regression:
        return 1 - ((yte - predicted) ** 2).sum() / ((yte - yte.mean()) ** 2).sum()
    return float((predicted == yte).mean())


def run_sklearn(Xtr, ytr, Xte, yte, seed, regression, settings):
    from sklearn.compose import TransformedTargetRegressor
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.neural_network import MLPClassifier, MLPRegressor
    from sklearn.preprocessing import StandardScaler
    settings = dict(settings)
    scaled = settings.pop("scaled", False)
    model = (MLPRegressor if regression else MLPClassifier)(random_state=seed, **settings)
    if scaled:
        model = TransformedTargetRegressor(regressor=model, transformer=StandardScaler())
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model.fit(Xtr, ytr)
    seconds = time.perf_counter() - start
    return score(regression, model.predict(Xte), yte), seconds


def run_torch(Xtr, ytr, Xte, yte, seed, regression, settings):
    import torch
    torch.manual_seed(seed)
    hidden, epochs, batch = settings["hidden"], settings["epochs"], settings["batch"]
    layers = [torch.nn.Linear(Xtr.shape[1], hidden), torch.nn.ReLU()]
    if settings.get("dropout"):
        layers.append(torch.nn.Dropout(settings["dropout"]))
    outputs = 1 if regression else int(ytr.max()) + 1
    model = torch.nn.Sequential(*layers, torch.nn.Linear(hidden, outputs))
    optimizer = torch.optim.Adam(model.parameters(), lr=0.001)
    shift, scale = 0.0, 1.0
    if regression and settings.get("scaled"):
        shift, scale = float(ytr.mean()), float(ytr.std())
    X = torch.from_numpy(Xtr)
    if regression:
        y = torch.from_numpy(((ytr - shift) / scale).astype(np.float32)).reshape(-1, 1)
        loss = torch.nn.functional.mse_loss
    else:
        y = torch.from_numpy(ytr)
        loss = torch.nn.functional.cross_entropy
    start = time.perf_counter()
    for _ in range(epochs):
        model.train()
        for rows in torch.randperm(len(X)).split(batch):
            optimizer.zero_grad()
            loss(model(X[rows]), y[rows]).backward()
            optimizer.step()
    seconds = time.perf_counter() - start
    model.eval()
    with torch.no_grad():
        out = model(torch.from_numpy(Xte))
    predicted = out.reshape(-1).numpy() * scale + shift if regression else out.argmax(1).numpy()
    return score(regression, predicted, yte), seconds


def variants(name):
    """(label, runner, settings) of every peer measured on one dataset."""
    if name == "fashion":
        return [("sklearn", run_sklearn, {}),
                ("sklearn-same", run_sklearn,
                 dict(hidden_layer_sizes=(256,), batch_size=32, max_iter=20)),
                ("torch", run_torch, dict(hidden=256, epochs=20, batch=32, dropout=0.2))]
    same = dict(hidden_layer_sizes=(64,), batch_size=32, max_iter=100)
    torch_same = dict(hidden=64, epochs=100, batch=32)
    found = [("sklearn", run_sklearn, {}), ("sklearn-same", run_sklearn, same),
             ("torch", run_torch, torch_same)]
    if public_data.is_regression(name):
        found += [("sklearn-1000", run_sklearn, dict(max_iter=1000)),
                  ("sklearn-scaled", run_sklearn, dict(scaled=True)),
                  ("sklearn-same-scaled", run_sklearn, dict(same, scaled=True)),
                  ("torch-scaled", run_torch, dict(torch_same, scaled=True))]
    return found


def blas_report():
    from threadpoolctl import threadpool_info
    for pool in threadpool_info():
        print(f"# {pool['internal_api']} {pool.get('version')} {pool.get('threading_layer')} "
              f"kernel {pool.get('architecture')}, {pool['num_threads']} threads "
              f"({pool['filepath']})", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("datasets", nargs="*", choices=public_data.NAMES + [[]],
                        default=public_data.NAMES)
    parser.add_argument("--peer")
    parser.add_argument("--seeds")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    import torch
    from threadpoolctl import threadpool_limits
    torch.set_num_threads(args.threads)
    threadpool_limits(args.threads)
    blas_report()
    for name in args.datasets or public_data.NAMES:
        regression = public_data.is_regression(name)
        default_seeds = "1,2,3" if name == "fashion" else "1,2,3,4,5"
        seeds = [int(s) for s in (args.seeds or default_seeds).split(",")]
        splits = {}
        for seed in seeds:
            Xtr, ytr, Xte, yte = public_data.split(name, seed)
            splits[seed] = (*standardize(Xtr, Xte), ytr, yte)
        measure = "r2" if regression else "accuracy"
        for label, runner, settings in variants(name):
            if args.peer and not label.startswith(args.peer):
                continue
            scores, times = [], []
            for seed in seeds:
                Xtr, Xte, ytr, yte = splits[seed]
                figure, seconds = runner(Xtr, ytr, Xte, yte, seed, regression, settings)
                scores.append(figure)
                times.append(seconds)
                print(f"{name:13} {label:19} seed {seed:<2} {measure} {figure:.4f}  "
                      f"trained in {seconds:.4f} s", flush=True)
            print(f"{name:13} {label:19} mean {np.mean(scores):.4f} ({min(scores):.4f} to "
                  f"{max(scores):.4f})  mean training time {np.mean(times):.4f} s", flush=True)


if __name__ == "__main__":
    main()
