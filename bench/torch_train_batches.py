"""Peer for the mini-batch case of bench/train_bench.cpp: 64 -> 64 -> ReLU -> 10 with softmax and
categorical cross-entropy, 1,437 rows in batches of 32 (the last one 29 rows), shuffled every
epoch, one Adam step per batch (rate 0.001, epsilon 1e-7), in PyTorch on the CPU.
usage: /usr/bin/python3 bench/torch_train_batches.py [epochs] [threads]
Prints: threads, epochs, seconds for the training loop, epochs/s, final loss, accuracy."""
from torch_peer import argument, classifier, evaluate, np, set_threads, timed, torch

epochs = argument(1, 100)
threads = argument(2, 1)
rows, inputs, hidden, classes, batch = 1437, 64, 64, 10, 32
set_threads(threads)
# The data of train_bench's case, in kind: inputs uniform on [0, 1), each label the class of a
# fixed random linear map's largest output, so that the network has something to learn.
rng = np.random.default_rng(0)
X = rng.uniform(0, 1, (rows, inputs)).astype(np.float32)
y = (X @ rng.uniform(-1, 1, (inputs, classes)).astype(np.float32)).argmax(1).astype(np.int64)
Xt, yt = torch.from_numpy(X), torch.from_numpy(y)
model = classifier(inputs, hidden, classes)
opt = torch.optim.Adam(model.parameters(), lr=0.001, eps=1e-7)
lossf = torch.nn.CrossEntropyLoss()


def epoch():
    order = torch.randperm(rows)
    for first in range(0, rows, batch):
        rows_of_batch = order[first:first + batch]
        opt.zero_grad(set_to_none=True)
        loss = lossf(model(Xt[rows_of_batch]), yt[rows_of_batch])
        loss.backward()
        opt.step()


secs = timed(epochs, epoch)
loss, acc = evaluate(model, lossf, Xt, yt)
print(f"torch {torch.__version__} threads {threads} epochs {epochs} batch {batch} rows {rows} "
      f"secs {secs:.3f} epochs_per_s {epochs / secs:.1f} loss {loss:.4f} acc {acc:.3f}")
