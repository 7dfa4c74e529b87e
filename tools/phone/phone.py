#!/usr/bin/env python3
"""A scripted phone for the Orvalesca link: discovery, pairing, sign-in and raw messages.

Usable as a module (tests) and from the command line (see ``main``). Standard library only.
The PC presents a self-signed certificate, so the only trust there is comes from the pinned
SHA-256 fingerprint of the certificate's DER bytes: a connection whose fingerprint differs from
the pin is closed before a single byte of application data is sent.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import socket
import ssl
import sys
import tempfile
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Callable, Iterable, Optional, Union

import p256

TCP_PORT = 47321
DISCOVERY_PORT = 47322
DISCOVER_REQUEST = b"ORVALESCA_DISCOVER"
PROTOCOL_VERSION = 7
# The PC ends a connection past 1 MiB; its own lines (screenshots) can be far larger, but a
# test tool that buffers without limit could be made to eat all memory.
MAX_RECV_LINE = 64 * 1024 * 1024
DEFAULT_DEVICE = "Scripted phone"
CALL_PORT = 47323
CALL_PREFIX = b"ORVALESCA_CALL "
# The four letters before the PC id in a call's mac: the PC signs with the same label.
CALL_LABEL = "orvc"
# A call is a datagram of a few hundred bytes at most.
MAX_CALL = 2048

# Fingerprint unlock: the 20 bytes the PC puts before a challenge when it checks the phone's
# signature, and the additional data of its password sealing (`ulContextLabel`, src/signin/unlock.h).
UNLOCK_LABEL = b"OrvalescaUnlock/v1.0"
UNLOCK_KEY_BYTES = 32

_HEX64 = re.compile(r"[0-9a-f]{64}")
_HEX32 = re.compile(r"[0-9a-f]{32}")


class PhoneError(Exception):
    """Any failure of the scripted phone that a caller should see."""


class FingerprintMismatch(PhoneError):
    """The PC presented a certificate other than the pinned one."""


class ConnectionClosed(PhoneError):
    """The PC closed the connection."""


class BadLine(PhoneError):
    """The PC sent a line that is not one JSON object."""

    def __init__(self, line: bytes):
        super().__init__(f"not a JSON object: {line[:200]!r}")
        self.line = line


class Refused(PhoneError):
    """The PC answered "error" or "unauthorized" where something else was expected."""

    def __init__(self, msg: dict):
        text = msg.get("error") or msg.get("t", "")
        super().__init__(f"refused: {text}")
        self.msg = msg


def normalize_fp(fp: str) -> str:
    """Lower-case hex without separators; accepts the "AB:CD:..." form openssl prints."""
    s = fp.strip().lower().replace(":", "").replace(" ", "")
    if not _HEX64.fullmatch(s):
        raise PhoneError(f"not a SHA-256 fingerprint (64 hexadecimal digits): {fp!r}")
    return s


def fingerprint(der: bytes) -> str:
    return hashlib.sha256(der).hexdigest()


def pem_fingerprint(pem: Union[str, bytes]) -> str:
    """Fingerprint of the first CERTIFICATE block of a PEM text."""
    if isinstance(pem, bytes):
        pem = pem.decode("ascii")
    m = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", pem, re.S)
    if not m:
        raise PhoneError("no CERTIFICATE block in the PEM text")
    return fingerprint(ssl.PEM_cert_to_DER_cert(m.group(0)))


def encode(msg: dict) -> bytes:
    """One message as the link frames it: compact JSON and one line feed."""
    if not isinstance(msg, dict) or not isinstance(msg.get("t"), str):
        raise PhoneError(f"a message is a JSON object with a text 't': {msg!r}")
    return json.dumps(msg, separators=(",", ":"), ensure_ascii=False).encode("utf-8") + b"\n"


def decode(line: bytes) -> dict:
    try:
        msg = json.loads(line.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise BadLine(line) from None
    if not isinstance(msg, dict):
        raise BadLine(line)
    return msg


class LineBuffer:
    """Cuts a byte stream at line feeds; a line longer than the limit is an error."""

    def __init__(self, limit: int = MAX_RECV_LINE):
        self.limit = limit
        self._buf = bytearray()

    def feed(self, data: bytes) -> None:
        self._buf += data

    def next_line(self) -> Optional[bytes]:
        i = self._buf.find(b"\n")
        if i < 0:
            if len(self._buf) > self.limit:
                self._buf.clear()
                raise PhoneError(f"line longer than {self.limit} bytes")
            return None
        line = bytes(self._buf[: i + 1])
        del self._buf[: i + 1]
        return line


class Phone:
    """One TLS connection to the PC, speaking one JSON message per line. Use it from one
    thread: an SSL connection cannot be read and written from two threads at once."""

    def __init__(self, host: str, port: int = TCP_PORT, fp: Optional[str] = None,
                 connect_timeout: float = 10.0, bt: Optional[str] = None, channel: Optional[int] = None):
        self.host = host
        # Over Bluetooth RFCOMM instead: the PC's address and channel; the same lines, no TLS.
        self.bt = bt
        self.channel = channel
        self.port = port
        self.pin = normalize_fp(fp) if fp is not None else None
        self.connect_timeout = connect_timeout
        self.fingerprint: Optional[str] = None  # of the certificate the PC presented
        self.tls_version: Optional[str] = None
        self.token: Optional[str] = None
        self.pid: Optional[str] = None
        self.skipped: list[dict] = []  # messages expect() passed over
        self._sock: Optional[ssl.SSLSocket] = None
        self._lines = LineBuffer()

    # -- connection --

    def connect(self) -> "Phone":
        if self.bt is not None:
            return self._connect_bt()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        # A self-signed certificate with no name to check: trust comes from the pin below.
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection((self.host, self.port), timeout=self.connect_timeout)
        try:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            tls = ctx.wrap_socket(raw, server_hostname=None)
        except BaseException:
            raw.close()
            raise
        der = tls.getpeercert(binary_form=True)
        if not der:
            tls.close()
            raise PhoneError("the PC presented no certificate")
        self.fingerprint = fingerprint(der)
        self.tls_version = tls.version()
        if self.pin is not None and self.fingerprint != self.pin:
            tls.close()
            raise FingerprintMismatch(
                f"certificate fingerprint {self.fingerprint} is not the pinned {self.pin}")
        self._sock = tls
        return self

    def _connect_bt(self) -> "Phone":
        family = getattr(socket, "AF_BLUETOOTH", None)
        proto = getattr(socket, "BTPROTO_RFCOMM", None)
        if family is None or proto is None:
            raise PhoneError("this Python has no Bluetooth sockets (socket.AF_BLUETOOTH): "
                             "use a build with Bluetooth support on Linux")
        if self.channel is None or not 1 <= self.channel <= 30:
            raise PhoneError("--bt needs --channel with the PC's RFCOMM channel (1 to 30; the PC's page shows it)")
        if not re.fullmatch(r"[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}", self.bt):
            raise PhoneError(f"not a Bluetooth address: {self.bt!r} (six hexadecimal pairs with colons)")
        raw = socket.socket(family, socket.SOCK_STREAM, proto)
        try:
            raw.settimeout(self.connect_timeout)
            raw.connect((self.bt, self.channel))
        except BaseException:
            raw.close()
            raise
        self._sock = raw
        return self

    def close(self) -> None:
        s, self._sock = self._sock, None
        if s is not None:
            try:
                s.close()
            except OSError:
                pass

    def __enter__(self) -> "Phone":
        if self._sock is None:
            self.connect()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _live(self) -> ssl.SSLSocket:
        if self._sock is None:
            raise PhoneError("not connected")
        return self._sock

    # -- framing --

    def send(self, msg: dict) -> None:
        self.send_raw(encode(msg))

    def send_raw(self, data: bytes) -> None:
        """Bytes as they are: for bad lines and over-long lines."""
        s = self._live()
        s.settimeout(30.0)
        s.sendall(data)

    def recv_line(self, timeout: float) -> bytes:
        """The next whole line, line feed included. TimeoutError when none comes in time."""
        s = self._live()
        deadline = time.monotonic() + timeout
        while True:
            line = self._lines.next_line()
            if line is not None:
                return line
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"nothing from the PC within {timeout:g} s")
            s.settimeout(left)
            try:
                data = s.recv(65536)
            except socket.timeout:
                raise TimeoutError(f"nothing from the PC within {timeout:g} s") from None
            except (ssl.SSLError, ConnectionError) as e:
                raise ConnectionClosed(f"connection lost: {e}") from None
            if not data:
                raise ConnectionClosed("the PC closed the connection")
            self._lines.feed(data)

    def recv(self, timeout: float = 10.0) -> dict:
        return decode(self.recv_line(timeout))

    def expect(self, kind: str, timeout: float = 10.0) -> dict:
        """Reads until a message of the kind arrives. "error" and "unauthorized" end the wait
        with Refused unless they are the kind asked for; everything else is kept in skipped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f'no "{kind}" within {timeout:g} s')
            msg = self.recv(left)
            t = msg.get("t")
            if t == kind:
                return msg
            if t in ("error", "unauthorized"):
                raise Refused(msg)
            self.skipped.append(msg)

    def wait_closed(self, timeout: float) -> bool:
        """True when the PC ends the connection within the time; messages meanwhile are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                self.recv_line(left)
            except ConnectionClosed:
                return True
            except TimeoutError:
                return False
            except PhoneError:
                continue

    # -- pairing and sign-in --

    def pair_by_code(self, code_reader: Union[str, Callable[[dict], str]],
                     device: str = DEFAULT_DEVICE, pid: Optional[str] = None,
                     timeout: float = 10.0) -> str:
        """Asks the PC to show a code, reads it through code_reader (given the
        "pair_code_shown" message) and pairs with it. Returns the token."""
        self.send({"t": "pair_request", "device": device})
        shown = self.expect("pair_code_shown", timeout)
        code = code_reader if isinstance(code_reader, str) else code_reader(shown)
        code = str(code).strip().replace(" ", "")
        pid = pid or self.pid or new_pid()
        return self._pair({"t": "pair", "code": code, "pid": pid, "device": device}, pid, timeout)

    def pair_by_secret(self, secret: str, device: str = DEFAULT_DEVICE,
                       pid: Optional[str] = None, timeout: float = 10.0) -> str:
        """Pairs with the one-use secret of a pairing link. Returns the token."""
        pid = pid or self.pid or new_pid()
        return self._pair({"t": "pair", "secret": secret, "pid": pid, "device": device}, pid, timeout)

    def _pair(self, msg: dict, pid: str, timeout: float) -> str:
        self.send(msg)
        paired = self.expect("paired", timeout)
        token = paired.get("token")
        if not isinstance(token, str) or not token:
            raise PhoneError(f'"paired" without a token: {paired!r}')
        self.token, self.pid = token, pid
        return token

    def hello(self, token: str, pid: str, device: str = DEFAULT_DEVICE,
              v: int = PROTOCOL_VERSION, wake: Optional[str] = None,
              timeout: float = 10.0) -> dict:
        """Signs in with a token; returns the "welcome" message."""
        msg = {"t": "hello", "token": token, "pid": pid, "device": device, "v": v}
        if wake:
            msg["wake"] = wake
        self.send(msg)
        welcome = self.expect("welcome", timeout)
        self.token, self.pid = token, pid
        return welcome


def new_pid() -> str:
    """An install id for a newly installed phone app."""
    return secrets.token_hex(16)


# -- discovery --

@dataclass
class Reply:
    addr: tuple
    msg: dict


def discover(host: Optional[str] = None, timeout: float = 2.0, port: int = DISCOVERY_PORT,
             first: bool = False) -> list[Reply]:
    """Sends the discovery datagram to host (or the IPv4 broadcast address) and gathers the
    replies that arrive within the time. Datagrams that are not JSON objects are skipped."""
    target = host or "255.255.255.255"
    replies: list[Reply] = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        if host is None:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind(("0.0.0.0" if host is None else _bind_for(target), 0))
        s.sendto(DISCOVER_REQUEST, (target, port))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                data, addr = s.recvfrom(65536)
            except socket.timeout:
                break
            try:
                msg = json.loads(data.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                continue
            if isinstance(msg, dict):
                replies.append(Reply(addr, msg))
                if first:
                    break
    return replies


def _bind_for(target: str) -> str:
    # Loopback targets are answered on loopback; anything else from any address.
    return "127.0.0.1" if target.startswith("127.") else "0.0.0.0"


# -- the wake-up call --

def call_mac(token: str, pc_id: str, ts: int) -> str:
    """HMAC-SHA256 keyed with the token's text over "<label>|<pc id>|<ts>", in lower-case hex."""
    data = f"{CALL_LABEL}|{pc_id}|{ts}".encode("utf-8")
    return hmac.new(token.encode("ascii"), data, hashlib.sha256).hexdigest()


