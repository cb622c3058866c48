"""Peer for the spiral's full-batch training written as a NumPy loop: 2 -> H -> ReLU -> 3,
softmax with categorical cross-entropy, Adam (rate 0.05, decay 5e-7, epsilon 1e-7), float32,
the forward and backward passes by hand as the library's layers compute them.
usage: /usr/bin/python3 bench/numpy_train.py [epochs] [hidden] [threads] [points]
Prints: threads, epochs, seconds for the training loop, epochs/s, final loss, accuracy."""
import sys, time
try:
    import numpy as np
except ImportError as e:
    sys.exit(f"numpy_train.py: {e}; it needs Debian's python3-numpy, run with /usr/bin/python3")
from numpy_peer import adam, evaluate, gradients


def argument(index, default):
    return int(sys.argv[index]) if len(sys.argv) > index else default


epochs, hidden, threads, points = argument(1, 10000), argument(2, 64), argument(3, 1), argument(4, 100)
try:
    import threadpoolctl
    threadpoolctl.threadpool_limits(threads, user_api="blas")
except ImportError:
    pass
rng = np.random.default_rng(0)
classes = 3
X = np.zeros((points * classes, 2), dtype=np.float32)
y = np.zeros(points * classes, dtype=np.int64)
for k in range(classes):
    r = np.arange(points, dtype=np.float32) / points
    theta = ((4.0 + r) + 4.0 * k) * 2.5
    X[k * points:(k + 1) * points, 0] = r * np.cos(theta) + rng.uniform(-0.15, 0.15, points)
    X[k * points:(k + 1) * points, 1] = r * np.sin(theta) + rng.uniform(-0.15, 0.15, points)
    y[k * points:(k + 1) * points] = k
onehot = np.eye(classes, dtype=np.float32)[y]
params = [rng.uniform(-1, 1, (2, hidden)).astype(np.float32), np.zeros(hidden, np.float32),
          rng.uniform(-1, 1, (hidden, classes)).astype(np.float32), np.zeros(classes, np.float32)]
optimizer = adam(params)
start = time.perf_counter()
for t in range(1, epochs + 1):
    optimizer.step(gradients(params, X, onehot), np.float32(0.05 / (1 + 5e-7 * (t - 1))))
secs = time.perf_counter() - start
loss, acc = evaluate(params, X, y)
print(f"numpy {np.__version__} threads {threads} epochs {epochs} hidden {hidden} points {points} "
      f"secs {secs:.3f} epochs_per_s {epochs / secs:.0f} loss {loss:.4f} acc {acc:.3f}")
