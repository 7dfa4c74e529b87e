"""The scripted phone's side of fingerprint unlock: its P-256 signer against the known answers of
RFC 6979 and against openssl, the encodings the PC parses, the enrolment that keeps a key only
once the PC hands over its own, and the command line against a stand-in PC on loopback."""

from __future__ import annotations

import base64
import hashlib
import json
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import p256
import phone as phonelib
from fakepc import FakePC, make_cert, openssl_fingerprint

ROOT = Path(__file__).resolve().parents[2]
PHONE = ROOT / "tools" / "phone" / "phone"
HAVE_OPENSSL = shutil.which("openssl") is not None
needs_openssl = pytest.mark.skipif(not HAVE_OPENSSL, reason="openssl is needed")

# RFC 6979 A.2.5: P-256, SHA-256.
RFC_KEY = 0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721
RFC_PUB = (0x60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6,
           0x7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299)
CHALLENGE = "q2Vx7mBz0J1cFhS9aLtWn3kYpD5uEoR8iGvXyZ4sMbA="


# -- the signer --

@pytest.mark.parametrize("message,k,r,s", [
    (b"sample", 0xA6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60,
     0xEFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716,
     0xF7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8),
    (b"test", 0xD16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0,
     0xF1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367,
     0x019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083),
])
def test_signatures_are_the_known_answers_of_rfc_6979(message, k, r, s):
    key = p256.Key(RFC_KEY)
    assert key.public == RFC_PUB
    digest = hashlib.sha256(message).digest()
    assert next(p256.rfc6979_nonces(RFC_KEY, digest)) == k
    assert p256.sign_digest(RFC_KEY, digest) == (r, s)
    assert p256.parse_der_signature(key.sign(message)) == (r, s)
    assert p256.verify(RFC_PUB, message, key.sign(message))


def test_the_answer_for_the_rfc_key_is_the_one_the_service_test_checks():
    # tests/unit/signin/unlockflow_road_test.cpp verifies this triple with the service's verifier.
    key = p256.Key(RFC_KEY)
    assert key.public_b64() == ("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8m"
                                "aQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==")
    state = {"unlock": {"key": key.hex(), "k": base64.b64encode(bytes(32)).decode(), "name": "DESK"}}
    go = phonelib.UnlockPhone(state).handle({"t": "ul_ask", "text": CHALLENGE})
    assert go["sig"] == ("MEUCIQDUEsnvzT4xMFFlRGPTyHbR2s1wrsZ3EQImisHmBbFVQAIgfswmPl7DaGf5Rag+bQmt/lcMNgF0/O8DmhlQ0XbWktQ=")


def test_a_signature_checks_only_for_its_message_and_key():
    key, other = p256.Key(RFC_KEY), p256.Key.generate()
    sig = key.sign(b"sample")
    assert not p256.verify(RFC_PUB, b"samplf", sig)
    assert not p256.verify(other.public, b"sample", sig)
    r, s = p256.parse_der_signature(sig)
    assert not p256.verify(RFC_PUB, b"sample", p256.der_signature(r, (s + 1) % p256.N))
    assert not p256.verify(RFC_PUB, b"sample", p256.der_signature(r, 0))


@pytest.mark.parametrize("r,s", [(1, 1), (0x7F, 0x80), (0xFF, 0x7FFF), (p256.N - 1, 2 ** 255)])
def test_der_integers_are_minimal_and_positive(r, s):
    der = p256.der_signature(r, s)
    assert der[0] == 0x30 and der[1] == len(der) - 2
    assert p256.parse_der_signature(der) == (r, s)
    i = 2
    for v in (r, s):
        n = der[i + 1]
        body = der[i + 2:i + 2 + n]
        assert body[0] & 0x80 == 0, "a negative integer"
        assert n == 1 or body[0] != 0 or body[1] & 0x80, "a needless leading zero"
        assert int.from_bytes(body, "big") == v
        i += 2 + n


@pytest.mark.parametrize("der", [
    b"",
    bytes.fromhex("3006020101020101ff"),     # a byte after the sequence
    bytes.fromhex("3007020101020101"),       # the length says more than there is
    bytes.fromhex("30060201ff020101"),       # a negative r
    bytes.fromhex("3007020200010201010000"),  # r with a needless leading zero
    bytes.fromhex("3106020101020101"),       # not a sequence
    bytes.fromhex("3006040101020101"),       # r not an integer
])
def test_malformed_signatures_are_refused(der):
    with pytest.raises(ValueError):
        p256.parse_der_signature(der)
    assert not p256.verify(RFC_PUB, b"sample", der)


