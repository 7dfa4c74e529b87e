"""The scripted phone against a small Python TLS server and UDP responder on loopback: pinning,
framing, discovery, the pairing link and the command line with its state file."""

from __future__ import annotations

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

import phone as phonelib
from fakepc import FakePC, FakeResponder, make_cert, openssl_fingerprint

ROOT = Path(__file__).resolve().parents[2]
PHONE = ROOT / "tools" / "phone" / "phone"

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None,
                                reason="openssl is needed to make the test certificate")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    cert, key = make_cert(d)
    d2 = tmp_path_factory.mktemp("other")
    other_cert, other_key = make_cert(d2, cn="Other PC")
    return {"cert": cert, "key": key, "fp": openssl_fingerprint(cert),
            "other_cert": other_cert, "other_fp": openssl_fingerprint(other_cert)}


@pytest.fixture
def pc(certs):
    server = FakePC(certs["cert"], certs["key"])
    yield server
    server.close()


def run_phone(*args: str, stdin: str = "", timeout: float = 30) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(PHONE), *args], input=stdin, capture_output=True,
                          text=True, timeout=timeout)


# -- pinning --

def test_pin_accepts_the_certificate_it_names(pc, certs):
    # The pin in openssl's own notation (upper case with colons) names the same certificate.
    colons = ":".join(certs["fp"][i:i + 2] for i in range(0, 64, 2)).upper()
    for pin in (certs["fp"], colons):
        with phonelib.Phone("127.0.0.1", pc.port, pin) as p:
            assert p.fingerprint == certs["fp"]
            assert p.tls_version in ("TLSv1.2", "TLSv1.3")
            p.send({"t": "ping"})
            assert p.recv(5) == {"t": "pong"}


def test_pin_refuses_another_certificate_before_sending_anything(pc, certs):
    p = phonelib.Phone("127.0.0.1", pc.port, certs["other_fp"])
    with pytest.raises(phonelib.FingerprintMismatch):
        p.connect()
    conn = pc.wait_conn(1)
    assert conn.ended.wait(5), "the refused connection was left open"
    assert conn.handshake_ok
    assert bytes(conn.raw) == b""
    with pytest.raises(phonelib.PhoneError):
        p.send({"t": "ping"})


def test_without_pin_the_presented_fingerprint_is_reported(pc, certs):
    with phonelib.Phone("127.0.0.1", pc.port) as p:
        assert p.fingerprint == certs["fp"]
        assert p.fingerprint == phonelib.pem_fingerprint(certs["cert"].read_text())


@pytest.mark.parametrize("bad", ["", "abc", "g" * 64, "a" * 63, "a" * 65])
def test_a_malformed_pin_is_an_error_not_no_pin(bad):
    with pytest.raises(phonelib.PhoneError):
        phonelib.Phone("127.0.0.1", 1, bad)


# -- framing --

def test_sent_messages_are_compact_json_with_one_line_feed(pc, certs):
    with phonelib.Phone("127.0.0.1", pc.port, certs["fp"]) as p:
        p.send({"t": "type", "text": "héllo\nworld", "n": 2})
        p.send({"t": "ping"})
        assert p.expect("pong", 5) == {"t": "pong"}
    conn = pc.wait_conn(1)
    assert conn.lines[0] == '{"t":"type","text":"héllo\\nworld","n":2}\n'.encode()
    assert conn.lines[1] == b'{"t":"ping"}\n'
    assert bytes(conn.raw) == b"".join(conn.lines)


