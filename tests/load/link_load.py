"""The link under a hostile local network: many connections that never sign in, from 20 loopback
addresses (127.0.0.x stand for 20 peers), opened and held; lines of every bad shape; floods of
"pair_request"; meanwhile a signed-in phone keeps typing and a second phone pairs by code. The
program's memory, the phone's round trip and the pairing boxes are held to stated bounds, each bad
shape must end as the PC's reader ends it, and every held connection must be closed by the PC.

The driver runs against any target that listens on loopback: the host build's link server
(tests/load/linkhost.cpp, this file's command line) or Orvalesca.exe under Wine
(tests/e2e/test_link_load.py).

    python3 tests/load/link_load.py build/host/tests/orv_linkhost [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
import queue
import resource
import socket
import ssl
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "phone"))

import phone as phonelib  # noqa: E402

HOST = "127.0.0.1"
MiB = 1024 * 1024


@dataclass
class Scale:
    conns: int = 1000      # raw connections opened and held, spread over the sources
    sources: int = 20      # 127.0.0.2 ... 127.0.0.(1 + sources)
    bad_each: int = 6      # TLS connections per bad shape
    floods: int = 4        # connections sending "pair_request" again and again
    seconds: float = 30.0  # how long the phone types under load
    pause: float = 0.05    # between the phone's type-and-ping rounds


@dataclass
class Bounds:
    memory: int = 64 * MiB          # peak growth of the program's memory over its baseline
    round_trip: float = 1.0         # worst ping to pong of the signed-in phone, seconds
    boxes: int = 1                  # pairing boxes standing at once
    focus_per_code: int = 1         # times one code's box may take the focus
    limit_close: float = 8.0        # seconds from connect within which a line past the limit is closed
    leak: int = 2 * MiB             # live heap bytes left over once everything has gone (host)


@dataclass
class Report:
    baseline: int = 0
    peak: int = 0
    worst_rtt: float = 0.0
    rtts: list = field(default_factory=list)
    typed_sent: int = 0
    typed_landed: Optional[int] = None
    most_boxes: int = 0
    focus: Optional[dict] = None
    second_paired: bool = False
    second_paired_after: Optional[float] = None
    raw_held: int = 0
    turned_away: int = 0
    bad_ends: list = field(default_factory=list)
    left_over: Optional[int] = None
    problems: list = field(default_factory=list)

    def growth(self) -> int:
        return max(0, self.peak - self.baseline)

    def summary(self) -> str:
        rtts = sorted(self.rtts) or [0.0]
        p99 = rtts[min(len(rtts) - 1, int(len(rtts) * 0.99))]
        return (f"peak memory growth {self.growth() / MiB:.1f} MiB (baseline {self.baseline / MiB:.1f} MiB); "
                f"round trip worst {self.worst_rtt * 1000:.0f} ms, p99 {p99 * 1000:.0f} ms over {len(self.rtts)} pings; "
                f"type lines sent {self.typed_sent}, landed {self.typed_landed}; most boxes standing {self.most_boxes}"
                + (f" (opened {self.focus['opened']}, took the focus {self.focus['focused']}, most for one code "
                   f"{self.focus['perCode']}, on a new code {self.focus['onUpdate']})" if self.focus else "")
                + "; "
                f"second phone paired {self.second_paired}"
                + (f" after {self.second_paired_after:.1f} s" if self.second_paired_after is not None else "")
                + f"; bad shapes ended right {sum(e.right for e in self.bad_ends)} of {len(self.bad_ends)}"
                + f"; raw connections closed by the PC {self.turned_away} of {self.raw_held}"
                + (f"; live heap left over {self.left_over / 1024:.0f} KiB" if self.left_over is not None else ""))


class Target:
    """What the driver needs of the program under load."""
    port: int
    fp: str

    def memory(self) -> int:
        """The program's memory now, in bytes (heap or resident, as the target measures)."""
        raise NotImplementedError

    def peak_memory(self) -> Optional[int]:
        """The target's own peak since reset_peak, when it keeps one."""
        return None

    def reset_peak(self) -> None:
        pass

    def boxes(self) -> int:
        """Pairing boxes standing now."""
        raise NotImplementedError

    def most_boxes(self) -> Optional[int]:
        return None

    def focus(self) -> Optional[dict]:
        """How the pairing boxes took the focus, when the target counts it: windows opened, focus
        takes, the most for one code and those by a box already standing ("opened", "focused",
        "perCode", "onUpdate")."""
        return None

    def code_for(self, device: str, timeout: float) -> str:
        """The code shown for a pairing request of this device."""
        raise NotImplementedError

    def typed(self) -> Optional[int]:
        return None

    def connections(self) -> Optional[int]:
        return None

    def alive(self) -> bool:
        raise NotImplementedError


