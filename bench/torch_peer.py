"""What the PyTorch peers in this folder share: the imports (and where to get them), the optional
whole numbers of their command lines, the network, the timed loop, and the loss and accuracy over
the whole set afterwards."""
import os, sys, time
try:
    import numpy as np
    import torch
except ImportError as e:
    sys.exit(f"{os.path.basename(sys.argv[0])}: {e}; it needs Debian's python3-torch and "
             "python3-numpy: apt-get install python3-torch, then run it with Debian's system python3")
from peer_data import blas_threads


def argument(index, default):
    """sys.argv[index] as a whole number, default where the command line stops before it."""
    return int(sys.argv[index]) if len(sys.argv) > index else default


def set_threads(threads):
    """torch's thread count, and the BLAS's: torch.set_num_threads leaves the BLAS it calls for
    the products (Debian's torch reaches OpenBLAS through libblas.so.3) at its own count, every
    core. Returns the BLAS libraries as 'name kernel threads'."""
    torch.set_num_threads(threads)
    return blas_threads(threads)


def classifier(inputs, hidden, classes):
    """inputs -> hidden -> ReLU -> classes, initialized from torch's seed 0."""
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Linear(inputs, hidden), torch.nn.ReLU(),
                               torch.nn.Linear(hidden, classes))


def timed(epochs, epoch):
    """The seconds that `epochs` calls of epoch() take, and nothing else."""
    start = time.perf_counter()
    for _ in range(epochs):
        epoch()
    return time.perf_counter() - start


def evaluate(model, lossf, X, y):
    """(loss, accuracy) of model over all of X against the labels y, without gradients."""
    with torch.no_grad():
        out = model(X)
        return lossf(out, y).item(), (out.argmax(1) == y).float().mean().item()