@dataclass
class Call:
    addr: tuple
    pc_id: str
    ts: int
    mac: str
    verified: bool  # the mac checks with our token (and the PC id is ours when we know it)

    def as_dict(self) -> dict:
        return {"from": f"{self.addr[0]}:{self.addr[1]}", "id": self.pc_id, "ts": self.ts,
                "mac": self.mac, "verified": self.verified}


def parse_call(data: bytes, addr: tuple, token: str, pc_id: Optional[str] = None) -> Optional[Call]:
    """The call a datagram holds, checked against our token; None when it is no call at all."""
    if len(data) > MAX_CALL or not data.startswith(CALL_PREFIX):
        return None
    try:
        msg = json.loads(data[len(CALL_PREFIX):].decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(msg, dict):
        return None
    cid, ts, mac = msg.get("id"), msg.get("ts"), msg.get("mac")
    if not isinstance(cid, str) or not isinstance(ts, int) or isinstance(ts, bool) or not isinstance(mac, str):
        return None
    ok = hmac.compare_digest(mac, call_mac(token, cid, ts)) and (not pc_id or cid == pc_id)
    return Call(addr, cid, ts, mac, ok)


def wait_call(token: str, pc_id: Optional[str] = None, timeout: float = 30.0, bind: str = "0.0.0.0",
              port: int = CALL_PORT, sock: Optional[socket.socket] = None) -> Optional[Call]:
    """Waits for the first call that verifies; None when none came in time. Other calls and
    datagrams are skipped. `sock` is a socket already bound (so a test binds before it asks)."""
    own = sock is None
    if own:
        sock = call_socket(bind, port)
    try:
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            sock.settimeout(left)
            try:
                data, addr = sock.recvfrom(65536)
            except socket.timeout:
                break
            call = parse_call(data, addr, token, pc_id)
            if call and call.verified:
                return call
        return None
    finally:
        if own:
            sock.close()


def call_socket(bind: str = "0.0.0.0", port: int = CALL_PORT) -> socket.socket:
    """A UDP socket that receives calls, broadcast ones included."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((bind, port))
    except BaseException:
        s.close()
        raise
    return s


# -- the pairing link --

@dataclass
class PairLink:
    addresses: list[str]
    port: int
    fp: str
    secret: str
    pc_id: str
    name: str
    bt: str = ""
    vpn: bool = False
    extra: dict = field(default_factory=dict)


_LINK_KEYS = ("b", "fp", "h", "i", "n", "p", "s", "v")


def parse_pair_link(url: str) -> PairLink:
    """Reads the fragment of the pairing link: form-encoded keys b, fp, h, i, n, p, s, v."""
    u = urllib.parse.urlsplit(url.strip())
    if u.scheme != "https":
        raise PhoneError(f"the pairing link is not an https link: {url!r}")
    if u.path != "/pair":
        raise PhoneError(f"the pairing link's path is not /pair: {u.path!r}")
    try:
        pairs = urllib.parse.parse_qsl(u.fragment, keep_blank_values=True, strict_parsing=True)
    except ValueError as e:
        raise PhoneError(f"the pairing link's fragment is not form-encoded: {e}") from None
    values: dict[str, str] = {}
    for k, v in pairs:
        if k in values:
            raise PhoneError(f"the pairing link holds {k!r} twice")
        values[k] = v
    for k in ("fp", "h", "p", "s"):
        if not values.get(k):
            raise PhoneError(f"the pairing link lacks {k!r}")
    fp = normalize_fp(values["fp"])
    secret = values["s"]
    if not _HEX32.fullmatch(secret):
        raise PhoneError(f"the pairing secret is not 32 hexadecimal digits: {secret!r}")
    try:
        port = int(values["p"], 10)
    except ValueError:
        raise PhoneError(f"the pairing link's port is not a number: {values['p']!r}") from None
    if not 0 < port < 65536:
        raise PhoneError(f"the pairing link's port is out of range: {port}")
    addresses = [a for a in values["h"].split(",") if a]
    return PairLink(addresses=addresses, port=port, fp=fp, secret=secret,
                    pc_id=values.get("i", ""), name=values.get("n", ""), bt=values.get("b", ""),
                    vpn=values.get("v") == "1",
                    extra={k: v for k, v in values.items() if k not in _LINK_KEYS})


# -- local state: what a phone remembers of its PC --

def default_state_path() -> str:
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "orvalesca-phone", "state.json")


def load_state(path: str) -> dict:
    try:
        with open(path, encoding="utf-8") as f:
            state = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as e:
        raise PhoneError(f"cannot read the state file {path}: {e}") from None
    if not isinstance(state, dict):
        raise PhoneError(f"the state file {path} does not hold a JSON object")
    return state


def save_state(path: str, state: dict) -> None:
    """Written whole to a private temporary file, then moved over the old one: it holds the token."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, mode=0o700, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".state-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(state, f, indent=2, sort_keys=True)
            f.write("\n")
        os.chmod(tmp, 0o600)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise



# -- files and sound from the PC --

ADPCM_STEPS = [
    7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
    107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796,
    876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871,
    5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623,
    27086, 29794, 32767]
ADPCM_INDEX = [-1, -1, -1, -1, 2, 4, 6, 8]


def decode_pcaudio(msg: dict) -> list[int]:
    """The interleaved 16-bit samples of one "pcaudio" frame (IMA ADPCM, a header per channel)."""
    block = base64.b64decode(msg.get("au", ""), validate=True)
    ch, n = int(msg.get("ch", 0)), int(msg.get("n", 0))
    if ch not in (1, 2) or n <= 0 or len(block) < 4 * ch + (n * ch + 1) // 2:
        raise BadLine(json.dumps(msg)[:80].encode())
    pred = [int.from_bytes(block[4 * c:4 * c + 2], "little", signed=True) for c in range(ch)]
    index = [min(block[4 * c + 2], 88) for c in range(ch)]
    out = []
    for i in range(n * ch):
        byte = block[4 * ch + i // 2]
        code = byte >> 4 if i % 2 else byte & 15
        c = i % ch
        step = ADPCM_STEPS[index[c]]
        diff = step >> 3
        if code & 4:
            diff += step
        if code & 2:
            diff += step >> 1
        if code & 1:
            diff += step >> 2
        pred[c] = max(-32768, min(32767, pred[c] - diff if code & 8 else pred[c] + diff))
        index[c] = max(0, min(88, index[c] + ADPCM_INDEX[code & 7]))
        out.append(pred[c])
    return out


class WavWriter:
    """16-bit PCM WAV of the "pcaudio" frames; the header is written again at close."""

    def __init__(self, path: str):
        self.f = open(path, "wb")
        self.rate = self.ch = 0
        self.bytes = 0
        self.f.write(b"\0" * 44)

    def add(self, msg: dict) -> None:
        rate, ch = int(msg.get("rate", 0)), int(msg.get("ch", 0))
        samples = decode_pcaudio(msg)
        if not self.rate:
            self.rate, self.ch = rate, ch
        if (rate, ch) != (self.rate, self.ch):
            return  # one format per file
        data = b"".join(v.to_bytes(2, "little", signed=True) for v in samples)
        self.f.write(data)
        self.bytes += len(data)

    def close(self) -> None:
        rate, ch = self.rate or 8000, self.ch or 1
        self.f.seek(0)
        self.f.write(b"RIFF" + (36 + self.bytes).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
                     + (1).to_bytes(2, "little") + ch.to_bytes(2, "little") + rate.to_bytes(4, "little")
                     + (rate * ch * 2).to_bytes(4, "little") + (ch * 2).to_bytes(2, "little")
                     + (16).to_bytes(2, "little") + b"data" + self.bytes.to_bytes(4, "little"))
        self.f.close()


MAX_FILE = 4294967296


class FileReceiver:
    """The phone's side of a file transfer: "start", "data", "end" and "cancel" from the PC."""

    def __init__(self, phone: Phone, folder: str):
        self.phone, self.folder = phone, folder
        self.cur: Optional[dict] = None
        self.saved: list[str] = []

    def _answer(self, key: str, fid: str, **fields) -> None:
        self.phone.send({"t": "fx", "key": key, "id": fid, **fields})

    def _drop(self) -> None:
        if self.cur:
            self.cur["f"].close()
            os.unlink(self.cur["tmp"])
        self.cur = None

    def _free_name(self, name: str) -> str:
        # Only the last part of what the PC announces, never a path of its choosing.
        base = os.path.basename(name.replace("\\", "/")) or "file"
        if base in (".", ".."):
            base = "file"
        stem, ext = os.path.splitext(base)
        cand, k = base, 1
        while os.path.exists(os.path.join(self.folder, cand)):
            cand, k = f"{stem} ({k}){ext}", k + 1
        return cand

    def handle(self, msg: dict) -> Optional[str]:
        """Acts on one "fx"; returns the saved name when a file is done."""
        key, fid = msg.get("key"), msg.get("id", "")
        if key == "start":
            self._drop()
            size = int(msg.get("size", 0))
            if size > MAX_FILE:
                self._answer("error", fid, error="big")
                return None
            os.makedirs(self.folder, exist_ok=True)
            fd, tmp = tempfile.mkstemp(dir=self.folder, prefix=".part-")
            self.cur = {"id": fid, "name": msg.get("name", ""), "size": size, "tmp": tmp,
                        "f": os.fdopen(fd, "wb"), "next": 0, "got": 0}
            self._answer("ready", fid)
        elif self.cur is None or fid != self.cur["id"]:
            return None
        elif key == "data":
            n = int(msg.get("n", 0))
            data = base64.b64decode(msg.get("au", ""), validate=True)
            if n != self.cur["next"] or self.cur["got"] + len(data) > self.cur["size"]:
                self._answer("error", fid, error="order")
                self._drop()
                return None
            self.cur["f"].write(data)
            self.cur["got"] += len(data)
            self.cur["next"] += 1
            self._answer("ack", fid, n=n)
        elif key == "end":
            cur = self.cur
            if int(msg.get("n", 0)) != cur["next"] or cur["got"] != cur["size"]:
                self._answer("error", fid, error="short")
                self._drop()
                return None
            cur["f"].close()
            name = self._free_name(cur["name"])
            os.replace(cur["tmp"], os.path.join(self.folder, name))
            self.cur = None
            self.saved.append(name)
            self._answer("saved", fid, name=name, text=self.folder)
            return name
        elif key == "cancel":
            self._drop()
        return None

MAX_VOICE = 26214400


class VoiceReceiver:
    """The phone's side of a voice message: "data" pieces and "end" of kind "vn" from the PC. The
    file is rebuilt in the folder; the answer ("vn_text") is what the command line asks for."""

    def __init__(self, phone: Phone, folder: str, answer: str = "done", text: str = "transcribed text"):
        self.phone, self.folder, self.answer, self.text = phone, folder, answer, text
        self.jobs: dict[str, dict] = {}
        self.saved: list[str] = []

    def _send(self, key: str, vid: str, **fields) -> None:
        self.phone.send({"t": "vn_text", "key": key, "id": vid, **fields})

    def handle(self, msg: dict) -> Optional[str]:
        """Acts on one "vn"; returns the rebuilt file's name when one is whole."""
        key, vid = msg.get("key"), msg.get("id", "")
        job = self.jobs.setdefault(vid, {"next": 0, "data": bytearray(), "name": msg.get("name", "")})
        if key == "data":
            n = int(msg.get("n", 0))
            data = base64.b64decode(msg.get("au", ""), validate=True)
            if n != job["next"] or len(job["data"]) + len(data) > MAX_VOICE:
                self.jobs.pop(vid, None)
                self._send("error", vid, error="big" if n == job["next"] else "open")
                return None
            job["data"] += data
            job["next"] += 1
            return None
        if key != "end":
            return None
        self.jobs.pop(vid, None)
        if int(msg.get("n", 0)) != job["next"]:
            self._send("error", vid, error="lost")
            return None
        os.makedirs(self.folder, exist_ok=True)
        base = os.path.basename(job["name"].replace("\\", "/")) or "voice"
        if base in (".", ".."):
            base = "voice"
        name = f"{vid}-{base}"
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(job["data"])
        self.saved.append(name)
        self._send("got", vid)
        if self.answer == "done":
            self._send("part", vid, text=self.text[: len(self.text) // 2])
            self._send("done", vid, text=self.text)
        elif self.answer == "part":
            self._send("part", vid, text=self.text)
        elif self.answer != "got":
            self._send("error", vid, error=self.answer)
        return name


# -- the PC's screen --

STREAM_TILE = 64
# JPEG start-of-frame markers: every one but the Huffman table (C4), arithmetic-coding (CC) and
# the reserved C8.
_SOF_MARKERS = set(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}


def jpeg_size(data: bytes) -> tuple[int, int]:
    """(width, height) from a JPEG's frame header."""
    if data[:2] != b"\xff\xd8":
        raise PhoneError("not a JPEG")
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            raise PhoneError("a broken JPEG: no marker where one belongs")
        marker = data[i + 1]
        if marker == 0xFF:  # fill byte
            i += 1
            continue
        if marker == 0x01 or 0xD0 <= marker <= 0xD8:
            i += 2
            continue
        if marker in (0xD9, 0xDA):
            break
        length = int.from_bytes(data[i + 2:i + 4], "big")
        if marker in _SOF_MARKERS and i + 9 <= len(data):
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    raise PhoneError("a JPEG without a frame header")


@dataclass
class ScreenPiece:
    file: str
    x: int
    y: int
    w: int
    h: int

    def tiles(self, sw: int) -> set[int]:
        across = (sw + STREAM_TILE - 1) // STREAM_TILE
        return {tx + across * ty
                for ty in range(self.y // STREAM_TILE, (self.y + self.h + STREAM_TILE - 1) // STREAM_TILE)
                for tx in range(self.x // STREAM_TILE, (self.x + self.w + STREAM_TILE - 1) // STREAM_TILE)}


@dataclass
class ScreenFrame:
    n: int
    sw: int
    sh: int
    r: list
    cur: list
    pieces: list = field(default_factory=list)

    def tiles(self) -> set[int]:
        out: set[int] = set()
        for p in self.pieces:
            out |= p.tiles(self.sw)
        return out

    def as_dict(self) -> dict:
        return {"frame": self.n, "sw": self.sw, "sh": self.sh, "r": self.r, "cur": self.cur,
                "pieces": [vars(p) for p in self.pieces], "tiles": len(self.tiles())}


def _write_whole(path: str, data: bytes) -> None:
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class ScreenReceiver:
    """The phone's side of the screen stream: every "sframe" piece saved as a JPEG file
    (frame-<n>-<k>.jpg), one line per frame in frames.jsonl, and screen.html, which lays the
    pieces that still show over each other, so opening it shows what the phone would show. Each
    frame is acknowledged with "sack" once its end marker came, unless ack is False."""

    def __init__(self, phone, folder: str, ack: bool = True):
        self.phone, self.folder, self.ack = phone, folder, ack
        self.cur: Optional[ScreenFrame] = None
        self.frames: list[ScreenFrame] = []
        self._shown: dict[int, ScreenPiece] = {}  # tile -> the piece that last painted it
        self._order: list[ScreenPiece] = []
        self._size = (0, 0)
        os.makedirs(folder, exist_ok=True)

    def handle(self, msg: dict) -> Optional[ScreenFrame]:
        """Acts on one "sframe"; returns the frame when its end marker came."""
        if msg.get("t") != "sframe":
            return None
        try:
            n, sw, sh = int(msg.get("n", 0)), int(msg.get("sw", 0)), int(msg.get("sh", 0))
            x, y = int(msg.get("x", 0)), int(msg.get("y", 0))
            data = base64.b64decode(msg.get("png", ""), validate=True)
        except (ValueError, TypeError) as e:
            raise PhoneError(f"a bad \"sframe\": {e}") from None
        if self.cur is None or self.cur.n != n:
            self.cur = ScreenFrame(n=n, sw=sw, sh=sh, r=list(msg.get("r", [])), cur=[])
        w, h = jpeg_size(data)
        if x < 0 or y < 0 or x + w > sw or y + h > sh:
            raise PhoneError(f"frame {n}: a piece of {w}x{h} at {x},{y} lies outside {sw}x{sh}")
        name = f"frame-{n:06d}-{len(self.cur.pieces) + 1:02d}.jpg"
        _write_whole(os.path.join(self.folder, name), data)
        piece = ScreenPiece(name, x, y, w, h)
        self.cur.pieces.append(piece)
        self._paint(piece, sw, sh)
        if not msg.get("fin"):
            return None
        frame, self.cur = self.cur, None
        frame.cur = list(msg.get("cur", []))
        self.frames.append(frame)
        with open(os.path.join(self.folder, "frames.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(frame.as_dict(), separators=(",", ":")) + "\n")
        self._write_page()
        if self.ack:
            self.phone.send({"t": "sack", "n": n})
        return frame

    def _paint(self, piece: ScreenPiece, sw: int, sh: int) -> None:
        if (sw, sh) != self._size:
            self._shown.clear()
            self._size = (sw, sh)
        for t in piece.tiles(sw):
            self._shown[t] = piece
        live = {id(p) for p in self._shown.values()}
        self._order = [p for p in self._order if id(p) in live] + [piece]

    def _write_page(self) -> None:
        sw, sh = self._size
        imgs = "\n".join(f'<img src="{p.file}" style="position:absolute;left:{p.x}px;top:{p.y}px">'
                         for p in self._order)
        page = ('<!doctype html>\n<meta charset="utf-8">\n<title>The PC screen as the phone shows it</title>\n'
                f'<div style="position:relative;width:{sw}px;height:{sh}px;background:#000">\n{imgs}\n</div>\n')
        _write_whole(os.path.join(self.folder, "screen.html"), page.encode("utf-8"))


# -- fingerprint unlock --

def unlock_signed_text(challenge: str) -> bytes:
    """What the phone signs for a challenge: the label, then the challenge's text as sent."""
    return UNLOCK_LABEL + challenge.encode("utf-8")


class UnlockPhone:
    """The phone app's side of fingerprint unlock. It makes its own P-256 key pair when the PC
    asks ("ul_keys"), and keeps it only once the PC hands over the 32-byte key that opens the
    sealed password ("ul_store"); a set-up that stops half-way leaves an older enrolment as it
    was. Both live in the state dict under "unlock", saved through `save` (the state file is
    mode 0600). `handle(msg)` returns the answer to send, or None."""

    def __init__(self, state: dict, save: Callable[[], None] = lambda: None):
        self.state, self.save = state, save
        self._pending: Optional[p256.Key] = None
        self.done: Optional[dict] = None  # the PC's last "ul_done"

    @property
    def enrolled(self) -> bool:
        return isinstance(self.state.get("unlock"), dict)

    def handle(self, msg: dict) -> Optional[dict]:
        t = msg.get("t")
        if t == "ul_keys":
            self._pending = p256.Key.generate()
            return {"t": "ul_pub", "text": self._pending.public_b64()}
        if t == "ul_store":
            return self._store(msg)
        if t == "ul_forget":
            if self.state.pop("unlock", None) is not None:
                self.save()
            return None
        if t == "ul_ask":
            return self._sign(msg)
        if t == "ul_done":
            self.done = msg
        return None

    def _store(self, msg: dict) -> dict:
        if self._pending is None:
            return {"t": "ul_stored", "ok": False, "error": "no key pair was made for this PC"}
        try:
            k = base64.b64decode(msg.get("text", ""), validate=True)
        except (ValueError, TypeError):
            k = b""
        if len(k) != UNLOCK_KEY_BYTES:
            return {"t": "ul_stored", "ok": False, "error": "the PC's key is not 32 bytes"}
        self.state["unlock"] = {"key": self._pending.hex(), "k": base64.b64encode(k).decode("ascii"),
                                "name": str(msg.get("name", ""))}
        self._pending = None
        self.save()
        return {"t": "ul_stored", "ok": True}

    def _sign(self, msg: dict) -> Optional[dict]:
        u = self.state.get("unlock")
        challenge = msg.get("text")
        if not isinstance(u, dict) or not isinstance(challenge, str) or not challenge:
            return None
        key = p256.Key.from_hex(u["key"])
        sig = key.sign(unlock_signed_text(challenge))
        return {"t": "ul_go", "text": challenge, "sig": base64.b64encode(sig).decode("ascii"), "k": u["k"]}


# -- command line --

def _print(msg: dict) -> None:
    print(json.dumps(msg, separators=(",", ":"), ensure_ascii=False), flush=True)


def _args_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--state", default=None, help="state file (default: "
                        "$XDG_STATE_HOME/orvalesca-phone/state.json, or ~/.local/state/...)")
    common.add_argument("--host", help="the PC's address (default: from the state file)")
    common.add_argument("--port", type=int, help=f"the PC's TCP port (default {TCP_PORT})")
    common.add_argument("--fp", help="pin this certificate fingerprint (default: from the state file)")
    common.add_argument("--device", help=f"the phone's name (default: the stored one, or {DEFAULT_DEVICE!r})")
    common.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for an answer")
    common.add_argument("--bt", metavar="ADDRESS",
                        help="reach the PC over Bluetooth RFCOMM at this address (AA:BB:CC:DD:EE:FF) instead of "
                             "TLS over the network; needs --channel and a PC bonded with this one")
    common.add_argument("--channel", type=int, help="the PC's RFCOMM channel, with --bt")
    p = argparse.ArgumentParser(prog="phone", description="A scripted phone for the Orvalesca link.")
    sub = p.add_subparsers(dest="cmd", required=True)

    d = sub.add_parser("discover", parents=[common], help="ask the PCs on the network (or one host) who they are")
    d.add_argument("target", nargs="?", help="one host to ask instead of the broadcast address")
    d.add_argument("--udp-port", type=int, default=DISCOVERY_PORT)
    d.add_argument("--wait", type=float, default=2.0, help="seconds to gather replies")

    pr = sub.add_parser("pair", parents=[common], help="pair by the code the PC shows, or by the pairing link")
    g = pr.add_mutually_exclusive_group(required=True)
    g.add_argument("--code", nargs="?", const="-", metavar="CODE",
                   help="pair by code; without CODE the code is read from standard input")
    g.add_argument("--link", metavar="URL", help="pair by the pairing link (the QR code's text)")
    pr.add_argument("--udp-port", type=int, default=DISCOVERY_PORT,
                    help="where to ask the PC for its fingerprint when none is pinned")

    sub.add_parser("hello", parents=[common], help="sign in with the stored token and print the welcome")

    s = sub.add_parser("send", parents=[common], help="sign in, send messages, print what comes back")
    s.add_argument("messages", nargs="+", metavar="JSON", help='e.g. \'{"t":"type","text":"hi"}\'')
    s.add_argument("--wait", type=float, default=2.0, help="seconds to print answers after sending")

    li = sub.add_parser("listen", parents=[common], help="sign in and print every message that arrives")
    li.add_argument("--seconds", type=float, default=0.0, help="stop after this long (0: never)")
    li.add_argument("--answer-rc", metavar="ERROR",
                    help='answer the PC\'s "rc" on at once with this error (e.g. no_a11y), as a phone '
                         "without the permission does")

    rc = sub.add_parser("receive", parents=[common],
                        help="sign in, save the files the PC sends and decode the PC's sound")
    rc.add_argument("--dir", default=".", help="where received files are saved")
    rc.add_argument("--files", type=int, default=0, help="stop after this many files (0: never)")
    rc.add_argument("--wav", help="write the PC's sound (\"pcaudio\") to this WAV file")
    rc.add_argument("--seconds", type=float, default=0.0, help="stop after this long (0: never)")
    rc.add_argument("--vn-answer", default="done",
                    help='the answer to a voice message: "done" (a "part", then the text), "part", "got", '
                         "or an error word (big, old, open, lost, silent, network, offline, ...)")
    rc.add_argument("--vn-text", default="transcribed text", help="the text of the answer to a voice message")

    st = sub.add_parser("stream", parents=[common],
                        help="sign in, ask for the PC's screen and save what comes as images")
    st.add_argument("--dir", default=".", help="where the pieces, frames.jsonl and screen.html are written")
    st.add_argument("--mon", type=int, default=0, help="the monitor's index in the PC's list (\"smon\")")
    st.add_argument("--width", type=int, default=0, help="the picture's width in pixels (0: the PC's choice)")
    st.add_argument("--rect", help="a viewport x,y,w,h in the PC's desktop pixels instead of the monitor")
    st.add_argument("--frames", type=int, default=0, help="stop after this many frames (0: never)")
    st.add_argument("--seconds", type=float, default=0.0, help="stop after this long (0: never)")
    st.add_argument("--no-ack", action="store_true",
                    help="never acknowledge a frame (the PC then sends one every 2.5 s)")

    wc = sub.add_parser("wait-call", parents=[common],
                        help="wait for the PC's wake-up call and check its mac with the stored token")
    wc.add_argument("--bind", default="0.0.0.0", help="the address to listen on (default: all)")
    wc.add_argument("--udp-port", type=int, default=CALL_PORT)
    wc.add_argument("--seconds", type=float, default=0.0, help="give up after this long (0: never)")
    wc.add_argument("--all", action="store_true", help="print every call, also those that do not verify")

    us = sub.add_parser("unlock-setup", parents=[common],
                        help="sign in and answer the PC's fingerprint-unlock set-up (start it from the tray menu)")
    us.add_argument("--seconds", type=float, default=300.0, help="give up after this long")

    ul = sub.add_parser("unlock", parents=[common],
                        help="ask the PC to unlock with the fingerprint: send \"ul_req\", sign its challenge")
    ul.add_argument("--ask-only", action="store_true",
                    help="send no request: wait for the PC to ask (the tile picked on the sign-in screen)")
    ul.add_argument("--seconds", type=float, default=30.0, help="give up after this long")

    for c in (sub.choices["hello"], s, li, rc, st, wc, us, ul):
        c.add_argument("--token", help="sign in with this token (default: from the state file)")
        c.add_argument("--pid", help="the install id to sign in with (default: from the state file)")
    return p


def _connect(host: str, port: int, fp: str, timeout: float, args=None) -> Phone:
    bt = getattr(args, "bt", None)
    if bt is not None:
        return Phone(host, port, None, connect_timeout=timeout, bt=bt, channel=args.channel).connect()
    return Phone(host, port, fp, connect_timeout=timeout).connect()


def _signed_in(args, state: dict) -> Phone:
    host = args.host or state.get("host")
    port = args.port or state.get("port") or TCP_PORT
    fp = args.fp or state.get("fp")
    token = args.token or state.get("token")
    pid = args.pid or state.get("pid")
    if args.bt is None and (not host or not fp):
        raise PhoneError("not paired: run 'pair' first, or give --host, --fp, --token and --pid")
    if not token or not pid:
        raise PhoneError("not paired: run 'pair' first, or give --token and --pid")
    phone = _connect(host, port, fp, args.timeout, args)
    try:
        welcome = phone.hello(token, pid, device=args.device, timeout=args.timeout)
    except BaseException:
        phone.close()
        raise
    _print(welcome)
    return phone


def _incoming(phone: Phone, end: Optional[float]):
    """The messages as they arrive until `end` (a monotonic time; None: never). Pings while quiet
    so the PC's read deadline never passes; a line that is no message is reported and skipped."""
    while end is None or time.monotonic() < end:
        wait = 15.0 if end is None else min(15.0, max(0.0, end - time.monotonic()))
        try:
            msg = phone.recv(wait)
        except TimeoutError:
            if end is None or time.monotonic() < end:
                phone.send({"t": "ping"})
            continue
        except BadLine as e:
            print(f"phone: {e}", file=sys.stderr)
            continue
        yield msg


def _keep_reading(phone: Phone, seconds: float) -> None:
    """Prints what arrives."""
    for msg in _incoming(phone, time.monotonic() + seconds if seconds > 0 else None):
        _print(msg)


def _cmd_discover(args) -> int:
    replies = discover(args.target or args.host, args.wait, args.udp_port)
    for r in replies:
        _print(r.msg)
    if not replies:
        print("phone: no PC answered", file=sys.stderr)
        return 1
    return 0


def _read_code_stdin(shown: dict) -> str:
    name = shown.get("name") or "the PC"
    print(f"Enter the code {name} shows: ", end="", file=sys.stderr, flush=True)
    line = sys.stdin.readline()
    if not line:
        raise PhoneError("no code on standard input")
    return line


def _cmd_pair(args, state: dict) -> int:
    pid = state.get("pid") or new_pid()
    if args.link:
        link = parse_pair_link(args.link)
        if args.fp and normalize_fp(args.fp) != link.fp:
            raise PhoneError("--fp differs from the fingerprint in the pairing link")
        hosts = [args.host] if args.host else link.addresses
        port = args.port or link.port
        phone, errors = None, []
        for h in hosts:
            try:
                phone = _connect(h, port, link.fp, args.timeout)
                host = h
                break
            except FingerprintMismatch:
                raise
            except OSError as e:
                errors.append(f"{h}: {e}")
        if phone is None:
            raise PhoneError("no address of the pairing link answered: " + "; ".join(errors))
        fp = link.fp
        with phone:
            token = phone.pair_by_secret(link.secret, device=args.device, pid=pid, timeout=args.timeout)
        pc = {"id": link.pc_id, "name": link.name}
    else:
        host = args.host or state.get("host")
        if not host:
            raise PhoneError("pair --code needs --host (or run 'discover' and pick one)")
        port = args.port or (state.get("port") if host == state.get("host") else None) or TCP_PORT
        fp = args.fp or (state.get("fp") if host == state.get("host") else None)
        pc = {}
        if not fp:
            # No pin yet: take the one the PC announces on discovery (what a phone does).
            replies = discover(host, min(args.timeout, 3.0), args.udp_port, first=True)
            if not replies or not replies[0].msg.get("fp"):
                raise PhoneError("no fingerprint to pin: the PC did not answer discovery; give --fp")
            r = replies[0].msg
            fp = r["fp"]
            port = args.port or r.get("port") or port
            pc = {"id": r.get("id", ""), "name": r.get("name", "")}
        fp = normalize_fp(fp)
        code = args.code if args.code != "-" else _read_code_stdin
        with _connect(host, port, fp, args.timeout, args) as phone:
            token = phone.pair_by_code(code, device=args.device, pid=pid, timeout=args.timeout)
    state.update({"host": host, "port": port, "fp": fp, "token": token, "pid": pid,
                  "device": args.device})
    state.update({k: v for k, v in pc.items() if v})
    save_state(args.state, state)
    print(token, flush=True)
    return 0


def _cmd_hello(args, state: dict) -> int:
    _signed_in(args, state).close()
    return 0


def _parse_messages(texts: Iterable[str]) -> list[dict]:
    out = []
    for t in texts:
        try:
            msg = json.loads(t)
        except ValueError as e:
            raise PhoneError(f"not JSON: {t!r} ({e})") from None
        encode(msg)  # checks the shape
        out.append(msg)
    return out


def _cmd_send(args, state: dict) -> int:
    msgs = _parse_messages(args.messages)
    with _signed_in(args, state) as phone:
        for m in msgs:
            phone.send(m)
        _keep_reading(phone, args.wait)
    return 0


def rc_answer(msg: dict, error: Optional[str]) -> Optional[dict]:
    """The answer to the PC's phone-control start when the phone is to refuse it, else None."""
    if not error or msg.get("t") != "rc" or msg.get("on") is not True:
        return None
    return {"t": "rc", "error": error}


def _cmd_listen(args, state: dict) -> int:
    with _signed_in(args, state) as phone:
        try:
            for msg in _incoming(phone, time.monotonic() + args.seconds if args.seconds > 0 else None):
                _print(msg)
                answer = rc_answer(msg, args.answer_rc)
                if answer is not None:
                    phone.send(answer)
                    _print(answer)
        except KeyboardInterrupt:
            pass
    return 0


def _cmd_receive(args, state: dict) -> int:
    wav = WavWriter(args.wav) if args.wav else None
    end = time.monotonic() + args.seconds if args.seconds > 0 else None
    try:
        with _signed_in(args, state) as phone:
            files = FileReceiver(phone, args.dir)
            voice = VoiceReceiver(phone, args.dir, args.vn_answer, args.vn_text)
            for msg in _incoming(phone, end):
                kind = msg.get("t")
                if kind == "vn":
                    if msg.get("key") != "data":
                        _print(msg)
                    if voice.handle(msg) and args.files and len(voice.saved) + len(files.saved) >= args.files:
                        return 0
                elif kind == "fx":
                    if msg.get("key") != "data":
                        _print(msg)
                    if files.handle(msg) and args.files and len(voice.saved) + len(files.saved) >= args.files:
                        return 0
                elif kind == "pcaudio":
                    if wav:
                        wav.add(msg)
                else:
                    _print(msg)
    except KeyboardInterrupt:
        pass
    finally:
        if wav:
            wav.close()
    return 0


def _stream_request(args) -> dict:
    msg = {"t": "stream", "on": True, "mon": args.mon, "n": args.width}
    if args.rect:
        try:
            r = [int(v, 10) for v in args.rect.split(",")]
        except ValueError:
            r = []
        if len(r) != 4:
            raise PhoneError(f"--rect takes x,y,w,h: {args.rect!r}")
        msg["r"] = r
    return msg


def _cmd_stream(args, state: dict) -> int:
    request = _stream_request(args)
    end = time.monotonic() + args.seconds if args.seconds > 0 else None
    with _signed_in(args, state) as phone:
        screen = ScreenReceiver(phone, args.dir, ack=not args.no_ack)
        phone.send(request)
        try:
            for msg in _incoming(phone, end):
                if msg.get("t") != "sframe":
                    _print(msg)
                    continue
                frame = screen.handle(msg)
                if frame:
                    _print(frame.as_dict())
                    if args.frames and len(screen.frames) >= args.frames:
                        break
        except KeyboardInterrupt:
            pass
        phone.send({"t": "stream"})
    return 0


def _without_key(msg: dict) -> dict:
    """The message as printed: the key that opens the PC's sealed password is not shown."""
    key = "text" if msg.get("t") == "ul_store" else "k" if msg.get("t") == "ul_go" else None
    if key and key in msg:
        return {**msg, key: "<not shown>"}
    return msg


def _unlock_loop(phone: Phone, unlock: UnlockPhone, seconds: float, until: Callable[[dict], bool]) -> bool:
    """Answers the unlock messages and prints every message until `until` says so; False when
    the time ran out first."""
    for msg in _incoming(phone, time.monotonic() + seconds):
        _print(_without_key(msg))
        answer = unlock.handle(msg)
        if answer is not None:
            phone.send(answer)
            _print(_without_key(answer))
            if until(answer):
                return True
        if until(msg):
            return True
    return False


def _cmd_unlock_setup(args, state: dict) -> int:
    unlock = UnlockPhone(state, lambda: save_state(args.state, state))
    with _signed_in(args, state) as phone:
        if not _unlock_loop(phone, unlock, args.seconds,
                            lambda m: m.get("t") == "ul_stored" and m.get("ok") is True):
            raise PhoneError("the PC did not set up fingerprint unlock in time")
    return 0


def _cmd_unlock(args, state: dict) -> int:
    unlock = UnlockPhone(state, lambda: save_state(args.state, state))
    if not unlock.enrolled:
        raise PhoneError("fingerprint unlock is not set up on this phone: run 'unlock-setup' first")
    with _signed_in(args, state) as phone:
        if not args.ask_only:
            phone.send({"t": "ul_req"})
        if not _unlock_loop(phone, unlock, args.seconds, lambda m: m.get("t") == "ul_done"):
            raise PhoneError('no "ul_done" from the PC in time')
    return 0 if not unlock.done.get("error") else 1


def _cmd_wait_call(args, state: dict) -> int:
    token = args.token or state.get("token")
    if not token:
        raise PhoneError("not paired: run 'pair' first, or give --token")
    pc_id = state.get("id")
    end = time.monotonic() + args.seconds if args.seconds > 0 else None
    with call_socket(args.bind, args.udp_port) as s:
        while end is None or time.monotonic() < end:
            s.settimeout(None if end is None else max(0.01, end - time.monotonic()))
            try:
                data, addr = s.recvfrom(65536)
            except socket.timeout:
                break
            except KeyboardInterrupt:
                return 1
            call = parse_call(data, addr, token, pc_id)
            if call is None:
                continue
            if call.verified or args.all:
                _print(call.as_dict())
            if call.verified:
                return 0
    raise PhoneError("no call from the paired PC arrived")


def main(argv: Optional[list[str]] = None) -> int:
    args = _args_parser().parse_args(argv)
    args.state = args.state or default_state_path()
    try:
        if args.cmd == "discover":
            return _cmd_discover(args)
        state = load_state(args.state)
        args.device = args.device or state.get("device") or DEFAULT_DEVICE
        return {"pair": _cmd_pair, "hello": _cmd_hello, "send": _cmd_send,
                "listen": _cmd_listen, "receive": _cmd_receive, "stream": _cmd_stream,
                "wait-call": _cmd_wait_call, "unlock-setup": _cmd_unlock_setup,
                "unlock": _cmd_unlock}[args.cmd](args, state)
    except (PhoneError, OSError, TimeoutError) as e:
        print(f"phone: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
