"""Fixtures for the end-to-end tests: the real Orvalesca.exe under Wine, each start with a fresh
configuration folder, and the scripted phone (tools/phone).

Wine prefix: $WINEPREFIX when it is set (scripts/test exports the prefix its Windows tests
used; it is taken as it is, never made or wiped here), else a prefix of their own,
$ORV_E2E_WINEPREFIX or build/wine/e2e-prefix, made once with wineboot and then reused. The
prefix is a machine where the per-user install has happened: the program runs from its install
folder (a copy of the build's, refreshed when the build changes), where the firewall rule counts
as asked for. Ending a start means `wineserver -k` of that prefix (message boxes, the elevated
runs it may start), which must not reach the Windows tests of the same run or a program started
by hand (scripts/run uses the checkout's main prefix).

Tests marked `link` run when ORV_E2E_LINK=1 is set or `-m link` is given; otherwise they are
reported as skipped.
"""

from __future__ import annotations

import fcntl
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "phone"))

import phone as phonelib  # noqa: E402

TCP_PORT = phonelib.TCP_PORT
HOST = "127.0.0.1"
PAIR_BOX = "Orvalesca - pair phone"
START_TIMEOUT = float(os.environ.get("ORV_E2E_START_TIMEOUT", "60"))
TEXT_WAIT = 20.0


def end_process(proc: subprocess.Popen) -> None:
    """Ends a process this test started, by its own handle: politely, then for good."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def pytest_configure(config):
    config.addinivalue_line("markers", "link: drives the real Orvalesca.exe under Wine over the link")
    config.addinivalue_line("markers", "outside: can make the program send beyond loopback (a wake-up call's "
                                       "broadcast); runs only in a network namespace with nothing but loopback")


def loopback_only() -> bool:
    """Loopback is this network namespace's only interface: nothing sent here leaves the machine."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


