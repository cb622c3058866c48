#!/usr/bin/env python3
"""The products against Eigen, as ratios measured side by side, round after round.

A shared machine's speed swings by a third from one second to the next, so single figures say
little; a ratio between two benchmarks of one run holds far better. Each round runs, in one
process each, the serial 256^3 and 1024^3 products and the parallel 1024^3 ones on every
kernel path beside baseline Eigen (matmul_bench, then matmul_bench_o2), then Eigen built with
-march=native (eigen_native_bench). It prints the median GFLOP/s of each and the median, lowest
and highest of its per-round ratios to baseline Eigen of the same build and to native Eigen.
--serial leaves out the parallel products (and their seven-thread Eigen), so that the serial
ones run beside Eigen without threads spinning between them. A measurement, not a test. From
the repo root, after `cmake --workflow --preset bench`:
    bench/matmul_compare.py [--serial] [ROUNDS, default 9]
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
PATHS = r'^(avx512|avx2|baseline)/'


def run(binary, pattern):
    """{name: GFLOP/s} of one run of binary over the benchmarks matching pattern."""
    out = subprocess.run([os.path.join(BENCH, binary), '--benchmark_filter=' + pattern,
                          '--benchmark_min_time=0.2', '--benchmark_format=json'],
                         check=True, capture_output=True, text=True).stdout
    return {b['name'].split('/m:')[0]: b['GFLOP']
            for b in json.loads(out)['benchmarks'] if 'GFLOP' in b}


def eigen_of(name):
    """The Eigen benchmark of name's shape and thread count."""
    _, product, size = name.split('/')
    threads = 'one_thread' if product == 'matmul' else 'seven_threads'
    return 'eigen/%s/%s' % (threads, size)


def main():
    parser = argparse.ArgumentParser(description='The products against Eigen, round after round.')
    parser.add_argument('rounds', nargs='?', type=int, default=9)
    parser.add_argument('--serial', action='store_true', help='the serial products only')
    args = parser.parse_args()
    products = SERIAL if args.serial else '%s|%s' % (SERIAL, PARALLEL)
    eigen = EIGEN_SERIAL if args.serial else EIGEN
    builds = ['matmul_bench', 'matmul_bench_o2']
    ratios, figures = {}, {}
    for _ in range(args.rounds):
        native = run('eigen_native_bench', eigen)
        for build in builds:
            g = run(build, '%s(%s)|%s' % (PATHS, products, eigen))
            for name, rate in g.items():
                figures.setdefault((build, name), []).append(rate)
                if name.startswith('eigen/'):
                    continue
                ratios.setdefault((build, name, 'eigen'), []).append(rate / g[eigen_of(name)])
                ratios.setdefault((build, name, 'native'), []).append(
                    rate / native[eigen_of(name)])
        for name, rate in native.items():
            figures.setdefault(('eigen_native_bench', name), []).append(rate)

    print('%d rounds; GFLOP/s medians, ratios as median (lowest-highest)' % args.rounds)
    for (build, name), rates in sorted(figures.items()):
        line = '%-18s %-32s %6.1f' % (build, name, statistics.median(rates))
        for against in ('eigen', 'native'):
            r = ratios.get((build, name, against))
            if r:
                line += '   %s %.2fx (%.2f-%.2f)' % (against, statistics.median(r), min(r),
                                                     max(r))
        print(line)


if __name__ == '__main__':
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    main()
