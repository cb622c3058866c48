#!/usr/bin/env python3
"""The products against Eigen and against the core's unfused peak, as ratios measured side by
side, round after round.

A shared machine's speed swings by a third from one second to the next, so single figures say
little; a ratio between two benchmarks of one run holds far better. Each round runs, in one
process each, the unfused peak (matmul_bench's `peak`, bench/unfused_peak.hpp), the serial
256^3 and 1024^3 products and the parallel 1024^3 ones on every kernel path beside baseline
Eigen (matmul_bench, then matmul_bench_o2), then Eigen built with -march=native
(eigen_native_bench). It prints the median GFLOP/s of each, the median, lowest and highest of its
per-round ratios to baseline Eigen of the same build and to native Eigen, and its median share
of the same round's peak (of seven times the peak for the seven-thread products).
--serial leaves out the parallel products (and their seven-thread Eigen), so that the serial
ones run beside Eigen without threads spinning between them; --training times instead the
training's shapes of the spiral and of digits, forward (matmul) and backward
(matmul_transposed_a and _b), on one thread. A measurement, not a test. From the repo root,
after `cmake --workflow --preset bench`:
    bench/matmul_compare.py [--serial | --training] [ROUNDS, default 9]
"""
import argparse
import json
import os
import statistics
import subprocess

BENCH = 'build/bench/bench'
SERIAL = r'matmul/n:(256|1024)/'
PARALLEL = r'matmul_(rows|collapse)_omp/n:1024/'
EIGEN = r'^eigen/(one_thread/n:(256|1024)|seven_threads/n:1024)/'
EIGEN_SERIAL = r'^eigen/one_thread/n:(256|1024)/'
TRAINING = r'(matmul/n:(300/m:(2/p:64|64/p:3)|1437|32)/|matmul_transposed_[ab]/)'
EIGEN_TRAINING = r'^eigen/(one_thread/n:(300/m:(2/p:64|64/p:3)|1437|32)/|matmul_transposed_[ab]/)'
PATHS = r'^(avx512|avx2|baseline)/'
PEAK = r'^peak'


def run(binary, pattern):
    """{name: GFLOP/s} of one run of binary over the benchmarks matching pattern."""
    out = subprocess.run([os.path.join(BENCH, binary), '--benchmark_filter=' + pattern,
                          '--benchmark_min_time=0.2', '--benchmark_format=json'],
                         check=True, capture_output=True, text=True).stdout
    return {b['name'].replace('/real_time', ''): b['GFLOP']
            for b in json.loads(out)['benchmarks'] if 'GFLOP' in b}


def eigen_of(name):
    """The Eigen benchmark of name's product, shape and thread count."""
    _, product, shape = name.split('/', 2)
    if product.startswith('matmul_transposed'):
        return 'eigen/%s/%s' % (product, shape)
    threads = 'one_thread' if product == 'matmul' else 'seven_threads'
    return 'eigen/%s/%s' % (threads, shape)


def main():
    parser = argparse.ArgumentParser(description='The products against Eigen, round after round.')
    parser.add_argument('rounds', nargs='?', type=int, default=9)
    group = parser.add_mutually_exclusive_group()
    group.add_argument('--serial', action='store_true', help='the serial products only')
    group.add_argument('--training', action='store_true', help="the training's shapes")
    args = parser.parse_args()
    if args.training:
        products, eigen = TRAINING, EIGEN_TRAINING
    elif args.serial:
        products, eigen = SERIAL, EIGEN_SERIAL
    else:
        products, eigen = '%s|%s' % (SERIAL, PARALLEL), EIGEN
    builds = ['matmul_bench', 'matmul_bench_o2']
    ratios, figures = {}, {}
    for _ in range(args.rounds):
        native = run('eigen_native_bench', eigen)
        for build in builds:
            g = run(build, '%s|%s(%s)|%s' % (PEAK, PATHS, products, eigen))
            peak = g['peak']
            for name, rate in g.items():
                figures.setdefault((build, name), []).append(rate)
                if name == 'peak':
                    continue
                threads = 7 if '_omp/' in name or 'seven_threads' in name else 1
                ratios.setdefault((build, name, 'peak'), []).append(rate / (threads * peak))
                if name.startswith('eigen/'):
                    continue
                ratios.setdefault((build, name, 'eigen'), []).append(rate / g[eigen_of(name)])
                ratios.setdefault((build, name, 'native'), []).append(
                    rate / native[eigen_of(name)])
        for name, rate in native.items():
            figures.setdefault(('eigen_native_bench', name), []).append(rate)

    print('%d rounds; GFLOP/s medians, ratios as median (lowest-highest), share of the peak as '
          'median' % args.rounds)
    for (build, name), rates in sorted(figures.items()):
        line = '%-18s %-44s %6.1f' % (build, name, statistics.median(rates))
        r = ratios.get((build, name, 'peak'))
        if r:
            line += '   peak %3.0f%%' % (100 * statistics.median(r))
        for against in ('eigen', 'native'):
            r = ratios.get((build, name, against))
            if r:
                line += '   %s %.2fx (%.2f-%.2f)' % (against, statistics.median(r), min(r),
                                                     max(r))
        print(line)


if __name__ == '__main__':
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    main()
