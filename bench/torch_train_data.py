"""Peer for the dataset cases of bench/train_bench.cpp (digits_epoch, fashion_epoch): inputs ->
64 -> ReLU -> 10 with softmax and categorical cross-entropy, Adam (rate 0.001, epsilon 1e-7), in
PyTorch on the CPU, on the data read as train_bench reads it (bench/peer_data.py).
Batch 0 is the full batch, the rows as given; any other size shuffles the rows every epoch
(torch.randperm) and takes one step per batch, the last one shorter.
Threads 0 leaves torch and its BLAS at their default counts; hidden (64) is the hidden width.
usage: /usr/bin/python3 bench/torch_train_data.py digits|fashion [batch] [epochs] [threads] [hidden]
Prints: the case, the BLAS and its kernel and thread count, seconds for the training loop, epochs/s, final loss, accuracy; exit status 3
with a message when the dataset's package is missing."""
import sys, time
try:
    import numpy as np
    import torch
except ImportError as e:
    sys.exit(f"torch_train_data.py: {e}; it needs Debian's python3-torch and python3-numpy: "
             "apt-get install python3-torch, then run it with Debian's system python3")
from peer_data import arguments, blas_threads, load

data, batch, epochs, threads, hidden = arguments()
# torch.set_num_threads leaves the BLAS it calls for the products (Debian's torch reaches
# OpenBLAS through libblas.so.3) at its own count, every core; blas_threads sets that too.
if threads > 0:
    torch.set_num_threads(threads)
blas = blas_threads(threads)
X, y = load(data)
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