def test_public_key_is_pkix_der_of_the_uncompressed_point():
    key = p256.Key(RFC_KEY)
    der = base64.b64decode(key.public_b64(), validate=True)
    assert len(der) == 91
    assert key.public_b64().startswith("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE")
    assert p256.parse_spki_der(der) == RFC_PUB
    off = bytearray(der)
    off[-1] ^= 1
    with pytest.raises(ValueError):
        p256.parse_spki_der(bytes(off))


def _openssl_verifies(tmp_path: Path, key: p256.Key, message: bytes, sig: bytes) -> bool:
    pem = tmp_path / "pub.pem"
    b64 = base64.b64encode(p256.spki_der(key.public)).decode()
    pem.write_text("-----BEGIN PUBLIC KEY-----\n" + "\n".join(b64[i:i + 64] for i in range(0, len(b64), 64))
                   + "\n-----END PUBLIC KEY-----\n")
    (tmp_path / "msg").write_bytes(message)
    (tmp_path / "sig").write_bytes(sig)
    r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(pem), "-signature", str(tmp_path / "sig"),
                        str(tmp_path / "msg")], capture_output=True, text=True)
    return r.returncode == 0 and "Verified OK" in r.stdout


@needs_openssl
def test_openssl_verifies_what_the_phone_signs_and_refuses_a_changed_challenge(tmp_path):
    key = p256.Key.generate()
    signed = phonelib.unlock_signed_text(CHALLENGE)
    assert signed == b"OrvalescaUnlock/v1.0" + CHALLENGE.encode()
    assert len(phonelib.UNLOCK_LABEL) == 20
    sig = key.sign(signed)
    assert _openssl_verifies(tmp_path, key, signed, sig)
    assert not _openssl_verifies(tmp_path, key, phonelib.unlock_signed_text(CHALLENGE[:-2] + "B="), sig)
    # The label is part of what is signed: the bare challenge does not check.
    assert not _openssl_verifies(tmp_path, key, CHALLENGE.encode(), sig)


# -- the enrolment --

def _key_b64(n: int = 32) -> str:
    return base64.b64encode(bytes(range(n))).decode()


def test_enrolment_keeps_the_key_pair_only_once_the_pc_hands_over_its_key():
    state, saves = {}, []
    u = phonelib.UnlockPhone(state, lambda: saves.append(json.loads(json.dumps(state))))
    pub = u.handle({"t": "ul_keys"})
    assert pub["t"] == "ul_pub"
    assert not u.enrolled and saves == [], "kept before the PC stored anything"
    assert u.handle({"t": "ul_store", "text": _key_b64(), "name": "DESK"}) == {"t": "ul_stored", "ok": True}
    assert u.enrolled and len(saves) == 1
    kept = state["unlock"]
    assert kept["k"] == _key_b64() and kept["name"] == "DESK"
    assert p256.Key.from_hex(kept["key"]).public_b64() == pub["text"]


def test_a_set_up_stopped_half_way_leaves_the_older_enrolment():
    state = {}
    u = phonelib.UnlockPhone(state)
    u.handle({"t": "ul_keys"})
    u.handle({"t": "ul_store", "text": _key_b64(), "name": "DESK"})
    before = dict(state["unlock"])
    u.handle({"t": "ul_keys"})  # a new set-up whose "ul_store" never comes
    assert state["unlock"] == before
    assert u.handle({"t": "ul_ask", "text": CHALLENGE})["k"] == before["k"]


@pytest.mark.parametrize("store,error", [
    ({"t": "ul_store", "text": _key_b64(31)}, "the PC's key is not 32 bytes"),
    ({"t": "ul_store", "text": _key_b64(33)}, "the PC's key is not 32 bytes"),
    ({"t": "ul_store", "text": "not base64!"}, "the PC's key is not 32 bytes"),
    ({"t": "ul_store"}, "the PC's key is not 32 bytes"),
])
def test_a_bad_key_from_the_pc_is_refused(store, error):
    state = {}
    u = phonelib.UnlockPhone(state)
    u.handle({"t": "ul_keys"})
    assert u.handle(store) == {"t": "ul_stored", "ok": False, "error": error}
    assert not u.enrolled


def test_a_key_without_a_key_pair_asked_for_is_refused():
    u = phonelib.UnlockPhone({})
    reply = u.handle({"t": "ul_store", "text": _key_b64()})
    assert reply["ok"] is False and reply["error"]
    assert not u.enrolled


def test_the_answer_to_a_challenge_is_signed_with_the_label_and_carries_the_key():
    state = {}
    u = phonelib.UnlockPhone(state)
    u.handle({"t": "ul_keys"})
    u.handle({"t": "ul_store", "text": _key_b64(), "name": "DESK"})
    assert u.handle({"t": "ul_ask"}) is None
    go = u.handle({"t": "ul_ask", "text": CHALLENGE, "name": "DESK"})
    assert go["t"] == "ul_go" and go["text"] == CHALLENGE and go["k"] == _key_b64()
    pub = p256.Key.from_hex(state["unlock"]["key"]).public
    sig = base64.b64decode(go["sig"], validate=True)
    assert p256.verify(pub, b"OrvalescaUnlock/v1.0" + CHALLENGE.encode(), sig)
    assert not p256.verify(pub, CHALLENGE.encode(), sig)