LOG_TAIL = 60
_programs: list["Program"] = []
_call_started = 0.0


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_call(item):
    global _call_started
    _call_started = time.monotonic()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failing test shows the end of the log of each program that ran during it: a fault seen
    once in CI can be read there, not only guessed at."""
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    shown = [p for p in _programs if p.stopped_at is None or p.stopped_at >= _call_started]
    for n, prog in enumerate(shown, 1):
        tail = "\n".join(prog.log().splitlines()[-LOG_TAIL:])
        report.sections.append((f"program {n} log (last {LOG_TAIL} lines)", tail))


def _link_wanted(config) -> bool:
    if os.environ.get("ORV_E2E_LINK", "") not in ("", "0"):
        return True
    return "link" in (config.getoption("markexpr", "") or "").replace("not link", "")


def pytest_collection_modifyitems(config, items):
    if not loopback_only():
        outside = pytest.mark.skip(reason="sends beyond loopback: runs only in a private network namespace")
        for item in items:
            if "outside" in item.keywords:
                item.add_marker(outside)
    if _link_wanted(config):
        return
    skip = pytest.mark.skip(reason="link tests run with ORV_E2E_LINK=1 or -m link")
    for item in items:
        if "link" in item.keywords:
            item.add_marker(skip)


# -- Wine --

def _wine_env(prefix: Path, display: str) -> dict:
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": str(prefix),
        "WINEARCH": "win64",
        "WINEDEBUG": os.environ.get("WINEDEBUG", "-all") or "-all",
        "WINEDLLOVERRIDES": os.environ.get("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"),
        "DISPLAY": display,
    })
    return env


def _make_prefix(prefix: Path) -> None:
    ready = prefix / ".orvalesca-ready"
    if ready.exists():
        return
    prefix.parent.mkdir(parents=True, exist_ok=True)
    with open(str(prefix) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if ready.exists():
            return
        shutil.rmtree(prefix, ignore_errors=True)
        env = _wine_env(prefix, "")
        subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        subprocess.run(["wineserver", "-w"], env=env, timeout=300)
        private_folders(prefix)
        ready.touch()


USER_FOLDERS = ("Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos")


def private_folders(prefix: Path) -> None:
    """The user's folders as real folders inside the prefix, not Wine's links to the Linux home
    folder that every prefix shares (as scripts/wine-env does)."""
    for user in (prefix / "drive_c" / "users").iterdir():
        if user.name == "Public":
            continue
        for name in USER_FOLDERS:
            d = user / name
            if d.is_symlink():
                d.unlink()
                d.mkdir()


@pytest.fixture(scope="session")
def display():
    """$DISPLAY as scripts/test sets it, else a private Xvfb started (and ended) here."""
    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    for n in range(90, 141):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            break
    else:
        pytest.fail("no free X display for Xvfb")
    xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(50):
        if os.path.exists(f"/tmp/.X11-unix/X{n}"):
            break
        time.sleep(0.1)
    try:
        yield f":{n}"
    finally:
        xvfb.terminate()
        xvfb.wait(10)


@pytest.fixture(scope="session")
def wine(display):
    """The e2e prefix, ready; yields the environment for Wine commands."""
    if os.environ.get("WINEPREFIX"):
        prefix = Path(os.environ["WINEPREFIX"])
        if not (prefix / "system.reg").is_file():
            pytest.fail(f"WINEPREFIX={prefix} is not a ready Wine prefix (no system.reg)", pytrace=False)
    else:
        prefix = Path(os.environ.get("ORV_E2E_WINEPREFIX") or ROOT / "build" / "wine" / "e2e-prefix")
        _make_prefix(prefix)
    env = _wine_env(prefix, display)
    yield env
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL, timeout=60)


def run_wine(cmd: list[str], env: dict, timeout: float) -> tuple[int, str, str]:
    """Runs a Wine command to its end; returns the exit code, standard output and error."""
    # Files, not pipes: a wineserver or service that this wine process starts inherits its
    # standard handles and would hold a pipe open long after the command ended.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                           timeout=timeout)
        out.seek(0)
        err.seek(0)
        return r.returncode, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")


def winepath(env: dict, path: Path) -> str:
    rc, out, err = run_wine(["winepath", "-w", str(path)], env, timeout=60)
    out = out.strip()
    if rc != 0 or not out:
        raise RuntimeError(f"winepath failed for {path}: {err}")
    return out


def _bin_dir() -> Path:
    return Path(os.environ.get("ORV_BIN_DIR") or ROOT / "build" / "windows")


def prefix_user_dir(env: dict) -> Path:
    """The Wine user's profile folder of the prefix (C:\\users\\<name>)."""
    users = Path(env["WINEPREFIX"]) / "drive_c" / "users"
    for name in (os.environ.get("USER"), os.environ.get("LOGNAME")):
        if name and (users / name).is_dir():
            return users / name
    found = [u for u in users.iterdir() if u.is_dir() and u.name != "Public"]
    if len(found) != 1:
        pytest.fail(f"cannot tell the Wine user's folder among {[u.name for u in found]}", pytrace=False)
    return found[0]


def installed_exe(env: dict) -> Path:
    """Orvalesca.exe in the prefix's per-user install folder, copied from the build when it
    differs, with the marker that says the firewall rule was asked for."""
    folder = prefix_user_dir(env) / "AppData" / "Local" / "Programs" / "Orvalesca"
    built = _bin_dir() / "Orvalesca.exe"
    if not built.is_file():
        pytest.fail(f"{built} is missing: build the Windows program first (cmake --build --preset windows)")
    exe = folder / "Orvalesca.exe"
    folder.mkdir(parents=True, exist_ok=True)
    b = built.stat()
    try:
        e = exe.stat()
        same = e.st_size == b.st_size and int(e.st_mtime) == int(b.st_mtime)
    except FileNotFoundError:
        same = False
    if not same:
        fresh = folder / "Orvalesca.exe.copy"
        shutil.copy2(built, fresh)
        os.replace(fresh, exe)
    (folder / "firewall.asked").touch()
    return exe


