"""What the idle program costs the PC: its private memory against a plain Win32 window program
(typetarget.exe) in the same Wine session, and that it does not wake while a signed-in phone
says nothing. Both read /proc of the Linux process that runs each Windows program."""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import find_helper, pair_by_box, window_texts, windows_processes

pytestmark = pytest.mark.link

DEVICE = "Idle phone"
# More than a bare window program may hold; what the program's own work needs fits easily.
EXTRA_PRIVATE_MB = 15
IDLE_SECONDS = 10.0
# Over IDLE_SECONDS the idle program may use this much CPU and switch threads in this often, all
# its threads together: a keep-alive (every 20 s) costs a few ms and a few dozen switches under
# Wine; a wait cut into slices of a fraction of a second costs more than both. The island's frame
# timer (below) came to 50 ms under Wine in a CI run, and 100 ms on a machine under load.
IDLE_CPU_SECONDS = 0.1
IDLE_SWITCHES = 100
# The looks the program takes on a schedule, as designed, and what each may cost in thread switches:
# every call in them is a wineserver round trip under Wine (a switch each), where Windows answers in
# user mode or with one system call. The timer thread takes the foreground look every 400 ms and the
# presence poll every second (35 looks in 10 s, about 4 switches each); the UI thread runs the
# island's frame timer every 100 ms while the island shows (about 13 switches a calm frame: the
# message, the pointer, the mouse button, the screen every fourth frame). The download and battery
# look every 8 s (two in 10 s: the Downloads folder listed, the power status read) costs up to 30
# switches each. A new poll, or a schedule run faster than designed (calm frames at the fast 33 ms
# rate), goes past these.
SCHEDULED_SWITCHES = {"timer": 35 * 6 + 2 * 30, "uiThread": 100 * 18}
SETTLE_SECONDS = 3.0


def private_kb(pid: int) -> int:
    """Private memory in kB: pages no other process shares (file pages of the image included,
    which is where debug sections read into memory show)."""
    total = 0
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        name, _, rest = line.partition(":")
        if name in ("Private_Clean", "Private_Dirty", "Private_Hugetlb"):
            total += int(rest.split()[0])
    return total


def cpu_ticks(pid: int) -> int:
    # Fields after the command name, which may hold blanks: utime and stime are 14 and 15.
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_switches(pid: int) -> dict[str, int]:
    """Context switches so far, by thread ("tid name")."""
    out = {}
    for t in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = t.joinpath("comm").read_text().strip()
            status = t.joinpath("status").read_text()
        except OSError:
            continue  # the thread ended
        out[f"{t.name} {name}"] = sum(int(line.split()[1]) for line in status.splitlines()
                                      if "ctxt_switches:" in line)
    return out


def the_process(env: dict, exe: str) -> int:
    end = time.monotonic() + 20
    while True:
        pids = windows_processes(env, exe)
        if len(pids) == 1:
            return pids[0]
        assert time.monotonic() < end, f"{len(pids)} processes run {exe}: {pids}"
        time.sleep(0.2)


@pytest.fixture
def idle_program(start_program, wine):
    """The program with one phone signed in and then quiet; yields its Linux pid."""
    prog = start_program("--autostart")
    paired = pair_by_box(wine, prog, DEVICE)
    with paired.sign_in() as phone:
        phone.send({"t": "ping"})
        phone.expect("pong", 10)
        time.sleep(SETTLE_SECONDS)
        yield the_process(wine, "Orvalesca.exe")


@pytest.fixture
def window_program(wine, tmp_path):
    exe = find_helper("typetarget")
    with open(tmp_path / "typetarget-output.txt", "wb") as out:
        proc = subprocess.Popen(["wine", str(exe)], env=wine, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)
        try:
            assert window_texts(wine, "Type target", wait_ms=20000) is not None, "typetarget.exe showed no window"
            time.sleep(SETTLE_SECONDS)
            yield the_process(wine, exe.name)
        finally:
            # The Windows process ends with the program's `wineserver -k`; this ends the launcher.
            proc.terminate()
            proc.wait(10)


def test_idle_private_memory_is_near_a_plain_window_program(idle_program, window_program):
    prog_kb, base_kb = private_kb(idle_program), private_kb(window_program)
    print(f"\nprivate memory: Orvalesca.exe {prog_kb / 1024:.1f} MB, typetarget.exe {base_kb / 1024:.1f} MB, "
          f"difference {(prog_kb - base_kb) / 1024:.1f} MB")
    assert prog_kb - base_kb <= EXTRA_PRIVATE_MB * 1024, (
        f"Orvalesca.exe holds {prog_kb / 1024:.1f} MB private, typetarget.exe {base_kb / 1024:.1f} MB")


def test_the_idle_program_does_not_wake(idle_program):
    cpu0, sw0 = cpu_ticks(idle_program), thread_switches(idle_program)
    time.sleep(IDLE_SECONDS)
    ticks, sw1 = cpu_ticks(idle_program) - cpu0, thread_switches(idle_program)
    # Compared in clock ticks: in seconds, 5 ticks of 10 ms came out above 0.05.
    tick = os.sysconf("SC_CLK_TCK")
    used = ticks / tick
    woke = {k: n - sw0.get(k, 0) for k, n in sw1.items() if n - sw0.get(k, 0) > 0}
    busiest = ", ".join(f"{k}: {n}" for k, n in sorted(woke.items(), key=lambda kv: -kv[1])[:6])
    print(f"\nthe idle program over {IDLE_SECONDS:g} s: CPU {used * 1000:.0f} ms, {sum(woke.values())} switches ({busiest})")
    assert ticks <= round(IDLE_CPU_SECONDS * tick), f"{used * 1000:.0f} ms of CPU in {IDLE_SECONDS:g} s of idling ({busiest})"
    scheduled = {name: 0 for name in SCHEDULED_SWITCHES}
    others = 0
    for key, n in woke.items():
        name = key.split(" ", 1)[1]
        if name in scheduled:
            scheduled[name] += n
        else:
            others += n
    for name, n in scheduled.items():
        assert n <= SCHEDULED_SWITCHES[name], f"the {name} thread switched {n} times in {IDLE_SECONDS:g} s ({busiest})"
    assert others <= IDLE_SWITCHES, f"threads without a schedule switched {others} times in {IDLE_SECONDS:g} s ({busiest})"
