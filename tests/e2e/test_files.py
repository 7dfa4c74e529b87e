"""Files, folders and the phone speaker through the real Orvalesca.exe under Wine.

A second start with "--send-to-phone PATH" (what the Explorer verb runs) hands the path to the
running program through the outbox and its named event; the program sends the file, or the
folder zipped, over the real link to the scripted phone, whose receiver (tools/phone) writes it.
The bytes, and the unzipped tree, must match what was sent. The speaker's tray item and its voice
commands switch it on at the phone; Wine has no loopback device, so the capture may fail and the
speaker turn itself off, which the phone must hear as well."""

from __future__ import annotations

import os
import queue
import threading
import time
import zipfile
from pathlib import Path
from typing import Optional

import pytest

import phone as phonelib
from conftest import find_helper, pair_by_box, run_wine, send_to_phone, wait_log

pytestmark = pytest.mark.link

DEVICE = "Files phone"
SAVE_WAIT = 90.0


class PhoneSide(threading.Thread):
    """The signed-in phone on a thread of its own: it receives files into `folder`, keeps every
    other message, and sends what the test queues (one thread owns the TLS socket)."""

    def __init__(self, phone: phonelib.Phone, folder: Path):
        super().__init__(daemon=True)
        self.folder = folder
        self.phone = phone
        self.files = phonelib.FileReceiver(self.phone, str(folder))
        self.fx: list[dict] = []
        self.other: list[dict] = []
        self.error: Optional[BaseException] = None
        self._out: queue.Queue = queue.Queue()
        self._quit = threading.Event()
        self._lock = threading.RLock()
        self.start()

    def run(self) -> None:
        pinged = time.monotonic()
        try:
            while not self._quit.is_set():
                while not self._out.empty():
                    self.phone.send(self._out.get())
                if time.monotonic() - pinged > 10:
                    self.phone.send({"t": "ping"})
                    pinged = time.monotonic()
                try:
                    m = self.phone.recv(0.1)
                except TimeoutError:
                    continue
                with self._lock:
                    if m.get("t") == "fx":
                        if m.get("key") != "data":
                            self.fx.append(m)
                        self.files.handle(m)
                    else:
                        self.other.append(m)
        except BaseException as e:  # noqa: BLE001 - reported by the test that waits
            self.error = e

    def send(self, msg: dict) -> None:
        self._out.put(msg)

    def wait(self, what, timeout: float):
        """What `what()` returns once it is true, under the lock; None after the time-out."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._lock:
                got = what()
            if got:
                return got
            if self.error is not None:
                raise AssertionError(f"the phone's connection failed: {self.error!r}")
            time.sleep(0.05)
        return None

    def saved(self, count: int, timeout: float = SAVE_WAIT) -> list[str]:
        got = self.wait(lambda: list(self.files.saved) if len(self.files.saved) >= count else None, timeout)
        assert got is not None, f"the phone saved {self.files.saved} of {count}; fx seen: {self.fx[-6:]}"
        return got

    def of_kind(self, kind: str) -> list[dict]:
        with self._lock:
            return [m for m in self.other if m.get("t") == kind]

    def close(self) -> None:
        self._quit.set()
        self.join(10)
        self.phone.close()


@pytest.fixture(scope="module")
def paired(wine, program):
    return pair_by_box(wine, program, DEVICE)


@pytest.fixture
def phone_side(paired, tmp_path):
    side = PhoneSide(paired.sign_in(), tmp_path / "Download")
    yield side
    side.close()


def write_tree(root: Path, files: dict[str, bytes], folders: tuple[str, ...] = ()) -> None:
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    for rel in folders:
        (root / rel).mkdir(parents=True, exist_ok=True)


def test_a_file_handed_over_by_a_second_start_reaches_the_phone_whole(wine, program, phone_side, tmp_path):
    data = os.urandom(5 * 131072 + 4321)
    src = tmp_path / "hello.bin"
    src.write_bytes(data)
    handed = program.log().count("item(s) from the right-click menu")
    send_to_phone(wine, program, src)

    assert phone_side.saved(1) == ["hello.bin"]
    assert (phone_side.folder / "hello.bin").read_bytes() == data
    start = next(m for m in phone_side.fx if m.get("key") == "start")
    end = next(m for m in phone_side.fx if m.get("key") == "end")
    assert (start["name"], start["size"]) == ("hello.bin", len(data))
    assert end["n"] == 6 and end["id"] == start["id"]
    assert wait_log(program, "send to phone: 1 item(s) from the right-click menu", count=handed + 1)
    assert wait_log(program, 'send to phone: hello.bin saved as "hello.bin"')
    # The start that handed the path over left nothing staged behind.
    outbox = program.config_dir / "outbox"
    assert not [p for p in outbox.iterdir() if p.suffix == ".path"]


def test_a_folder_arrives_zipped_with_its_tree(wine, program, phone_side, tmp_path):
    files = {
        "a.txt": b"alpha\n",
        "big.bin": os.urandom(300_000),
        "empty.txt": b"",
        "sub/\u00fcn\u00ef \u05e9\u05dc\u05d5\u05dd.txt": "ünï".encode(),
        "sub/deeper/z.txt": b"zed",
    }
    src = tmp_path / "Album"
    write_tree(src, files, folders=("nothing",))
    send_to_phone(wine, program, src)

    assert phone_side.saved(1) == ["Album.zip"]
    with zipfile.ZipFile(phone_side.folder / "Album.zip") as z:
        names = z.namelist()
        got = {n[len("Album/"):]: z.read(n) for n in names if not n.endswith("/")}
        infos = {i.filename: i for i in z.infolist()}
    assert got == files
    assert names == sorted(names), "entries in lexical order"
    assert {"Album/", "Album/nothing/", "Album/sub/", "Album/sub/deeper/"} <= set(names)
    assert infos["Album/big.bin"].compress_type == zipfile.ZIP_DEFLATED
    # The ZIP was the program's own: gone from the outbox once sent (just after the line that
    # says it was saved).
    assert wait_log(program, "send to phone: Album.zip saved as")
    outbox = program.config_dir / "outbox"
    end = time.monotonic() + 10
    while list(outbox.glob("folder-*.zip")) and time.monotonic() < end:
        time.sleep(0.05)
    assert not list(outbox.glob("folder-*.zip"))


def test_several_starts_in_a_row_each_send_their_file_in_order(wine, program, phone_side, tmp_path):
    names = ["one.txt", "two.txt", "three.txt"]
    for i, n in enumerate(names):
        (tmp_path / n).write_bytes(n.encode() * (i + 1))
    for n in names:
        send_to_phone(wine, program, tmp_path / n)
    saved = phone_side.saved(3)
    assert saved == names
    for i, n in enumerate(names):
        assert (phone_side.folder / n).read_bytes() == n.encode() * (i + 1)


def tray(wine: dict, item: str) -> None:
    rc, out, err = run_wine(["wine", str(find_helper("traycmd")), item], wine, timeout=60)
    assert rc == 0, f"traycmd {item} failed ({rc}): {out} {err}"


def log_count(program, needle: str) -> int:
    """How often the log file holds the text (its lines also reach standard error: counted once)."""
    try:
        return program.log_path.read_text(encoding="utf-8", errors="replace").count(needle)
    except FileNotFoundError:
        return 0


def speaker_switches(side: PhoneSide, after: int) -> list[Optional[bool]]:
    return [m.get("on") for m in side.of_kind("speaker")[after:]]


@pytest.mark.parametrize("how", ["tray", "voice"])
def test_the_speaker_switches_on_at_the_phone_and_off_again(wine, program, phone_side, how):
    def switch():
        if how == "tray":
            tray(wine, "speaker")
        else:
            text = "phone speaker on" if not speaker_switches(phone_side, 0) else "phone speaker off"
            phone_side.send({"t": "cmd", "text": text, "lang": "en-US"})

    reason = "tray menu" if how == "tray" else "voice"
    needles = (f"speaker: off ({reason})", "speaker: off (no playback device)", "speaker: capture ended:",
               "speaker: off (")
    before = {n: log_count(program, n) for n in needles}
    switch()
    assert phone_side.wait(lambda: speaker_switches(phone_side, 0), 20) == [True]
    assert wait_log(program, f"speaker: on to {DEVICE} ({reason}, bluetooth false)")
    # Wine has no loopback device: three short captures turn the speaker off by themselves.
    # Where a device answers, the same switch turns it off.
    if not phone_side.wait(lambda: len(speaker_switches(phone_side, 0)) > 1, 5):
        switch()
    assert phone_side.wait(lambda: speaker_switches(phone_side, 0)[1:], 20) == [None], "off at the phone"
    end = time.monotonic() + 10
    while log_count(program, needles[3]) <= before[needles[3]] and time.monotonic() < end:
        time.sleep(0.1)
    new = {n: log_count(program, n) - before[n] for n in needles}
    assert new[needles[0]] + new[needles[1]] == 1, new
    if new[needles[1]]:
        assert new[needles[2]] >= 3, "turned off only after three captures ended"
    if how == "voice":
        results = phone_side.of_kind("cmd_result")
        assert results and results[0]["ok"] is True
