"""Peer for the training goal: the spiral classifier (2 -> H -> ReLU -> 3, softmax with
categorical cross-entropy, full batch) trained with Adam in PyTorch on the CPU.
usage: /usr/bin/python3 bench/torch_train.py [epochs] [hidden] [threads] [points]
Prints: threads, epochs, seconds for the training loop, epochs/s, final loss, accuracy."""
from torch_peer import argument, classifier, evaluate, np, set_threads, timed, torch

epochs = argument(1, 10000)
hidden = argument(2, 64)
threads = argument(3, 1)
points = argument(4, 100)
set_threads(threads)
rng = np.random.default_rng(0)
classes = 3
X = np.zeros((points * classes, 2), dtype=np.float32)
y = np.zeros(points * classes, dtype=np.int64)
for k in range(classes):
    r = np.arange(points, dtype=np.float32) / points
    t = (4.0 + r) + 4.0 * k
    theta = t * 2.5
    X[k * points:(k + 1) * points, 0] = r * np.cos(theta) + rng.uniform(-0.15, 0.15, points)
    X[k * points:(k + 1) * points, 1] = r * np.sin(theta) + rng.uniform(-0.15, 0.15, points)
    y[k * points:(k + 1) * points] = k
Xt, yt = torch.from_numpy(X), torch.from_numpy(y)
model = classifier(2, hidden, classes)
opt = torch.optim.Adam(model.parameters(), lr=0.05, eps=1e-7)
sched = torch.optim.lr_scheduler.LambdaLR(opt, lambda e: 1.0 / (1.0 + 5e-7 * e))
lossf = torch.nn.CrossEntropyLoss()


def epoch():
    opt.zero_grad(set_to_none=True)
    loss = lossf(model(Xt), yt)
    loss.backward()
    opt.step()
    sched.step()


secs = timed(epochs, epoch)
loss, acc = evaluate(model, lossf, Xt, yt)
print(f"torch {torch.__version__} threads {threads} epochs {epochs} hidden {hidden} points {points} "
      f"secs {secs:.3f} epochs_per_s {epochs / secs:.0f} loss {loss:.4f} acc {acc:.3f}")