def test_messages_are_cut_at_line_feeds_however_they_arrive(certs):
    def burst(pc, conn, sock, line):
        if json.loads(line).get("t") != "go":
            return
        # Three messages in one write, then one split over two writes with a pause.
        sock.sendall(b'{"t":"ka"}\n{"t":"a","n":1}\n{"t":"b","text":"x\\ny"}\n{"t":"c",')
        time.sleep(0.3)
        sock.sendall(b'"name":"split"}\n')
    pc = FakePC(certs["cert"], certs["key"], handler=burst)
    try:
        with phonelib.Phone("127.0.0.1", pc.port, certs["fp"]) as p:
            p.send({"t": "go"})
            assert p.recv(5) == {"t": "ka"}
            assert p.recv(5) == {"t": "a", "n": 1}
            assert p.recv(5) == {"t": "b", "text": "x\ny"}
            assert p.recv(5) == {"t": "c", "name": "split"}
            with pytest.raises(TimeoutError):
                p.recv(0.3)
    finally:
        pc.close()


def test_expect_skips_other_kinds_and_stops_at_a_refusal(certs):
    def script(pc, conn, sock, line):
        t = json.loads(line).get("t")
        if t == "go":
            sock.sendall(b'{"t":"ka"}\n{"t":"status"}\n{"t":"welcome","v":7}\n')
        elif t == "bad":
            sock.sendall(b'{"t":"ka"}\n{"t":"error","error":"Wrong code"}\n')
    pc = FakePC(certs["cert"], certs["key"], handler=script)
    try:
        with phonelib.Phone("127.0.0.1", pc.port, certs["fp"]) as p:
            p.send({"t": "go"})
            assert p.expect("welcome", 5) == {"t": "welcome", "v": 7}
            assert [m["t"] for m in p.skipped] == ["ka", "status"]
            p.send({"t": "bad"})
            with pytest.raises(phonelib.Refused) as e:
                p.expect("paired", 5)
            assert e.value.msg["error"] == "Wrong code"
    finally:
        pc.close()


def test_a_line_that_is_not_a_json_object_is_reported(certs):
    def script(pc, conn, sock, line):
        sock.sendall(b'not json\n[1,2]\n{"t":"pong"}\n')
    pc = FakePC(certs["cert"], certs["key"], handler=script)
    try:
        with phonelib.Phone("127.0.0.1", pc.port, certs["fp"]) as p:
            p.send({"t": "ping"})
            for _ in range(2):
                with pytest.raises(phonelib.BadLine):
                    p.recv(5)
            assert p.recv(5) == {"t": "pong"}
    finally:
        pc.close()


def test_wait_closed_sees_the_server_end_an_over_long_line(certs):
    pc = FakePC(certs["cert"], certs["key"], max_line=1 << 20)
    try:
        with phonelib.Phone("127.0.0.1", pc.port, certs["fp"]) as p:
            p.send_raw(b"not json\n")
            p.send({"t": "ping"})
            assert p.expect("pong", 5)
            assert not p.wait_closed(0.5)
            try:
                p.send_raw(b"x" * ((1 << 20) + (1 << 16)))
            except OSError:
                pass  # the server may close while the bytes are still going out
            assert p.wait_closed(10)
            with pytest.raises(phonelib.ConnectionClosed):
                p.recv(1)
    finally:
        pc.close()


def test_the_phone_bounds_what_it_buffers():
    buf = phonelib.LineBuffer(limit=10)
    buf.feed(b'{"t":"a"}\n0123456789')
    assert buf.next_line() == b'{"t":"a"}\n'
    assert buf.next_line() is None
    buf.feed(b"X")
    with pytest.raises(phonelib.PhoneError):
        buf.next_line()


@pytest.mark.parametrize("msg", [{"text": "no kind"}, {"t": 5}, ["t", "ping"], "ping"])
def test_only_objects_with_a_text_kind_are_sent(msg):
    with pytest.raises(phonelib.PhoneError):
        phonelib.encode(msg)


# -- pairing and sign-in --

