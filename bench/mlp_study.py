#!/usr/bin/python3
"""Which defaults would let `mlp train DATA --target T` match its peers: a study over the
options mlp has today, on bench/public_data.py's splits (seeds 1 to 5, training seed = split
seed), and an estimate of early stopping from the per-epoch validation losses. A measurement,
not a test; docs/accuracy.md reports it.

    bench/mlp_study.py grid [DATASET...]     every option set of GRID, mean over the seeds
    bench/mlp_study.py early [DATASET...]    early stopping, estimated (below)
    options: --seeds 1,2,3  --jobs N (parallel runs, default 4)
      grid:  --config "NAME: OPTIONS" (repeated: these option sets instead of GRID)
      early: --cap EPOCHS (default 300, fashion 20)  --splits 0.1,0.2  --patience 0,5,10,20
             --base "OPTIONS" (given to every run)  --criterion loss|accuracy

Each run is `mlp train` on the training part and `mlp predict` on the test part; diabetes runs
twice, on its raw target and (`scaled`) on the target standardized on the training part.

early: one run per seed with a validation split and --every 1 up to --cap epochs gives the
validation loss of every epoch. For each patience P the stopping epoch is the first with no
improvement over the best for P epochs; `best` keeps the epoch of the lowest validation loss,
`last` the stopping epoch. Its test figure is that of a run of exactly that many epochs with
the same seed (the same bits up to that epoch: nothing in a run depends on its epoch count).
`refit` trains again with --validation-split 0 for the best epoch count. The time of an
early-stopped run is its epochs times the long run's time per epoch (plus the refit's).

MLP names the program (default build/default/programs/mlp, else build/default/examples/mlp);
each run has OMP_NUM_THREADS=2 unless set. Run with /usr/bin/python3 from anywhere."""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import public_data  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FASHION = "/usr/share/datasets/fashion-mnist/"
FASHION_RECIPE = ["--layers", "256", "--dropout", "0.2", "--epochs", "20"]

# name -> mlp train options, for the tables (fashion runs its recipe, then these).
GRID = {
    "today": [],
    "vs0": ["--validation-split", "0"],
    "vs0.1": ["--validation-split", "0.1"],
    "e200": ["--epochs", "200"],
    "e300": ["--epochs", "300"],
    "vs0 e200": ["--validation-split", "0", "--epochs", "200"],
    "vs0 e300": ["--validation-split", "0", "--epochs", "300"],
    "vs0 b64": ["--validation-split", "0", "--batch-size", "64"],
    "vs0 b200": ["--validation-split", "0", "--batch-size", "200"],
    "vs0 w100": ["--validation-split", "0", "--layers", "100"],
    "vs0 w128": ["--validation-split", "0", "--layers", "128"],
    "vs0 l2=1e-5": ["--validation-split", "0", "--l2", "1e-5"],
    "vs0 l2=1e-4": ["--validation-split", "0", "--l2", "1e-4"],
    "vs0 l2=1e-3": ["--validation-split", "0", "--l2", "1e-3"],
    "vs0 lr0.002": ["--validation-split", "0", "--learning-rate", "0.002"],
    "vs0 lr0.0005": ["--validation-split", "0", "--learning-rate", "0.0005"],
    "vs0 w128 e200": ["--validation-split", "0", "--layers", "128", "--epochs", "200"],
    "vs0 w128 e300": ["--validation-split", "0", "--layers", "128", "--epochs", "300"],
    "vs0 w128 e200 l2=1e-4": ["--validation-split", "0", "--layers", "128", "--epochs", "200",
                              "--l2", "1e-4"],
    "vs0 e1000": ["--validation-split", "0", "--epochs", "1000"],
}
FASHION_GRID = ["today", "vs0", "vs0.1"]
CRITERION = "loss"  # early: what the best epoch minimizes, the validation loss or -accuracy


