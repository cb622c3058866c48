"""Peer for the dataset cases of bench/train_bench.cpp (digits_epoch, fashion_epoch): inputs ->
64 -> ReLU -> 10 with softmax and categorical cross-entropy, Adam (rate 0.001, epsilon 1e-7), in
PyTorch on the CPU, on the data read as train_bench reads it:
  digits   the first 1,437 rows of python3-sklearn's digits.csv.gz (64 pixels, then the label;
           no header), each column standardized with the mean and population standard deviation
           of those rows (a constant column keeps scale 1), computed in double
  fashion  dataset-fashion-mnist's 60,000 training images (IDX, gzip), pixels / 255 in float32
Batch 0 is the full batch, the rows as given; any other size shuffles the rows every epoch
(torch.randperm) and takes one step per batch, the last one shorter.
Threads 0 leaves torch and its BLAS at their default counts; hidden (64) is the hidden width.
usage: /usr/bin/python3 bench/torch_train_data.py digits|fashion [batch] [epochs] [threads] [hidden]
Prints: the case, the BLAS and its kernel and thread count, seconds for the training loop, epochs/s, final loss, accuracy; exit status 3
with a message when the dataset's package is missing."""
import gzip, os, sys, time
try:
    import numpy as np
    import torch
except ImportError as e:
    sys.exit(f"torch_train_data.py: {e}; it needs Debian's python3-torch and python3-numpy: "
             "apt-get install python3-torch, then run it with Debian's system python3")

DIGITS = "/usr/lib/python3/dist-packages/sklearn/datasets/data/digits.csv.gz"
FASHION = "/usr/share/datasets/fashion-mnist/"


def missing(path, package):
    print(f"torch_train_data.py: {path}: not found (apt-get install {package})", file=sys.stderr)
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


data = sys.argv[1] if len(sys.argv) > 1 else "digits"
batch = int(sys.argv[2]) if len(sys.argv) > 2 else 0
epochs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
threads = int(sys.argv[4]) if len(sys.argv) > 4 else 1
hidden = int(sys.argv[5]) if len(sys.argv) > 5 else 64
if data not in ("digits", "fashion"):
    sys.exit(f"torch_train_data.py: no dataset '{data}': digits or fashion")
# torch.set_num_threads leaves the BLAS it calls for the products (Debian's torch reaches
# OpenBLAS through libblas.so.3) at its own count, every core; threadpoolctl sets that too.
if threads > 0:
    torch.set_num_threads(threads)
try:
    import threadpoolctl
    if threads > 0:
        threadpoolctl.threadpool_limits(threads, user_api="blas")
    blas = [f"{i['internal_api']} {i.get('architecture')} {i['num_threads']}"
            for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"]
except ImportError:
    blas = ["unlimited (no threadpoolctl)"]
X, y = digits() if data == "digits" else fashion()
rows, inputs, classes = X.shape[0], X.shape[1], 10
torch.manual_seed(0)
Xt, yt = torch.from_numpy(np.ascontiguousarray(X)), torch.from_numpy(y)
model = torch.nn.Sequential(torch.nn.Linear(inputs, hidden), torch.nn.ReLU(),
                            torch.nn.Linear(hidden, classes))
opt = torch.optim.Adam(model.parameters(), lr=0.001, eps=1e-7)
lossf = torch.nn.CrossEntropyLoss()
start = time.perf_counter()
for epoch in range(epochs):
    if batch == 0:
        opt.zero_grad(set_to_none=True)
        loss = lossf(model(Xt), yt)
        loss.backward()
        opt.step()
        continue
    order = torch.randperm(rows)
    for first in range(0, rows, batch):
        rows_of_batch = order[first:first + batch]
        opt.zero_grad(set_to_none=True)
        loss = lossf(model(Xt[rows_of_batch]), yt[rows_of_batch])
        loss.backward()
        opt.step()
secs = time.perf_counter() - start
with torch.no_grad():
    out = model(Xt)
    acc = (out.argmax(1) == yt).float().mean().item()
    loss = lossf(out, yt).item()
print(f"torch {torch.__version__} data {data} rows {rows} hidden {hidden} batch {batch or rows} "
      f"threads {threads or 'default'} torch_threads {torch.get_num_threads()} "
      f"blas {','.join(blas).replace(' ', ':')} epochs {epochs} secs {secs:.3f} epochs_per_s {epochs / secs:.2f} loss {loss:.4f} "
      f"acc {acc:.3f}")
