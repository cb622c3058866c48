"""What the NumPy peers (bench/numpy_train.py, bench/numpy_train_data.py) share: inputs ->
hidden -> ReLU -> classes with softmax and categorical cross-entropy, its forward and backward
passes by hand as the library's layers compute them, and Adam, all in float32. The parameters
are a list [w1 (inputs x hidden), b1 (hidden), w2 (hidden x classes), b2 (classes)]."""
import numpy as np


def forward(params, X):
    """X (rows x inputs) -> the hidden layer after ReLU (rows x hidden), probabilities (rows x classes)."""
    h = np.maximum(X @ params[0] + params[1], 0)
    s = h @ params[2] + params[3]
    e = np.exp(s - s.max(1, keepdims=True))  # the shift only keeps exp finite
    return h, e / e.sum(1, keepdims=True)


def gradients(params, X, onehot):
    """The gradients of the mean loss over the rows of X (onehot: rows x classes), in params' order."""
    h, p = forward(params, X)
    d = (p - onehot) / np.float32(X.shape[0])
    dh = (d @ params[2].T) * (h > 0)
    return [X.T @ dh, dh.sum(0), h.T @ d, d.sum(0)]


def evaluate(params, X, y):
    """(loss, accuracy) over all of X against the labels y."""
    _, p = forward(params, X)
    loss = float(-np.log(np.clip(p[np.arange(X.shape[0]), y], 1e-7, 1 - 1e-7)).mean())
    return loss, float((p.argmax(1) == y).mean())


class adam:
    """Adam over params (beta1 0.9, beta2 0.999, epsilon 1e-7): step(grads, rate) updates them in place."""

    def __init__(self, params):
        self.params, self.t = params, 0
        self.m = [np.zeros_like(p) for p in params]
        self.v = [np.zeros_like(p) for p in params]
        self.b1, self.b2, self.eps = np.float32(0.9), np.float32(0.999), np.float32(1e-7)

    def step(self, grads, rate):
        self.t += 1
        b1, b2, m, v = self.b1, self.b2, self.m, self.v
        c1, c2 = np.float32(1 - b1 ** self.t), np.float32(1 - b2 ** self.t)
        for i, g in enumerate(grads):
            m[i] = b1 * m[i] + (1 - b1) * g
            v[i] = b2 * v[i] + (1 - b2) * g * g
            self.params[i] -= rate * (m[i] / c1) / (np.sqrt(v[i] / c2) + self.eps)