# -- the host build's server --

class HostTarget(Target):
    def __init__(self, exe: str):
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self._answers: "queue.Queue[dict]" = queue.Queue()
        self._codes: list[dict] = []
        self._lock = threading.Lock()
        first = json.loads(self.proc.stdout.readline())
        self.port, self.fp = first["port"], first["fp"]
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if "code" in msg:
                with self._lock:
                    self._codes.append(msg)
            else:
                self._answers.put(msg)

    def _ask(self, cmd: str) -> dict:
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        return self._answers.get(timeout=10)

    def stats(self) -> dict:
        return self._ask("stats")

    def memory(self) -> int:
        return self.stats()["live"]

    def peak_memory(self) -> Optional[int]:
        return self.stats()["peak"]

    def reset_peak(self) -> None:
        self.proc.stdin.write("peak\n")
        self.proc.stdin.flush()

    def boxes(self) -> int:
        return self.stats()["boxes"]

    def most_boxes(self) -> Optional[int]:
        return self.stats()["maxBoxes"]

    def focus(self) -> Optional[dict]:
        st = self.stats()
        return {"opened": st["opened"], "focused": st["focused"], "perCode": st["focusPerCode"],
                "onUpdate": st["focusOnUpdate"]}

    def code_for(self, device: str, timeout: float) -> str:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._lock:
                for c in reversed(self._codes):
                    if c["device"] == device:
                        return c["code"]
            time.sleep(0.05)
        raise TimeoutError(f"no code shown for {device!r}")

    def typed(self) -> Optional[int]:
        return self.stats()["typed"]

    def connections(self) -> Optional[int]:
        return self.stats()["conns"]

    def alive(self) -> bool:
        return self.proc.poll() is None

    def close(self) -> int:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(30)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(10)
        return self.proc.returncode


# -- connections from chosen loopback addresses --

def _tls_context() -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


_CTX = _tls_context()


def tls_from(source: str, port: int, timeout: float = 10.0) -> ssl.SSLSocket:
    raw = socket.create_connection((HOST, port), timeout=timeout, source_address=(source, 0))
    try:
        return _CTX.wrap_socket(raw, server_hostname=None)
    except BaseException:
        raw.close()
        raise


def read_until(s: ssl.SSLSocket, timeout: float, line: bool = False) -> tuple[bool, bytes]:
    """What the PC sends until it ends the connection, `timeout` passes or (line) a line is whole:
    whether it ended, and the bytes."""
    got = b""
    end = time.monotonic() + timeout
    while (left := end - time.monotonic()) > 0 and not (line and b"\n" in got):
        s.settimeout(left)
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        except (OSError, ssl.SSLError):
            return True, got
        if not data:
            return True, got
        got += data
    return False, got


def _items_line(n: int) -> bytes:
    return b'{"t":"pair_request","device":"x","items":[' + b",".join([b"{}"] * n) + b"]}\n"


PONG = b'{"t":"pong"}\n'

# Each bad shape: what it sends. "junk" then asks for a "pong"; "drip" sends a byte at a time.
BAD_SHAPES: dict[str, Optional[Callable[[ssl.SSLSocket], None]]] = {
    "oversized": lambda s: s.sendall(b'{"t":"pair_request","device":"' + b"x" * (1200 * 1024)),
    "oversized-line": lambda s: s.sendall(b'{"t":"ping","x":"' + b"y" * (60 * 1024) + b'"}\n'),
    "deep": lambda s: s.sendall(b"[" * 60000 + b"\n"),
    "items": lambda s: s.sendall(_items_line(21000)),
    "junk": lambda s: s.sendall(os.urandom(4096).replace(b"\n", b" ") + b"\n\x00\xff{{{\n"
                                + phonelib.encode({"t": "ping"})),
    "half": lambda s: s.sendall(b'{"t":"pair_request","dev'),
    "drip": None,
}