def _prefix_processes(prefix: str, needle: str) -> list[int]:
    """Linux pids of Wine processes of this prefix whose command line names `needle`."""
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            cmd = Path(f"/proc/{d}/cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
            if needle.lower() not in cmd.lower():
                continue
            env = Path(f"/proc/{d}/environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"WINEPREFIX={prefix}".encode() in env:
            pids.append(int(d))
    return pids


def windows_processes(env: dict, exe_name: str) -> list[int]:
    """Linux pids of the processes of this prefix that run `exe_name` itself: Wine puts the
    Windows path of the image first on the command line (cmd.exe's line naming it is not it)."""
    pids = []
    for pid in _prefix_processes(env["WINEPREFIX"], exe_name):
        try:
            argv0 = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].decode("utf-8", "replace")
        except OSError:
            continue
        if argv0.replace("/", "\\").lower().rsplit("\\", 1)[-1] == exe_name.lower():
            pids.append(pid)
    return pids


def port_open(port: int, host: str = "127.0.0.1", timeout: float = 0.5) -> bool:
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def refuse_busy_port() -> None:
    """One Orvalesca at a time on tcp 47321: a start must not reach someone else's."""
    if port_open(TCP_PORT):
        pytest.fail("tcp 47321 already accepts connections before the start: another "
                    "Orvalesca (or another test run) is using it", pytrace=False)


class Program:
    """One start of Orvalesca.exe with its own configuration folder."""

    def __init__(self, env: dict, appdata: Path, args: list[str]):
        self.env = env
        self.appdata = appdata
        self.config_dir = appdata / "Orvalesca"
        self.log_path = self.config_dir / "orvalesca.log"
        self.cert_path = self.config_dir / "cert.pem"
        n = 1
        while (appdata.parent / f"wine-output-{n}.txt").exists():
            n += 1
        self.output_path = appdata.parent / f"wine-output-{n}.txt"
        exe = installed_exe(env)
        self.exe = exe
        # Wine escapes a double quote inside an argument as \" which cmd does not understand, so
        # the command goes as separate words; a word with a blank would be quoted whole, which
        # breaks "set" (temporary folders have none, and the build folder must not either).
        win_appdata, win_exe = winepath(env, appdata), winepath(env, exe)
        for w in (win_appdata, win_exe, *args):
            if " " in w or '"' in w:
                pytest.fail(f"cannot pass {w!r} through cmd: it holds a blank or a quote")
        self._out = open(self.output_path, "wb")
        self.proc = subprocess.Popen(["wine", "cmd", "/c", "set", f"APPDATA={win_appdata}&&", win_exe, *args],
                                     env=env, stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=subprocess.STDOUT)
        self.stopped_at: Optional[float] = None
        _programs.append(self)

    def log(self) -> str:
        """What the program logged: its log file and what reached its standard error."""
        parts = []
        for p in (self.log_path, self.output_path):
            try:
                parts.append(p.read_text(encoding="utf-8", errors="replace"))
            except FileNotFoundError:
                pass
        return "\n".join(parts)

    def cert_pem(self) -> str:
        return self.cert_path.read_text(encoding="ascii")

    def cert_fingerprint(self) -> str:
        return phonelib.pem_fingerprint(self.cert_pem())

    def running(self) -> bool:
        return bool(_prefix_processes(self.env["WINEPREFIX"], "orvalesca.exe"))

    def wait_listening(self, timeout: float) -> None:
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            if port_open(TCP_PORT):
                return
            # cmd may end before the program shows among the prefix's processes: a moment's grace.
            if self.proc.poll() is not None and time.monotonic() - start > 5 and not self.running():
                self._fail("Orvalesca.exe exited before it listened on tcp 47321")
            time.sleep(0.2)
        self._fail(f"Orvalesca.exe did not listen on tcp 47321 within {timeout:g} s")

    def _fail(self, why: str) -> None:
        log = self.log()
        tail = "\n".join(log.splitlines()[-40:]) or "(nothing logged)"
        pytest.fail(f"{why} (cmd exit code {self.proc.poll()}); log and output:\n{tail}",
                    pytrace=False)

    def stop(self) -> None:
        if self._out.closed:
            return
        self.stopped_at = time.monotonic()
        end_process(self.proc)
        # Everything else of this start (the installed copy, message boxes) lives in our prefix.
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL, timeout=60)
        self._out.close()
        end = time.monotonic() + 10
        while port_open(TCP_PORT) and time.monotonic() < end:
            time.sleep(0.2)


