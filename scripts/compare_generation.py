#!/usr/bin/env python3
"""Our generation speed beside a peer engine's figure, per thread.

Runs the worker-pool benchmark with the reference terrain mod, each chunk lit as it
arrives (bench_genpool's BM_PoolRegionLit, a 20 x 20 x 20 chunk region around the surface)
on 1 and on 8 workers, turns chunks per second into blocks per second per thread (a 16^3
chunk is 4,096 blocks) and prints our figure, the peer's and their ratio.

Our generation runs on the workers and the lighting of each chunk on the simulation
thread, where the peer does both on one thread. So "per thread" is read two ways, and the
ratio is taken on the lower: chunks per second divided by the workers, and chunks per
second of processor time, the workers' and the simulation thread's added up (what one
core makes when it does both jobs, as the peer's one thread does).

The peer's figures are given in 16^3 chunks per second per thread, the unit a peer engine
reports its own generation in (16^3 node blocks); they are converted the same way. The
default for one thread, 2,504, was measured earlier on this machine class; there is no
default for 8 threads (a peer's per-thread rate falls as it adds threads): without
--peer-8 that row shows our figure alone.

Usage: scripts/compare_generation.py [--peer-1 N] [--peer-8 N] [--build-dir DIR] [--no-build]
"""

import argparse
import json
import os
import subprocess
import sys

BLOCKS_PER_CHUNK = 16 * 16 * 16
GOAL = 2.0


def main() -> int:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer-1", type=float, default=2504.0,
                        help="the peer at 1 thread, 16^3 chunks per second per thread")
    parser.add_argument("--peer-8", type=float, default=None,
                        help="the peer at 8 threads, 16^3 chunks per second per thread")
    parser.add_argument("--build-dir", default=os.path.join(root, "build", "release"))
    parser.add_argument("--no-build", action="store_true", help="use the built benchmark as is")
    parser.add_argument("--min-time", default="2.0", help="seconds per measurement")
    args = parser.parse_args()
    peer = {1: args.peer_1, 8: args.peer_8}

    if not args.no_build:
        jobs = os.environ.get("JOBS", "2")
        subprocess.run(["cmake", "--preset", "release"], cwd=root, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "--parallel", jobs,
                        "--target", "bench_genpool"], cwd=root, check=True)
    bench = os.path.join(args.build_dir, "bench", "bench_genpool")
    run = subprocess.run([bench, "--benchmark_filter=BM_PoolRegionLit/",
                          "--benchmark_format=json", f"--benchmark_min_time={args.min_time}"],
                         cwd=root, check=True, capture_output=True, text=True)
    report = json.loads(run.stdout)

    ours = {}
    for entry in report["benchmarks"]:
        if "error_occurred" in entry and entry["error_occurred"]:
            print(f"{entry['name']}: {entry.get('error_message', 'failed')}", file=sys.stderr)
            return 1
        threads = int(entry["name"].split("/")[1])
        ours[threads] = (entry["chunks_per_s"], entry.get("chunks_per_cpu_s"))

    print("generation with lighting, reference terrain mod, 20 x 20 x 20 chunks around the surface")
    print(f"{'threads':>7}  {'ours chunks/s':>13}  {'per worker':>10}  {'per processor':>13}  "
          f"{'ours blocks/s/thread':>20}  {'peer blocks/s/thread':>20}  {'ratio':>6}  goal {GOAL:g}x")
    for threads in (1, 8):
        if threads not in ours:
            print(f"{threads:>7}  no measurement", file=sys.stderr)
            return 1
        rate, per_cpu = ours[threads]
        per_worker = rate / threads
        per_thread = per_worker if per_cpu is None else min(per_worker, per_cpu)
        mine = per_thread * BLOCKS_PER_CHUNK
        cpu_text = "-" if per_cpu is None else f"{per_cpu:,.0f}"
        row = (f"{threads:>7}  {rate:>13,.0f}  {per_worker:>10,.0f}  {cpu_text:>13}  "
               f"{mine:>20,.0f}")
        if peer[threads] is None:
            print(f"{row}  {'(--peer-8)':>20}")
            continue
        theirs = peer[threads] * BLOCKS_PER_CHUNK
        ratio = mine / theirs
        print(f"{row}  {theirs:>20,.0f}  {ratio:>5.2f}x  {'met' if ratio >= GOAL else 'not met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