def test_forgetting_drops_the_enrolment_and_then_nothing_is_signed():
    state, saves = {}, []
    u = phonelib.UnlockPhone(state, lambda: saves.append(1))
    u.handle({"t": "ul_keys"})
    u.handle({"t": "ul_store", "text": _key_b64()})
    assert u.handle({"t": "ul_forget"}) is None
    assert "unlock" not in state and len(saves) == 2
    assert u.handle({"t": "ul_ask", "text": CHALLENGE}) is None


# -- the command line against a stand-in PC --

@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    if not HAVE_OPENSSL:
        pytest.skip("openssl is needed to make the test certificate")
    d = tmp_path_factory.mktemp("certs")
    cert, key = make_cert(d)
    return {"cert": cert, "key": key, "fp": openssl_fingerprint(cert)}


class UnlockingPC:
    """The PC's side as the stand-in plays it: set-up asks for a key pair and stores its key;
    "ul_req" is answered with a challenge; "ul_go" is checked with the enrolled key."""

    K = base64.b64encode(bytes(range(32, 64))).decode()

    def __init__(self, setup: bool):
        self.setup = setup
        self.pub = None
        self.got: list[dict] = []
        self.done = threading.Event()

    def __call__(self, pc, conn, sock, line):
        msg = json.loads(line)
        self.got.append(msg)
        t = msg.get("t")
        if t == "hello":
            FakePC.default_handler(pc, conn, sock, line)
            if self.setup:
                pc.send(sock, {"t": "ul_keys"})
        elif t == "ul_pub":
            self.pub = p256.parse_spki_der(base64.b64decode(msg["text"]))
            pc.send(sock, {"t": "ul_store", "text": self.K, "name": "FAKEPC"})
        elif t == "ul_stored":
            self.done.set()
        elif t == "ul_req":
            pc.send(sock, {"t": "ul_ask", "text": CHALLENGE, "name": "FAKEPC"})
        elif t == "ul_go":
            ok = (msg.get("text") == CHALLENGE and msg.get("k") == self.K and self.pub is not None
                  and p256.verify(self.pub, b"OrvalescaUnlock/v1.0" + CHALLENGE.encode(),
                                  base64.b64decode(msg.get("sig", ""))))
            pc.send(sock, {"t": "ul_done"} if ok else {"t": "ul_done", "error": "The PC didn't unlock (bad signature)"})


def _run(*args, timeout=60):
    return subprocess.run([sys.executable, str(PHONE), *args], capture_output=True, text=True, timeout=timeout)


def test_command_line_sets_up_then_unlocks_and_never_prints_the_key(certs, tmp_path):
    script = UnlockingPC(setup=True)
    pc = FakePC(certs["cert"], certs["key"], handler=script)
    state = tmp_path / "state.json"
    try:
        common = ["--state", str(state), "--host", "127.0.0.1", "--port", str(pc.port), "--fp", certs["fp"],
                  "--token", FakePC.TOKEN, "--pid", "p1"]
        r = _run("unlock-setup", *common, "--seconds", "20")
        assert r.returncode == 0, r.stderr
        assert script.done.is_set()
        assert UnlockingPC.K not in r.stdout, "the PC's key was printed"
        kept = json.loads(state.read_text())["unlock"]
        assert kept["k"] == UnlockingPC.K and kept["name"] == "FAKEPC"
        assert (state.stat().st_mode & 0o777) == 0o600

        script.setup = False
        r = _run("unlock", *common, "--seconds", "20")
        assert r.returncode == 0, r.stdout + r.stderr
        assert '"t":"ul_done"' in r.stdout
        assert UnlockingPC.K not in r.stdout
        kinds = [m["t"] for m in script.got]
        assert kinds.index("ul_req") < kinds.index("ul_go")

        # A refused unlock ends with 1, the PC's reason printed.
        script.pub = p256.Key.generate().public
        r = _run("unlock", *common, "--seconds", "20")
        assert r.returncode == 1
        assert "bad signature" in r.stdout
    finally:
        pc.close()


def test_command_line_unlock_needs_an_enrolment_first(tmp_path):
    r = _run("unlock", "--state", str(tmp_path / "none.json"), "--host", "127.0.0.1", "--fp", "0" * 64,
             "--token", "t", "--pid", "p")
    assert r.returncode == 1
    assert "unlock-setup" in r.stderr