def test_pair_by_code_then_hello(pc, certs):
    shown = []

    def reader(msg):
        shown.append(msg)
        return " 042 917\n"  # as a person might type it
    with phonelib.Phone("127.0.0.1", pc.port, certs["fp"]) as p:
        token = p.pair_by_code(reader, device="Test phone", pid="p1")
    assert token == FakePC.TOKEN
    assert shown == [{"t": "pair_code_shown", "name": "FAKEPC"}]
    conn = pc.wait_conn(1)
    assert json.loads(conn.lines[0]) == {"t": "pair_request", "device": "Test phone"}
    assert json.loads(conn.lines[1]) == {"t": "pair", "code": "042917", "pid": "p1", "device": "Test phone"}

    with phonelib.Phone("127.0.0.1", pc.port, certs["fp"]) as p:
        welcome = p.hello(token, "p1")
        assert welcome["v"] == 7
    hello = json.loads(pc.wait_conn(2).lines[0])
    assert hello["t"] == "hello" and hello["token"] == token and hello["pid"] == "p1"
    assert hello["v"] == phonelib.PROTOCOL_VERSION and hello["device"]


def test_wrong_code_and_unknown_token_are_refusals(pc, certs):
    with phonelib.Phone("127.0.0.1", pc.port, certs["fp"]) as p:
        with pytest.raises(phonelib.Refused):
            p.pair_by_code("111111", pid="p1")
        with pytest.raises(phonelib.Refused):
            p.hello("cd" * 24, "p1")
        assert p.token is None


# -- discovery --

def test_discovery_sends_exactly_the_request_and_reads_the_reply():
    reply = {"t": "orvalesca", "name": "FAKEPC", "id": "pc-1", "port": 47321, "fp": "a" * 64,
             "ips": ["192.168.1.5"]}
    r = FakeResponder(reply)
    try:
        got = phonelib.discover("127.0.0.1", timeout=2, port=r.port)
        assert r.got == [b"ORVALESCA_DISCOVER"]
        assert len(r.got[0]) == 18
        assert [x.msg for x in got] == [reply]
        assert got[0].addr == ("127.0.0.1", r.port)
    finally:
        r.close()


def test_discovery_with_no_answer_returns_nothing():
    r = FakeResponder({"t": "orvalesca"}, request=b"never this")
    try:
        t0 = time.monotonic()
        assert phonelib.discover("127.0.0.1", timeout=0.5, port=r.port) == []
        assert time.monotonic() - t0 < 3
        r.wait_got(1)
        assert r.got == [b"ORVALESCA_DISCOVER"]
    finally:
        r.close()


# -- the pairing link --

FP = "0f" * 32
SECRET = "89abcdef" * 4


def link(fragment: str, base: str = "https://orvalesca.example/pair#") -> str:
    return base + fragment


def test_pairing_link_is_unescaped():
    got = phonelib.parse_pair_link(link(
        f"b=00%3A1A%3A7D%3ADA%3A71%3A13&fp={FP}&h=192.168.1.5%2C172.20.0.1&i=pc%2B1&n=Dana%27s+PC"
        f"&p=47321&s={SECRET}&v=1"))
    assert got.bt == "00:1A:7D:DA:71:13"
    assert got.addresses == ["192.168.1.5", "172.20.0.1"]
    assert got.pc_id == "pc+1"
    assert got.name == "Dana's PC"
    assert (got.port, got.fp, got.secret, got.vpn) == (47321, FP, SECRET, True)


def test_pairing_link_optional_keys_may_be_missing():
    got = phonelib.parse_pair_link(link(f"fp={FP}&h=10.0.0.7&i=x&n=PC&p=47321&s={SECRET}"))
    assert (got.bt, got.vpn, got.addresses) == ("", False, ["10.0.0.7"])