@pytest.fixture
def start_program(wine, tmp_path_factory):
    """Starts Orvalesca.exe and waits until it listens: start(*args) with a fresh configuration
    folder, start(*args, appdata=prog.appdata) again on the folder of an earlier start (which
    must have been stopped: prog.stop()). Every start is ended after the test."""
    started: list[Program] = []

    def start(*args: str, appdata: Optional[Path] = None, timeout: float = START_TIMEOUT) -> Program:
        refuse_busy_port()
        if appdata is None:
            appdata = tmp_path_factory.mktemp("start") / "AppData"
            appdata.mkdir()
        prog = Program(wine, appdata, list(args))
        started.append(prog)
        prog.wait_listening(timeout)
        return prog

    yield start
    for p in started:
        p.stop()


@pytest.fixture(scope="module")
def program(wine, tmp_path_factory):
    """One Orvalesca.exe for a whole test module, started without its window (so a pairing
    request shows the code box) and ended after the module."""
    refuse_busy_port()
    appdata = tmp_path_factory.mktemp("program") / "AppData"
    appdata.mkdir()
    prog = Program(wine, appdata, ["--autostart"])
    try:
        prog.wait_listening(START_TIMEOUT)
        yield prog
    finally:
        prog.stop()


@pytest.fixture
def program_log(program):
    return program.log


@pytest.fixture
def program_cert(program):
    return program.cert_pem


def find_helper(name: str) -> Path:
    base = _bin_dir()
    for cand in [base / f"{name}.exe", base / "tests" / f"{name}.exe", *base.rglob(f"{name}.exe")]:
        if cand.is_file():
            return cand
    pytest.fail(f"helper {name}.exe not found under {base}: build the Windows tests first")


def window_texts(env: dict, title: str, wait_ms: int = 0, holding: str = "", prefix: bool = False) -> Optional[str]:
    """The texts of the windows titled `title` (with `prefix`: whose title begins with it) and of
    their controls, read by wintext.exe, each window's first line "window: TITLE"; None when no
    such window appeared (or, with `holding`, none came to hold that text in time)."""
    exe = find_helper("wintext")
    cmd = ["wine", str(exe), title]
    if wait_ms:
        cmd += ["--wait", str(wait_ms)]
    if holding:
        cmd += ["--holding", holding]
    if prefix:
        cmd.append("--prefix")
    rc, text, problems = run_wine(cmd, env, timeout=wait_ms / 1000 + 60)
    if rc == 1:
        return None
    if rc != 0:
        raise RuntimeError(f"wintext failed ({rc}): {problems}")
    return text


_CODE = re.compile(r"Enter this code on the phone:\s*(\d{3}) (\d{3})\b")


def code_from_box(text: str) -> str:
    m = _CODE.search(text)
    if not m:
        raise AssertionError(f"no six-digit code in the pairing box: {text!r}")
    return m.group(1) + m.group(2)


def wait_log(program: "Program", needle: str, count: int = 1, timeout: float = 10.0) -> bool:
    """Whether the program's log came to hold `needle` at least `count` times in time."""
    end = time.monotonic() + timeout
    while True:
        if program.log().count(needle) >= count:
            return True
        if time.monotonic() > end:
            return False
        time.sleep(0.2)


# -- pairing and sign-in --

