"""The phone link of the real Orvalesca.exe under Wine, driven by the scripted phone over
loopback: discovery, the pinned certificate, pairing by the code shown on the PC, sign-in by
token, bad and over-long lines, and what the log must never hold."""

from __future__ import annotations

import re
import socket
import time

import pytest

import phone as phonelib
from conftest import HOST, TCP_PORT, Paired, pair_by_box, wait_log

pytestmark = pytest.mark.link

DEVICE = "Scripted phone"


@pytest.fixture(scope="module")
def paired(program, wine) -> Paired:
    """Pairs the scripted phone once by the code in the pairing box."""
    return pair_by_box(wine, program, DEVICE)


def test_discovery_answers_the_exact_request_only(program):
    fp = program.cert_fingerprint()
    # On a busy machine the first answer after the start can take longer than the 3 s below.
    assert phonelib.discover(HOST, timeout=20, first=True), "no answer to discovery within 20 s"
    replies = phonelib.discover(HOST, timeout=3)
    assert len(replies) == 1, replies
    msg = replies[0].msg
    assert msg["t"] == "orvalesca"
    assert msg["port"] == TCP_PORT
    assert msg["fp"] == fp
    assert msg.get("name") and msg.get("id")

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((HOST, 0))
        s.settimeout(1.5)
        for wrong in (b"ORVALESCA_DISCOVE", b"ORVALESCA_DISCOVER\n", b"orvalesca_discover"):
            s.sendto(wrong, (HOST, phonelib.DISCOVERY_PORT))
            with pytest.raises(socket.timeout):
                s.recvfrom(65536)
        s.sendto(b"ORVALESCA_DISCOVER", (HOST, phonelib.DISCOVERY_PORT))
        data, _ = s.recvfrom(65536)
        assert not data.endswith(b"\n")
        assert phonelib.decode(data + b"\n")["fp"] == fp


def test_presented_certificate_is_the_one_in_the_configuration_folder(program):
    fp = program.cert_fingerprint()
    assert re.fullmatch(r"[0-9a-f]{64}", fp)
    with phonelib.Phone(HOST, TCP_PORT) as p:
        assert p.fingerprint == fp
        assert p.tls_version in ("TLSv1.2", "TLSv1.3")
    wrong = ("0" if fp[0] != "0" else "1") + fp[1:]
    with pytest.raises(phonelib.FingerprintMismatch):
        phonelib.Phone(HOST, TCP_PORT, wrong).connect()


def test_pairing_by_the_shown_code_then_sign_in_by_token(program, paired):
    # The request tried the main window; without its runtime (Wine) the box alone answers it, and
    # no offer box that takes the focus comes up on a phone's say-so.
    assert wait_log(program, "main window: ")
    assert "offering to install it" not in program.log()
    assert re.fullmatch(r"[0-9a-f]{48}", paired.token)
    assert re.fullmatch(r"\d{6}", paired.code)
    assert DEVICE in paired.box
    assert paired.shown.get("name")
    assert paired.welcome["v"] == 7

    p = paired.sign_in()
    try:
        p.send({"t": "ping"})
        assert p.expect("pong", 10)["t"] == "pong"
    finally:
        p.close()
    with phonelib.Phone(HOST, TCP_PORT, paired.fp) as p:
        welcome = p.hello(paired.token, paired.pid, device=DEVICE)
        assert welcome["v"] == 7
        assert welcome.get("name") == paired.welcome.get("name")


def test_an_unknown_token_is_unauthorized_and_the_connection_stays(paired):
    with phonelib.Phone(HOST, TCP_PORT, paired.fp) as p:
        p.send({"t": "hello", "token": "ef" * 24, "pid": paired.pid, "device": DEVICE, "v": 7})
        assert p.expect("unauthorized", 10)["t"] == "unauthorized"
        p.send({"t": "ping"})
        assert p.expect("pong", 10)["t"] == "pong"


@pytest.mark.parametrize("sign_in", [False, True], ids=["before-sign-in", "signed-in"])
def test_a_line_that_is_not_json_is_dropped(paired, sign_in):
    p = paired.sign_in() if sign_in else phonelib.Phone(HOST, TCP_PORT, paired.fp).connect()
    try:
        p.send_raw(b"this is not JSON\n")
        p.send_raw(b'{"t":"type","n":"not a number"}\n')
        p.send({"t": "ping"})
        assert p.expect("pong", 10) == {"t": "pong"}
    finally:
        p.close()


def test_an_over_long_line_ends_the_connection(paired):
    p = paired.sign_in()
    try:
        started = time.monotonic()
        try:
            p.send_raw(b"x" * (1024 * 1024 + 64 * 1024))
        except OSError:
            pass  # the PC may close while the bytes are still going out
        # Well inside the 45 s read deadline: the line's length, not silence, ended it.
        assert p.wait_closed(15), "the connection stayed open after 1 MiB + 64 KiB without a line feed"
        assert time.monotonic() - started < 20
    finally:
        p.close()


def test_the_log_holds_neither_the_token_nor_the_code(program, paired):
    # Give the program a moment to write what the earlier tests caused.
    time.sleep(1)
    log = program.log()
    assert "listening on tcp 47321 and udp 47322" in log, "not the log of this run"
    assert paired.token not in log
    code = paired.code
    assert not re.search(rf"(?<!\d){code}(?!\d)", log), "the pairing code reached the log"
    assert f"{code[:3]} {code[3:]}" not in log
