"""NumPy peer for the dataset cases of bench/train_bench.cpp (digits_epoch, fashion_epoch), the
network, data, batches and optimizer of bench/torch_train_data.py written as a NumPy loop in
float32 (bench/numpy_peer.py): inputs -> hidden -> ReLU -> 10, He initialization, Adam (rate
0.001, epsilon 1e-7), on the data of bench/peer_data.py. Batch 0 is the full batch, the rows as
given; any other size shuffles the rows every epoch and takes one step per batch, the last one
shorter, gathering the batch's rows as the torch peer does. Threads 0 leaves the BLAS at its
default count.
usage: /usr/bin/python3 bench/numpy_train_data.py digits|fashion [batch] [epochs] [threads] [hidden]
Prints: the case, the BLAS and its kernel and thread count, seconds for the training loop,
epochs/s, final loss, accuracy; exit status 3 with a message when the dataset's package is missing."""
import sys, time
try:
    import numpy as np
except ImportError as e:
    sys.exit(f"numpy_train_data.py: {e}; it needs Debian's python3-numpy, run with /usr/bin/python3")
from numpy_peer import adam, evaluate, gradients
from peer_data import arguments, blas_threads, load

data, batch, epochs, threads, hidden = arguments()
blas = blas_threads(threads)
X, y = load(data)
rows, inputs, classes = X.shape[0], X.shape[1], 10
onehot = np.eye(classes, dtype=np.float32)[y]
rng = np.random.default_rng(0)
params = [(rng.standard_normal((inputs, hidden)) * np.sqrt(2 / inputs)).astype(np.float32),
          np.zeros(hidden, np.float32),
          (rng.standard_normal((hidden, classes)) * np.sqrt(2 / hidden)).astype(np.float32),
          np.zeros(classes, np.float32)]
optimizer = adam(params)
rate = np.float32(0.001)
start = time.perf_counter()
for epoch in range(epochs):
    if batch == 0:
        optimizer.step(gradients(params, X, onehot), rate)
        continue
    order = rng.permutation(rows)
    for first in range(0, rows, batch):
        rows_of_batch = order[first:first + batch]
        optimizer.step(gradients(params, X[rows_of_batch], onehot[rows_of_batch]), rate)
secs = time.perf_counter() - start
loss, acc = evaluate(params, X, y)
print(f"numpy {np.__version__} data {data} rows {rows} hidden {hidden} batch {batch or rows} "
      f"threads {threads or 'default'} blas {','.join(blas).replace(' ', ':')} epochs {epochs} "
      f"secs {secs:.3f} epochs_per_s {epochs / secs:.2f} loss {loss:.4f} acc {acc:.3f}")
