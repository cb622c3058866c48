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
n = X.shape[0]
onehot = np.eye(classes, dtype=np.float32)[y]
params = [rng.uniform(-1, 1, (2, hidden)).astype(np.float32), np.zeros(hidden, np.float32),
          rng.uniform(-1, 1, (hidden, classes)).astype(np.float32), np.zeros(classes, np.float32)]
m = [np.zeros_like(p) for p in params]
v = [np.zeros_like(p) for p in params]
b1, b2, eps = np.float32(0.9), np.float32(0.999), np.float32(1e-7)


def forward():
    h = np.maximum(X @ params[0] + params[1], 0)
    s = h @ params[2] + params[3]
    e = np.exp(s - s.max(1, keepdims=True))
    return h, e / e.sum(1, keepdims=True)


start = time.perf_counter()
for t in range(1, epochs + 1):
    h, p = forward()
    d = (p - onehot) / np.float32(n)
    dh = (d @ params[2].T) * (h > 0)
    grads = [X.T @ dh, dh.sum(0), h.T @ d, d.sum(0)]
    rate = np.float32(0.05 / (1 + 5e-7 * (t - 1)))
    c1, c2 = np.float32(1 - b1 ** t), np.float32(1 - b2 ** t)
    for i, g in enumerate(grads):
        m[i] = b1 * m[i] + (1 - b1) * g
        v[i] = b2 * v[i] + (1 - b2) * g * g
        params[i] -= rate * (m[i] / c1) / (np.sqrt(v[i] / c2) + eps)
secs = time.perf_counter() - start
_, p = forward()
loss = float(-np.log(np.clip(p[np.arange(n), y], 1e-7, 1 - 1e-7)).mean())
acc = float((p.argmax(1) == y).mean())
print(f"numpy {np.__version__} threads {threads} epochs {epochs} hidden {hidden} points {points} "
      f"secs {secs:.3f} epochs_per_s {epochs / secs:.0f} loss {loss:.4f} acc {acc:.3f}")
