"""The wake-up call of the real Orvalesca.exe under Wine: with its paired phone disconnected, the
tray's microphone item sends a call that the scripted phone receives at its last address and
verifies with its token.

A call also goes to the IPv4 broadcast address, so the program runs only inside a private network
namespace with nothing but loopback: when the test is not in one already it makes one (unshare -n)
and runs itself there, with a wineserver of its own started inside it, and it checks that every
process of its Wine prefix is in that namespace before anything is sent. Without the means to make
one (root, unshare, ip) it is skipped."""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

import phone as phonelib
from conftest import _prefix_processes, pair_by_box, run_wine, find_helper, wait_log

ROOT = Path(__file__).resolve().parents[2]
DEVICE = "Called phone"
INNER = "ORV_E2E_CALL_NETNS"


def isolated() -> bool:
    """Loopback is this network namespace's only interface."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def same_namespace(pid: int) -> bool:
    try:
        return os.readlink(f"/proc/{pid}/ns/net") == os.readlink("/proc/self/ns/net")
    except OSError:
        return False


def run_isolated(wine: dict, nodeid: str) -> None:
    """Runs this one test again inside a new network namespace; fails when it fails there."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        pytest.skip("sends a broadcast: needs a private network namespace (root, unshare and ip)")
    # A wineserver still running out here would make the sockets of the program inside: end it, so
    # the first Wine process inside starts one there.
    subprocess.run(["wineserver", "-k"], env=wine, stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run(["wineserver", "-w"], env=wine, stderr=subprocess.DEVNULL, timeout=60)
    env = dict(os.environ, **{INNER: "1", "WINEPREFIX": wine["WINEPREFIX"], "DISPLAY": wine["DISPLAY"],
                              "ORV_E2E_LINK": "1"})
    cmd = ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
           sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", nodeid]
    r = subprocess.run(cmd, cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        pytest.fail(f"inside the private network namespace (exit {r.returncode}):\n{r.stdout[-6000:]}\n{r.stderr[-2000:]}",
                    pytrace=False)
    assert " passed" in r.stdout, r.stdout[-3000:]


def tray(wine, item: str) -> None:
    rc, out, err = run_wine(["wine", str(find_helper("traycmd")), item], wine, timeout=60)
    assert rc == 0, f"traycmd {item} failed ({rc}): {out} {err}"


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_wait_call_prints_the_first_call_that_verifies(tmp_path):
    token, other = "ab" * 24, "cd" * 24
    port = free_udp_port()
    proc = subprocess.Popen([sys.executable, str(ROOT / "tools" / "phone" / "phone"), "wait-call",
                             "--state", str(tmp_path / "state.json"), "--token", token,
                             "--bind", "127.0.0.1", "--udp-port", str(port), "--seconds", "20"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ts = 1798761600000
        good = b"ORVALESCA_CALL " + json.dumps({"id": "pc1", "ts": ts, "mac": phonelib.call_mac(token, "pc1", ts)},
                                               separators=(",", ":")).encode()
        wrong_key = b"ORVALESCA_CALL " + json.dumps({"id": "pc1", "ts": ts, "mac": phonelib.call_mac(other, "pc1", ts)},
                                                    separators=(",", ":")).encode()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            # Until the tool has bound its port, datagrams are lost: send until it answers.
            end = time.monotonic() + 15
            while proc.poll() is None and time.monotonic() < end:
                for d in (b"junk", b"ORVALESCA_CALL {", wrong_key, good):
                    tx.sendto(d, ("127.0.0.1", port))
                time.sleep(0.2)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    lines = [json.loads(l) for l in out.splitlines()]
    assert lines[0]["verified"] is True and lines[0]["ts"] == ts and lines[0]["id"] == "pc1", lines
    assert phonelib.parse_call(wrong_key, ("127.0.0.1", 1), token).verified is False
    assert phonelib.parse_call(b"junk", ("127.0.0.1", 1), token) is None


@pytest.mark.link
def test_the_tray_microphone_item_calls_the_disconnected_phone(request, wine):
    if not isolated():
        if os.environ.get(INNER):
            pytest.fail("the private network namespace has more than loopback", pytrace=False)
        run_isolated(wine, request.node.nodeid)
        return

    prog = request.getfixturevalue("start_program")("--autostart")
    prefix = wine["WINEPREFIX"]
    servers = _prefix_processes(prefix, "wineserver")
    assert servers, "no wineserver of the prefix is running"
    outside = [p for p in servers + _prefix_processes(prefix, ".exe") if not same_namespace(p)]
    assert not outside, f"processes of the prefix outside this network namespace: {outside}"

    paired = pair_by_box(wine, prog, DEVICE)
    # The pairing signed the phone in from loopback: that is its last address now.
    config = prog.config_dir / "config.json"
    end = time.monotonic() + 10
    while time.monotonic() < end:
        phones = json.loads(config.read_text(encoding="utf-8")).get("phones") or []
        if phones and phones[0].get("addr") == "127.0.0.1":
            break
        time.sleep(0.2)
    settings = json.loads(config.read_text(encoding="utf-8"))
    assert [p.get("addr") for p in settings["phones"]] == ["127.0.0.1"], settings["phones"]
    pc_id = settings["id"]
    assert wait_log(prog, f"phone disconnected: {DEVICE}"), prog.log()[-2000:]

    with phonelib.call_socket("127.0.0.1", phonelib.CALL_PORT) as s:
        before = int(time.time() * 1000)
        tray(wine, "mic")
        s.settimeout(20)
        data, addr = s.recvfrom(65536)
    after = int(time.time() * 1000)

    assert data.startswith(b"ORVALESCA_CALL {"), data
    assert b"\n" not in data
    body = data[len(b"ORVALESCA_CALL "):].decode("utf-8")
    msg = json.loads(body)
    assert list(msg) == ["id", "ts", "mac"], body
    assert msg["id"] == pc_id
    assert before - 5000 <= msg["ts"] <= after + 5000, (before, msg["ts"], after)
    # The mac computed here, apart from the phone tool, with the label the PC and phone share.
    want = hmac.new(paired.token.encode("ascii"), f"orvc|{pc_id}|{msg['ts']}".encode("ascii"),
                    hashlib.sha256).hexdigest()
    assert msg["mac"] == want
    call = phonelib.parse_call(data, addr, paired.token, pc_id)
    assert call is not None and call.verified
    assert phonelib.parse_call(data, addr, "0" * 48, pc_id).verified is False
    assert wait_log(prog, "called the paired phones to this PC (1 of 1 at their last address)"), prog.log()[-2000:]