def program():
    found = os.environ.get("MLP")
    if found:
        return found
    for sub in ("programs", "examples"):
        path = os.path.join(ROOT, "build", "default", sub, "mlp")
        if os.path.exists(path):
            return path
    sys.exit("mlp_study.py: no mlp; build it first (cmake --workflow --preset test)")


class Data:
    """Every seed's split as CSV files in one folder, written once."""

    def __init__(self, folder):
        self.folder = folder

    def files(self, name, seed, scaled):
        out = os.path.join(self.folder, f"{name}{'_scaled' if scaled else ''}_{seed}")
        if not os.path.exists(os.path.join(out, f"{name}_test.csv")):
            subprocess.run([sys.executable, os.path.join(ROOT, "bench", "public_data.py"), name,
                            str(seed), out] + (["--standardize-target"] if scaled else []),
                           check=True)
        return os.path.join(out, f"{name}_train.csv"), os.path.join(out, f"{name}_test.csv")


def run(data, name, seed, scaled, options, every=0):
    """(test figure, training seconds, validation loss per epoch) of one mlp run."""
    mlp = program()
    with tempfile.TemporaryDirectory() as work:
        model = os.path.join(work, "m.safetensors")
        if name == "fashion":
            train = ["--images", FASHION + "train-images-idx3-ubyte.gz",
                     "--labels", FASHION + "train-labels-idx1-ubyte.gz"] + FASHION_RECIPE
            test = ["--images", FASHION + "t10k-images-idx3-ubyte.gz",
                    "--labels", FASHION + "t10k-labels-idx1-ubyte.gz"]
        else:
            train_csv, test_csv = data.files(name, seed, scaled)
            train = [train_csv, "--target", "target"]
            if public_data.is_regression(name):
                train += ["--task", "regress"]
            test = [test_csv]
        env = dict(os.environ)
        env.setdefault("OMP_NUM_THREADS", "2")
        out = subprocess.run([mlp, "train"] + train + options +
                             ["--seed", str(seed), "--every", str(every), "--save", model],
                             check=True, capture_output=True, text=True, env=env).stdout
        predictions = os.path.join(work, "p.csv")
        err = subprocess.run([mlp, "predict", model] + test + ["--out", predictions],
                             check=True, capture_output=True, text=True).stderr
    figure = float(re.search(r"^(?:accuracy|r2) (\S+)$", err, re.M).group(1))
    epochs, rate = re.search(r"^trained (\d+) epochs in .*, (\S+) epochs/s$", out, re.M).groups()
    # The epoch's validation loss, and its accuracy negated (lower is better for both).
    found = re.findall(r"^epoch \d+/\d+ .* validation loss (\S+)  (accuracy|mae) (\S+)", out, re.M)
    losses = [float(loss) if CRITERION == "loss" else -float(accuracy)
              for loss, _, accuracy in found]
    return figure, int(epochs) / float(rate), losses


def cases(datasets):
    """(dataset, scaled) pairs: diabetes on its raw and its standardized target."""
    for name in datasets:
        yield name, False
        if public_data.is_regression(name):
            yield name, True


def label(name, scaled):
    return name + (" scaled" if scaled else "")


def mean(values):
    return sum(values) / len(values)


def grid(data, datasets, seeds, pool):
    jobs = {}
    for name, scaled in cases(datasets):
        configs = FASHION_GRID if name == "fashion" else GRID
        for config in configs:
            for seed in seeds:
                jobs[(name, scaled, config, seed)] = pool.submit(run, data, name, seed, scaled,
                                                                 GRID[config])
    for name, scaled in cases(datasets):
        for config in FASHION_GRID if name == "fashion" else GRID:
            results = [jobs[(name, scaled, config, s)].result() for s in seeds]
            figures = [r[0] for r in results]
            print(f"{label(name, scaled):16} {config:24} mean {mean(figures):.4f} "
                  f"({min(figures):.4f} to {max(figures):.4f})  "
                  f"time {mean([r[1] for r in results]):.4f} s  "
                  f"seeds {' '.join(f'{f:.4f}' for f in figures)}", flush=True)