def collect(p: phonelib.Phone, kinds: set[str], seconds: float) -> list[dict]:
    """Every message of those kinds that arrives within the time."""
    got = []
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        try:
            m = p.recv(left)
        except TimeoutError:
            break
        if m.get("t") in kinds:
            got.append(m)
    return got



@dataclass
class Paired:
    """A phone paired by the code in the pairing box, and what the pairing showed."""
    fp: str
    pid: str
    token: str
    device: str
    code: str
    box: str
    shown: dict
    welcome: dict

    def sign_in(self) -> phonelib.Phone:
        p = phonelib.Phone(HOST, TCP_PORT, self.fp).connect()
        p.hello(self.token, self.pid, device=self.device)
        return p


def pair_by_box(env: dict, program: Program, device: str) -> Paired:
    """Pairs a new phone with the running program: the code is read from the box it shows."""
    fp = program.cert_fingerprint()
    pid = phonelib.new_pid()
    seen: dict = {}

    def read_code(shown):
        seen["shown"] = shown
        text = window_texts(env, PAIR_BOX, wait_ms=20000)
        assert text is not None, f'no window titled "{PAIR_BOX}" appeared after "pair_code_shown"'
        seen["box"] = text
        return code_from_box(text)

    with phonelib.Phone(HOST, TCP_PORT, fp) as p:
        token = p.pair_by_code(read_code, device=device, pid=pid)
        welcome = p.expect("welcome", 10)
    return Paired(fp=fp, pid=pid, token=token, device=device, code=code_from_box(seen["box"]),
                  box=seen["box"], shown=seen["shown"], welcome=welcome)


# -- the focused target of typing --

def win_path(p: Path) -> str:
    # Wine maps the Unix root to Z:, which saves a winepath run per start.
    s = str(p.resolve())
    if " " in s:
        pytest.fail(f"{s!r} holds a blank")
    return "Z:" + s.replace("/", "\\")


def send_to_phone(wine: dict, program: Program, path: Path) -> None:
    """A second start as the Explorer verb makes it: it hands the path over and ends."""
    app, exe = winepath(wine, program.appdata), winepath(wine, program.exe)
    rc, out, err = run_wine(["wine", "cmd", "/c", "set", f"APPDATA={app}&&", exe, "--send-to-phone",
                             win_path(path)], wine, timeout=120)
    assert rc == 0, f"the second start failed ({rc}): {out} {err}"