@pytest.mark.parametrize("url", [
    link(f"fp={FP}&h=10.0.0.7&p=47321"),                              # no secret
    link(f"h=10.0.0.7&p=47321&s={SECRET}"),                           # no fingerprint
    link(f"fp={FP}&p=47321&s={SECRET}"),                              # no address
    link(f"fp={FP}&h=10.0.0.7&p=port&s={SECRET}"),                    # port not a number
    link(f"fp={FP}&h=10.0.0.7&p=70000&s={SECRET}"),                   # port out of range
    link(f"fp=abc&h=10.0.0.7&p=47321&s={SECRET}"),                    # short fingerprint
    link(f"fp={FP}&h=10.0.0.7&p=47321&s=XYZ"),                        # bad secret
    link(f"fp={FP}&fp={'1' * 64}&h=10.0.0.7&p=47321&s={SECRET}"),     # two pins
    link(f"fp={FP}&h=10.0.0.7&p=47321&s={SECRET}", "http://orvalesca.example/pair#"),
    link(f"fp={FP}&h=10.0.0.7&p=47321&s={SECRET}", "https://orvalesca.example/other#"),
])
def test_pairing_link_faults_are_refused(url):
    with pytest.raises(phonelib.PhoneError):
        phonelib.parse_pair_link(url)


# -- the command line and its state file --

def test_command_line_pairs_by_code_signs_in_and_sends(pc, certs, tmp_path):
    state = tmp_path / "st" / "state.json"
    common = ["--state", str(state), "--host", "127.0.0.1", "--port", str(pc.port)]
    r = run_phone("pair", *common, "--fp", certs["fp"], "--code", stdin="042917\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == FakePC.TOKEN
    saved = json.loads(state.read_text())
    assert saved["token"] == FakePC.TOKEN and saved["fp"] == certs["fp"] and saved["pid"]
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o600
    assert json.loads(pc.wait_conn(1).lines[1])["code"] == "042917"

    # Later: sign in from the state file alone.
    r = run_phone("hello", "--state", str(state))
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["t"] == "welcome"
    hello = json.loads(pc.wait_conn(2).lines[0])
    assert (hello["token"], hello["pid"]) == (FakePC.TOKEN, saved["pid"])

    r = run_phone("send", "--state", str(state), "--wait", "1", '{"t":"ping"}', '{"t":"type","text":"hi"}')
    assert r.returncode == 0, r.stderr
    out = [json.loads(x) for x in r.stdout.splitlines()]
    assert [m["t"] for m in out] == ["welcome", "pong"]
    sent = [json.loads(x) for x in pc.wait_conn(3).lines]
    assert [m["t"] for m in sent] == ["hello", "ping", "type"]


def test_command_line_pins_the_fingerprint_announced_on_discovery(pc, certs, tmp_path):
    r_ok = FakeResponder({"t": "orvalesca", "name": "FAKEPC", "id": "pc-1", "port": pc.port,
                          "fp": certs["fp"]})
    try:
        state = tmp_path / "state.json"
        r = run_phone("pair", "--state", str(state), "--host", "127.0.0.1", "--udp-port",
                      str(r_ok.port), "--code", "042917")
        assert r.returncode == 0, r.stderr
        saved = json.loads(state.read_text())
        assert (saved["fp"], saved["port"], saved["id"]) == (certs["fp"], pc.port, "pc-1")
    finally:
        r_ok.close()


def test_command_line_refuses_a_pc_whose_certificate_is_not_the_pinned_one(pc, certs, tmp_path):
    liar = FakeResponder({"t": "orvalesca", "port": pc.port, "fp": certs["other_fp"]})
    try:
        state = tmp_path / "state.json"
        r = run_phone("pair", "--state", str(state), "--host", "127.0.0.1", "--udp-port",
                      str(liar.port), "--code", "042917")
        assert r.returncode == 1
        assert "fingerprint" in r.stderr
        assert not state.exists()
        conn = pc.wait_conn(1)
        assert conn.ended.wait(5) and bytes(conn.raw) == b""
    finally:
        liar.close()


def test_command_line_pairs_by_link_trying_addresses_in_order(pc, certs, tmp_path):
    # 127.0.0.2 is loopback too but nothing listens there: the phone goes on to the next one.
    url = link(f"fp={certs['fp']}&h=127.0.0.2%2C127.0.0.1&i=pc-9&n=Fake+PC&p={pc.port}&s={FakePC.SECRET}")
    state = tmp_path / "state.json"
    r = run_phone("pair", "--state", str(state), "--device", "Link phone", "--link", url)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == FakePC.TOKEN
    assert len(pc.pairs) == 1
    sent = pc.pairs[0]
    assert sent["secret"] == FakePC.SECRET and sent["device"] == "Link phone" and sent["pid"]
    assert "code" not in sent
    saved = json.loads(state.read_text())
    assert (saved["host"], saved["fp"], saved["name"], saved["id"]) == ("127.0.0.1", certs["fp"], "Fake PC", "pc-9")

    r = run_phone("hello", "--state", str(state))
    assert r.returncode == 0, r.stderr
    hello = json.loads(pc.wait_conn(2).lines[0])  # 127.0.0.2 never reached the fake
    assert (hello["t"], hello["device"], hello["pid"]) == ("hello", "Link phone", sent["pid"])


def test_command_line_discover_prints_the_reply():
    reply = {"t": "orvalesca", "name": "FAKEPC", "port": 47321, "fp": "b" * 64}
    r_ = FakeResponder(reply)
    try:
        r = run_phone("discover", "127.0.0.1", "--udp-port", str(r_.port), "--wait", "1")
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout) == reply
    finally:
        r_.close()
    r = run_phone("discover", "127.0.0.1", "--udp-port", str(_free_udp_port()), "--wait", "0.3")
    assert r.returncode == 1 and "no PC answered" in r.stderr