# How the PC ends each shape, by its reader before sign-in: more than the pre-sign-in limit
# (4 KiB) waiting without a line feed, or a longer line, closes the connection undecoded and
# unanswered, at once; a first line that has not come 10 s after the connect closes it
# (FIRST_LINE_WAIT); a line that is no record is dropped without an answer and the connection goes
# on. A connection waiting for sign-in may also be closed to make room for newer ones: that too
# ends it unanswered, and junk is tried again until the room has let it through.
AT_ONCE, CLOSED, ANSWERED = "closed at once", "closed", "answered"
SHOULD_END = {"oversized": AT_ONCE, "oversized-line": AT_ONCE, "deep": AT_ONCE, "items": AT_ONCE,
              "junk": ANSWERED, "half": CLOSED, "drip": CLOSED}
FIRST_LINE_WAIT = 10.0


@dataclass
class BadEnd:
    shape: str
    source: str
    end: str = "refused"  # "closed", "open" (still after the wait), "answered" or "refused"
    got: bytes = b""      # what the PC sent before the end
    after: float = 0.0    # seconds from the connect to the end
    tries: int = 0
    right: bool = False
    why: str = ""         # what was wrong, when it was

    def judge(self, bounds: "Bounds") -> None:
        want = SHOULD_END[self.shape]
        if want == ANSWERED:
            if self.end != "answered":
                self.why = f"{self.end} after {self.after:.1f} s, not answered (tried {self.tries} times)"
            elif self.got != PONG:
                self.why = f"answered {self.got[:120]!r}, not only the pong"
        elif self.end != "closed":
            self.why = f"{self.end}, not closed"
        elif self.got:
            self.why = f"closed after an answer {self.got[:120]!r}"
        elif want == AT_ONCE and self.after >= bounds.limit_close:
            self.why = f"closed only {self.after:.1f} s after its connect, not by the line limit"
        self.right = not self.why


def _bad_once(shape: str, source: str, port: int, stop: threading.Event, r: BadEnd) -> None:
    r.tries += 1
    r.end, r.got, r.after = "refused", b"", 0.0
    try:
        s = tls_from(source, port)
    except (OSError, ssl.SSLError):
        return
    t0 = time.monotonic()
    try:
        if shape == "drip":
            line = b'{"t":"pair_request","device":"' + b"d" * 200 + b'"}\n'
            for b in line:
                if stop.is_set():
                    break
                s.sendall(bytes([b]))
                ended, got = read_until(s, 0.2)
                r.got += got
                if ended:
                    r.end = "closed"
                    return
        else:
            BAD_SHAPES[shape](s)
        ended, got = read_until(s, 15, line=shape == "junk")
        r.got += got
        r.end = "closed" if ended else "answered" if got.endswith(b"\n") else "open"
    except (OSError, ssl.SSLError):
        r.end = "closed"  # the PC ended it while the shape was still being sent
    finally:
        r.after = time.monotonic() - t0
        s.close()


def bad_connection(shape: str, source: str, port: int, stop: threading.Event, until: float) -> BadEnd:
    """One connection of a bad shape, tried again while it was turned away (or, for junk, closed
    before its pong) and the load lasts."""
    r = BadEnd(shape, source)
    while True:
        _bad_once(shape, source, port, stop, r)
        again = r.end == "refused" or (shape == "junk" and r.end == "closed")
        if not again or time.monotonic() >= until:
            return r
        time.sleep(1)


def pair_flood(source: str, port: int, n: int, stop: threading.Event) -> int:
    """Asks for a code again and again on one connection, reconnecting when it ends."""
    asked = 0
    while not stop.is_set():
        try:
            s = tls_from(source, port)
        except (OSError, ssl.SSLError):
            time.sleep(0.5)
            continue
        try:
            s.settimeout(0.2)
            while not stop.is_set():
                s.sendall(phonelib.encode({"t": "pair_request", "device": f"Flood {n}"}))
                asked += 1
                try:
                    if not s.recv(65536):
                        break
                except socket.timeout:
                    pass
        except (OSError, ssl.SSLError):
            pass
        finally:
            s.close()
    return asked


