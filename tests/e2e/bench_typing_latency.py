"""Latency of dictation end to end under Wine: from the scripted phone writing one "type" line
of 100 characters to the last character arriving in the focused EDIT of typesink.exe (the
control's own change time, so polling adds nothing). Not collected by a plain `pytest
tests/e2e`; run it by name:

    ORV_E2E_LINK=1 ORV_BIN_DIR=$PWD/build/windows python3 -m pytest -q -s tests/e2e/bench_typing_latency.py

ORV_BENCH_RUNS (default 200) sets the runs per typing method; ORV_BENCH_MODES (default
"keys,clipboard") the methods. Prints p50, p99 and the extremes per method."""

from __future__ import annotations

import os
import statistics
import time

import pytest

from conftest import start_typist

pytestmark = pytest.mark.link

RUNS = int(os.environ.get("ORV_BENCH_RUNS", "200"))
MODES = [m for m in os.environ.get("ORV_BENCH_MODES", "keys,clipboard").split(",") if m]

# 100 characters: letters, capitals (Shift runs), digits and punctuation; no line break.
LINE = ("The quick brown fox jumps over the lazy dog, then 42 more foxes run past. "
        "Done at 10:30, okay? Yes!!")
assert len(LINE) == 100


def percentile(sorted_ms: list[float], q: float) -> float:
    # Nearest rank.
    k = max(0, min(len(sorted_ms) - 1, int(round(q / 100 * len(sorted_ms) + 0.5)) - 1))
    return sorted_ms[k]


@pytest.mark.parametrize("mode", MODES)
def test_type_line_latency(wine, tmp_path_factory, mode):
    t = start_typist(wine, tmp_path_factory.mktemp(f"bench-{mode}"), mode)
    try:
        lat = []
        phone = t.signed_in()
        for i in range(RUNS):
            t.sink.focus()
            sent = time.time_ns()
            phone.send({"t": "type", "text": LINE})
            end = time.monotonic() + 30
            while True:
                got = t.sink.read()
                if got is not None and got[1] == LINE:
                    break
                assert time.monotonic() < end, f"run {i}: the line did not arrive: {got!r}"
                time.sleep(0.002)
            lat.append((got[0] - sent) / 1e6)
            if i % 50 == 49:
                phone = t.signed_in()  # a ping keeps the sign-in fresh
        lat.sort()
        print(f"\n{mode}: {len(lat)} runs of a {len(LINE)}-character \"type\": "
              f"p50 {percentile(lat, 50):.1f} ms, p99 {percentile(lat, 99):.1f} ms, "
              f"min {lat[0]:.1f} ms, max {lat[-1]:.1f} ms, mean {statistics.fmean(lat):.1f} ms")
        assert all(x > 0 for x in lat), "a change time before the send: clocks disagree"
    finally:
        t.close()
