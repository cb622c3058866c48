"""Peer for the training goal: the spiral classifier (2 -> H -> ReLU -> 3, softmax with
categorical cross-entropy, full batch) trained with Adam in PyTorch on the CPU.
usage: /usr/bin/python3 bench/torch_train.py [epochs] [hidden] [threads] [points]
Prints: threads, epochs, seconds for the training loop, epochs/s, final loss, accuracy."""
import math, sys, time
try:
    import numpy as np
    import torch
except ImportError as e:
    sys.exit(f"torch_train.py: {e}; it needs Debian's python3-torch and python3-numpy: "
             "apt-get install python3-torch, then run it with Debian's system python3")

epochs = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
hidden = int(sys.argv[2]) if len(sys.argv) > 2 else 64
threads = int(sys.argv[3]) if len(sys.argv) > 3 else 1
points = int(sys.argv[4]) if len(sys.argv) > 4 else 100
torch.set_num_threads(threads)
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
torch.manual_seed(0)
Xt, yt = torch.from_numpy(X), torch.from_numpy(y)
model = torch.nn.Sequential(torch.nn.Linear(2, hidden), torch.nn.ReLU(), torch.nn.Linear(hidden, classes))
opt = torch.optim.Adam(model.parameters(), lr=0.05, eps=1e-7)
sched = torch.optim.lr_scheduler.LambdaLR(opt, lambda e: 1.0 / (1.0 + 5e-7 * e))
lossf = torch.nn.CrossEntropyLoss()
start = time.perf_counter()
for epoch in range(epochs):
    opt.zero_grad(set_to_none=True)
    out = model(Xt)
    loss = lossf(out, yt)
    loss.backward()
    opt.step()
    sched.step()
secs = time.perf_counter() - start
with torch.no_grad():
    out = model(Xt)
    acc = (out.argmax(1) == yt).float().mean().item()
    loss = lossf(out, yt).item()
print(f"torch {torch.__version__} threads {threads} epochs {epochs} hidden {hidden} points {points} "
      f"secs {secs:.3f} epochs_per_s {epochs / secs:.0f} loss {loss:.4f} acc {acc:.3f}")