def hold_raw(sources: list[str], port: int, count: int, held: list, spread: float, done: list) -> None:
    """Opens `count` plain TCP connections round the sources within `spread` seconds, and keeps them;
    done gets the time the last was opened."""
    gap = spread / max(1, count)
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((sources[i % len(sources)], 0))
        s.setblocking(False)
        try:
            s.connect((HOST, port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            continue
        held.append(s)
        done[:] = [time.monotonic()]
        time.sleep(gap)


def _closed(s: socket.socket) -> bool:
    """The PC has ended this raw connection (whatever it sent before)."""
    try:
        while True:
            if not s.recv(65536):
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def count_closed(held: list, until: float) -> int:
    """How many of the raw connections the PC has closed, waiting until all are or `until`."""
    while True:
        n = sum(_closed(s) for s in held)
        if n == len(held) or time.monotonic() >= until:
            return n
        time.sleep(0.5)


# -- the run --

def pair_phone(target: Target, device: str, timeout: float) -> tuple[phonelib.Phone, str, str]:
    """Pairs a phone by the code the PC shows; retries while the PC says to wait."""
    end = time.monotonic() + timeout
    pid = phonelib.new_pid()
    p = phonelib.Phone(HOST, target.port, target.fp).connect()
    try:
        while True:
            p.send({"t": "pair_request", "device": device})
            try:
                p.expect("pair_code_shown", 5)
                break
            except phonelib.Refused:
                if time.monotonic() > end:
                    raise
                time.sleep(1)
        code = target.code_for(device, max(1.0, end - time.monotonic()))
        token = p._pair({"t": "pair", "code": code, "pid": pid, "device": device}, pid, 10)
        p.expect("welcome", 10)
        return p, token, pid
    except BaseException:
        p.close()
        raise


def run(target: Target, scale: Scale, bounds: Bounds, log: Callable[[str], None] = print) -> Report:
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    r = Report()
    sources = [f"127.0.0.{2 + i}" for i in range(scale.sources)]
    # Each bad connection from an address of its own, past those of the held ones: a room made for
    # newer connections then takes from the crowded addresses first.
    bad_sources = [f"127.0.0.{2 + scale.sources + i}" for i in range(len(BAD_SHAPES) * scale.bad_each)]

    phone, token, pid = pair_phone(target, "Load phone", 30)
    phone.close()
    phone = phonelib.Phone(HOST, target.port, target.fp).connect()
    phone.hello(token, pid, device="Load phone")
    typed_before = target.typed()
    time.sleep(0.5)
    target.reset_peak()
    r.baseline = target.memory()
    log(f"load: baseline {r.baseline / MiB:.1f} MiB")

    stop = threading.Event()
    peak = [r.baseline]
    boxes = [0]

    def watch():
        while not stop.is_set():
            try:
                peak[0] = max(peak[0], target.memory())
                boxes[0] = max(boxes[0], target.boxes())
            except Exception as e:  # the target may be busy; one sample less
                r.problems.append(f"sample: {e}")
            time.sleep(0.1)

    held: list = []
    raw_done = [time.monotonic()]
    second: dict = {}

    def second_phone():
        time.sleep(3)
        t0 = time.monotonic()
        try:
            p, _, _ = pair_phone(target, "Second phone", scale.seconds - 5)
            second["after"] = time.monotonic() - t0
            p.close()
        except Exception as e:
            second["error"] = repr(e)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    spread = scale.seconds / 3
    holder = threading.Thread(target=hold_raw, args=(sources, target.port, scale.conns, held, spread, raw_done),
                              daemon=True)
    holder.start()
    pool = ThreadPoolExecutor(max_workers=len(BAD_SHAPES) * scale.bad_each + scale.floods + 2)
    # Junk is tried again until the held connections have had their first-line wait and gone.
    until = time.monotonic() + max(scale.seconds, spread + FIRST_LINE_WAIT + 5)
    bad = [pool.submit(bad_connection, shape, bad_sources[k * scale.bad_each + i], target.port, stop, until)
           for k, shape in enumerate(BAD_SHAPES) for i in range(scale.bad_each)]
    floods = [pool.submit(pair_flood, sources[n % len(sources)], target.port, n, stop) for n in range(scale.floods)]
    pairing = pool.submit(second_phone)

    end = time.monotonic() + scale.seconds
    k = 0
    try:
        while time.monotonic() < end:
            k += 1
            phone.send({"t": "type", "text": f"load {k} "})
            r.typed_sent += 1
            t0 = time.monotonic()
            phone.send({"t": "ping"})
            phone.expect("pong", 10)
            rtt = time.monotonic() - t0
            r.rtts.append(rtt)
            r.worst_rtt = max(r.worst_rtt, rtt)
            time.sleep(scale.pause)
    except Exception as e:
        r.problems.append(f"the signed-in phone failed: {e!r}")
    holder.join()
    # Each held connection sends nothing, so the PC ends it at the latest its first-line wait after
    # the connect (or sooner, turned away or making room).
    r.raw_held = len(held)
    r.turned_away = count_closed(held, raw_done[0] + FIRST_LINE_WAIT + 5)
    stop.set()
    pairing.result()
    r.bad_ends = [f.result() for f in bad]
    for e in r.bad_ends:
        e.judge(bounds)
    for f in floods:
        f.result()
    pool.shutdown()
    watcher.join()
    time.sleep(1)  # the last lines reach the log
    own_peak = target.peak_memory()
    r.peak = max(peak[0], own_peak or 0)
    most = target.most_boxes()
    r.most_boxes = max(boxes[0], most or 0)
    r.focus = target.focus()
    typed_after = target.typed()
    if typed_after is not None and typed_before is not None:
        r.typed_landed = typed_after - typed_before
    r.second_paired = "after" in second
    r.second_paired_after = second.get("after")
    if "error" in second:
        r.problems.append(f"the second phone did not pair: {second['error']}")
    for shape in BAD_SHAPES:
        ends = [e for e in r.bad_ends if e.shape == shape]
        log(f"load: {shape}: " + ", ".join(f"{e.end} after {e.after:.1f} s"
                                          + (f" ({e.tries} tries)" if e.tries > 1 else "") for e in ends))

    for s in held:
        s.close()
    phone.close()
    if target.connections() is not None:
        end = time.monotonic() + 60
        while target.connections() and time.monotonic() < end:
            time.sleep(0.2)
        time.sleep(0.5)
        r.left_over = target.memory() - r.baseline
    log("load: " + r.summary())

    if not target.alive():
        r.problems.append("the program is gone")
    if r.growth() >= bounds.memory:
        r.problems.append(f"peak memory grew {r.growth() / MiB:.1f} MiB, bound {bounds.memory / MiB:.0f} MiB")
    if r.worst_rtt >= bounds.round_trip:
        r.problems.append(f"a round trip took {r.worst_rtt * 1000:.0f} ms, bound {bounds.round_trip * 1000:.0f} ms")
    if r.typed_landed is not None and r.typed_landed != r.typed_sent:
        r.problems.append(f"{r.typed_sent} type lines sent, {r.typed_landed} landed")
    if r.most_boxes > bounds.boxes:
        r.problems.append(f"{r.most_boxes} pairing boxes stood at once, bound {bounds.boxes}")
    if r.focus is not None:
        if r.focus["perCode"] > bounds.focus_per_code:
            r.problems.append(f"one code's box took the focus {r.focus['perCode']} times, "
                              f"bound {bounds.focus_per_code}")
        if r.focus["onUpdate"]:
            r.problems.append(f"a standing box took the focus {r.focus['onUpdate']} times when its code was replaced")
    for e in r.bad_ends:
        if not e.right:
            r.problems.append(f"bad shape {e.shape} from {e.source}: {e.why}")
    if r.raw_held != scale.conns:
        r.problems.append(f"only {r.raw_held} of {scale.conns} raw connections could be opened")
    if r.turned_away != r.raw_held:
        r.problems.append(f"{r.raw_held - r.turned_away} of {r.raw_held} raw connections still open "
                          f"{FIRST_LINE_WAIT + 5:.0f} s after the last was opened")
    if r.left_over is not None and r.left_over > bounds.leak:
        r.problems.append(f"{r.left_over / 1024:.0f} KiB of live heap left over, bound {bounds.leak / 1024:.0f} KiB")
    return r


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe", help="the host link server (build/host/tests/orv_linkhost)")
    ap.add_argument("--quick", action="store_true", help="a short run")
    args = ap.parse_args(argv)
    scale = Scale(seconds=12, conns=400, bad_each=2, floods=2) if args.quick else Scale()
    # A sanitized build pays several times over for every thread and allocation.
    bounds = Bounds(round_trip=1.5)
    target = HostTarget(args.exe)
    try:
        r = run(target, scale, bounds)
    finally:
        rc = target.close()
    if rc not in (0, None):
        r.problems.append(f"the server ended with {rc}")
    for p in r.problems:
        print("load: FAILED: " + p)
    print("load: " + ("passed" if not r.problems else "failed"))
    return 1 if r.problems else 0


if __name__ == "__main__":
    sys.exit(main())
