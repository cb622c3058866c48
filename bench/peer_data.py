"""What the dataset peers (bench/torch_train_data.py, bench/numpy_train_data.py) share, with
NumPy alone: their command line, their BLAS's thread count, and the data, read as
bench/train_bench.cpp reads it:
  digits   the first 1,437 rows of python3-sklearn's digits.csv.gz (64 pixels, then the label;
           no header), each column standardized with the mean and population standard deviation
           of those rows (a constant column keeps scale 1), computed in double
  fashion  dataset-fashion-mnist's 60,000 training images (IDX, gzip), pixels / 255 in float32
A missing dataset ends the process with exit status 3 and a message naming its package."""
import gzip, os, sys

import numpy as np

DIGITS = "/usr/lib/python3/dist-packages/sklearn/datasets/data/digits.csv.gz"
FASHION = "/usr/share/datasets/fashion-mnist/"
PROGRAM = os.path.basename(sys.argv[0])


def arguments():
    """data, batch, epochs, threads, hidden from `PROGRAM digits|fashion [batch] [epochs]
    [threads] [hidden]`, defaults digits, 0 (the full batch), 10, 1 and 64."""
    data = sys.argv[1] if len(sys.argv) > 1 else "digits"
    if data not in ("digits", "fashion"):
        sys.exit(f"{PROGRAM}: no dataset '{data}': digits or fashion")
    rest = [int(a) for a in sys.argv[2:6]]
    batch, epochs, threads, hidden = rest + [0, 10, 1, 64][len(rest):]
    return data, batch, epochs, threads, hidden


def blas_threads(threads):
    """Limits the BLAS to `threads` threads (0 leaves its default, every core) and returns its
    libraries as 'name kernel threads'."""
    try:
        import threadpoolctl
    except ImportError:
        return ["unlimited (no threadpoolctl)"]
    if threads > 0:
        threadpoolctl.threadpool_limits(threads, user_api="blas")
    return [f"{i['internal_api']} {i.get('architecture')} {i['num_threads']}"
            for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"]


def missing(path, package):
    print(f"{PROGRAM}: {path}: not found (apt-get install {package})", file=sys.stderr)
    sys.exit(3)


def digits():
    if not os.path.exists(DIGITS):
        missing(DIGITS, "python3-sklearn")
    table = np.loadtxt(DIGITS, delimiter=",", dtype=np.float64)[:1437]
    X, y = table[:, :64], table[:, 64].astype(np.int64)
    scale = X.std(0)
    scale[scale == 0] = 1
    return ((X - X.mean(0)) / scale).astype(np.float32), y


def idx(name, header):
    path = FASHION + name
    if not os.path.exists(path):
        missing(path, "dataset-fashion-mnist")
    with gzip.open(path) as f:
        return np.frombuffer(f.read(), dtype=np.uint8, offset=header)


def fashion():
    X = idx("train-images-idx3-ubyte.gz", 16).reshape(60000, 784).astype(np.float32) / 255
    return X, idx("train-labels-idx1-ubyte.gz", 8).astype(np.int64)


def load(data):
    """X (float32, rows x inputs) and y (int64 labels) of 'digits' or 'fashion'."""
    return digits() if data == "digits" else fashion()
