"""Guards against work that grows faster than its input, whatever the load.

A guard never bounds wall time: it measures the same work on an input of
size n and on one of size 4n, and compares the two.  Linear work takes about
four times as long on the larger input, quadratic work sixteen times; the
guard allows ten.  What is measured is the processor time the process used
(time.process_time), not wall time: on a busy machine a short run may fit
between two preemptions while a longer one is preempted several times, which
inflates wall-time ratios by up to the load factor; processor time counts
only the work.  The runs alternate (small, large, small, large, ...) so that
both sizes see the same machine, and each size keeps its fastest run.
"""

import time

# Linear work grows about 4x from n to 4n, quadratic work 16x.
LIMIT = 10.0


def growth(run, small, large, rounds=3):
    """The least processor time of run(large) over that of run(small)."""
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for i, arg in enumerate((small, large)):
            started = time.process_time()
            run(arg)
            best[i] = min(best[i], time.process_time() - started)
    # A run too short to measure well counts as a millisecond.
    return best[1] / max(best[0], 1e-3)


def assert_linear(run, make, n, rounds=3):
    """Fails when run(make(4 * n)) takes more than LIMIT times run(make(n))."""
    ratio = growth(run, make(n), make(4 * n), rounds)
    assert ratio < LIMIT, f"4x the input took {ratio:.1f}x the time (linear work: about 4x)"