def test_command_line_without_pairing_says_so(tmp_path):
    r = run_phone("hello", "--state", str(tmp_path / "none.json"))
    assert r.returncode == 1 and "not paired" in r.stderr


def _free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_bluetooth_without_socket_support_is_a_clear_error(monkeypatch):
    monkeypatch.delattr(socket, "AF_BLUETOOTH", raising=False)
    with pytest.raises(phonelib.PhoneError, match="no Bluetooth sockets"):
        phonelib.Phone("", bt="00:1A:7D:DA:71:13", channel=4).connect()


@pytest.mark.parametrize("bt,channel,why", [("00:1A:7D:DA:71", 4, "not a Bluetooth address"),
                                            ("00:1A:7D:DA:71:13", None, "needs --channel"),
                                            ("00:1A:7D:DA:71:13", 31, "needs --channel")])
def test_bluetooth_arguments_are_checked_before_connecting(monkeypatch, bt, channel, why):
    monkeypatch.setattr(socket, "AF_BLUETOOTH", 31, raising=False)
    monkeypatch.setattr(socket, "BTPROTO_RFCOMM", 3, raising=False)
    with pytest.raises(phonelib.PhoneError, match=why):
        phonelib.Phone("", bt=bt, channel=channel).connect()


def test_the_command_line_reports_a_missing_bluetooth_socket(tmp_path):
    # A Python built without Bluetooth, as some are.
    run = ("import socket, sys, runpy; socket.__dict__.pop('AF_BLUETOOTH', None); "
           f"sys.argv = ['phone'] + sys.argv[1:]; runpy.run_path({str(PHONE)!r}, run_name='__main__')")
    r = subprocess.run([sys.executable, "-c", run, "send", "--state", str(tmp_path / "s.json"), "--bt",
                        "00:1A:7D:DA:71:13", "--channel", "4", "--token", "t", "--pid", "p", '{"t":"ping"}'],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode != 0
    assert "no Bluetooth sockets" in r.stderr, r.stderr


@pytest.mark.parametrize("msg,error,want", [
    ({"t": "rc", "on": True}, "no_a11y", {"t": "rc", "error": "no_a11y"}),
    ({"t": "rc", "on": True}, None, None),  # without --answer-rc the phone takes control
    ({"t": "rc"}, "no_a11y", None),  # control's end is never answered
    ({"t": "rk", "text": "a"}, "no_a11y", None),
])
def test_listen_refuses_phone_control_only_when_asked(msg, error, want):
    assert phonelib.rc_answer(msg, error) == want