def stops(losses, patience):
    """(best epoch, stopping epoch) of early stopping with this patience; 0 for none."""
    best = 0
    for epoch in range(len(losses)):
        if losses[epoch] < losses[best]:
            best = epoch
        if patience and epoch - best >= patience:
            return best + 1, epoch + 1
    return best + 1, len(losses)


def early(data, datasets, seeds, pool, cap, splits, patiences, base_options):
    for name, scaled in cases(datasets):
        epochs = cap or (20 if name == "fashion" else 300)
        for split in splits:
            base = base_options + ["--validation-split", str(split)]
            long = {s: pool.submit(run, data, name, s, scaled, base + ["--epochs", str(epochs)],
                                   1) for s in seeds}
            plan = {}
            for s in seeds:
                figure, seconds, losses = long[s].result()
                for p in patiences:
                    best, stop = stops(losses, p)
                    plan[(s, p)] = (best, stop, seconds / epochs)
            runs = {}
            refit = base_options + ["--validation-split", "0"]
            for (s, p), (best, stop, _) in plan.items():
                for kind, count, extra in (("best", best, base), ("last", stop, base),
                                           ("refit", best, refit)):
                    key = (s, kind, count)
                    if key not in runs:
                        runs[key] = pool.submit(run, data, name, s, scaled,
                                                extra + ["--epochs", str(count)])
            for p in patiences:
                rows = [plan[(s, p)] for s in seeds]
                figures = {kind: [runs[(s, kind, rows[i][0 if kind != "last" else 1])].result()[0]
                                  for i, s in enumerate(seeds)]
                           for kind in ("best", "last", "refit")}
                stop_time = mean([r[1] * r[2] for r in rows])
                refit_time = mean([runs[(s, "refit", rows[i][0])].result()[1]
                                   for i, s in enumerate(seeds)])
                print(f"{label(name, scaled):16} split {split:<4} patience {p or 'none':>4}  "
                      f"best epoch {' '.join(str(r[0]) for r in rows):22} "
                      f"stop {' '.join(str(r[1]) for r in rows):22} "
                      f"best {mean(figures['best']):.4f}  last {mean(figures['last']):.4f}  "
                      f"refit {mean(figures['refit']):.4f}  "
                      f"time {stop_time:.4f} s (+ refit {refit_time:.4f} s)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("study", choices=["grid", "early"])
    parser.add_argument("datasets", nargs="*")
    parser.add_argument("--seeds", default="1,2,3,4,5")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--cap", type=int, default=0)
    parser.add_argument("--splits", default="0.1,0.2")
    parser.add_argument("--patience", default="0,5,10,20")
    parser.add_argument("--config", action="append", metavar="NAME:OPTIONS",
                        help="grid: measure these option sets instead of GRID's")
    parser.add_argument("--base", default="", help="early: options for every run")
    parser.add_argument("--criterion", choices=["loss", "accuracy"], default="loss",
                        help="early: the best epoch has the lowest validation loss or the "
                        "highest validation accuracy (classification)")
    args = parser.parse_args()
    global CRITERION
    CRITERION = args.criterion
    if args.config:
        GRID.clear()
        for config in args.config:
            name, _, options = config.partition(":")
            GRID[name] = options.split()
        FASHION_GRID[:] = list(GRID)
    datasets = args.datasets or public_data.NAMES
    seeds = [int(s) for s in args.seeds.split(",")]
    with tempfile.TemporaryDirectory() as folder, \
            concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        data = Data(folder)
        for name, scaled in cases(datasets):  # the splits first, once, in order
            if name != "fashion":
                for s in seeds:
                    data.files(name, s, scaled)
        if args.study == "grid":
            grid(data, datasets, seeds, pool)
        else:
            early(data, datasets, seeds, pool, args.cap,
                  [float(s) for s in args.splits.split(",")],
                  [int(p) for p in args.patience.split(",")], args.base.split())


if __name__ == "__main__":
    main()