class Sink:
    """typesink.exe: a focused EDIT whose text (and the clipboard) the test reads through files."""

    def __init__(self, env: dict, folder: Path):
        self.dir = folder
        self.dir.mkdir(parents=True, exist_ok=True)
        self._id = 0
        exe = find_helper("typesink")
        self._out = open(self.dir / "wine-output.txt", "wb")
        self.proc = subprocess.Popen(["wine", str(exe), win_path(self.dir)], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=subprocess.STDOUT)
        end = time.monotonic() + 60
        while self.read() is None:
            if time.monotonic() > end or self.proc.poll() not in (None, 0):
                raise AssertionError(f"typesink.exe did not start (exit {self.proc.poll()})")
            time.sleep(0.05)

    def read(self) -> Optional[tuple[int, str]]:
        """(Unix ns of the control's last change, its text with CR LF as LF); None before the first."""
        try:
            raw = (self.dir / "text").read_bytes()
        except FileNotFoundError:
            return None
        head, _, body = raw.partition(b"\n")
        return int(head), body.decode("utf-8").replace("\r\n", "\n")

    def text(self) -> str:
        got = self.read()
        return "" if got is None else got[1]

    def wait_text(self, want: str, timeout: float = TEXT_WAIT) -> str:
        end = time.monotonic() + timeout
        while True:
            s = self.text()
            if s == want or time.monotonic() > end:
                return s
            time.sleep(0.01)

    def settle(self, quiet: float = 0.6, timeout: float = TEXT_WAIT) -> str:
        """The text once it stopped changing for `quiet` seconds: for checks that nothing more arrives."""
        end = time.monotonic() + timeout
        last, since = self.read(), time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.05)
            now = self.read()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
        return "" if last is None else last[1]

    def command(self, line: str, timeout: float = 15.0) -> str:
        self._id += 1
        ident = str(self._id)
        tmp = self.dir / "cmd.tmp"
        tmp.write_bytes(f"{ident} {line}".encode("utf-8"))
        os.replace(tmp, self.dir / "cmd")
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                head, _, body = (self.dir / "reply").read_bytes().decode("utf-8").partition("\n")
                if head == ident:
                    return body
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        raise AssertionError(f"typesink.exe did not answer {line!r}")

    def focus(self) -> None:
        """Empties the control and puts it in front with the keyboard focus."""
        for _ in range(5):
            if self.command("focus") == "ok\n" and self.wait_text("", 5) == "":
                return
            time.sleep(0.3)
        raise AssertionError("typesink.exe could not take the focus")

    def set_clipboard(self, text: str) -> None:
        assert self.command("setclip " + text) == "ok\n"

    def empty_clipboard(self) -> None:
        assert self.command("emptyclip") == "ok\n"

    def clipboard(self) -> Optional[str]:
        """The clipboard's text; None when it holds none."""
        answer = self.command("getclip")
        state, _, text = answer.partition("\n")
        assert state in ("ok", "none"), answer
        return text if state == "ok" else None

    def wait_clipboard(self, want: Optional[str], timeout: float) -> Optional[str]:
        end = time.monotonic() + timeout
        while True:
            got = self.clipboard()
            if got == want or time.monotonic() > end:
                return got
            time.sleep(0.1)

    def close(self) -> None:
        # The Windows process ends with the program's `wineserver -k`; this ends the launcher.
        end_process(self.proc)
        self._out.close()


class Typist:
    """A started program, a paired and signed-in phone, and the sink."""

    def __init__(self, program: Program, sink: Sink, paired: Paired):
        self.program, self.sink, self.paired = program, sink, paired
        self.phone: Optional[phonelib.Phone] = None

    def signed_in(self) -> phonelib.Phone:
        # A fresh sign-in when the last one went quiet for longer than the read deadline.
        if self.phone is not None:
            try:
                self.phone.send({"t": "ping"})
                self.phone.expect("pong", 5)
                return self.phone
            except (phonelib.PhoneError, OSError, TimeoutError):
                self.phone.close()
        self.phone = self.paired.sign_in()
        return self.phone

    def send(self, msg: dict) -> None:
        self.signed_in().send(msg)

    def typed(self, msgs: list[dict], want: str) -> str:
        """Sends the messages into an emptied, focused sink; the text that arrived."""
        self.sink.focus()
        p = self.signed_in()
        for m in msgs:
            p.send(m)
        got = self.sink.wait_text(want)
        if got == want:
            # Nothing more may follow: a doubled key or a late paste would show here.
            got = self.sink.settle()
        return got

    def close(self) -> None:
        if self.phone is not None:
            self.phone.close()
        self.sink.close()
        self.program.stop()


def start_typist(env: dict, root: Path, mode: Optional[str], device: str = "Typing phone") -> Typist:
    """Orvalesca.exe on a fresh configuration folder (with the typing method `mode` written into
    its settings first when given), paired by the shown code, and a focused sink."""
    refuse_busy_port()
    appdata = root / "AppData"
    (appdata / "Orvalesca").mkdir(parents=True)
    if mode is not None:
        (appdata / "Orvalesca" / "config.json").write_text(
            json.dumps({"mode": mode, "keysMode": True, "autoMode": True}), encoding="utf-8")
    prog = Program(env, appdata, ["--autostart"])
    sink = None
    try:
        prog.wait_listening(START_TIMEOUT)
        paired = pair_by_box(env, prog, device)
        sink = Sink(env, root / "sink")
        return Typist(prog, sink, paired)
    except BaseException:
        if sink is not None:
            sink.close()
        prog.stop()
        raise
