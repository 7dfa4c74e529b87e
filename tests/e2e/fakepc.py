"""A small TLS line server and UDP responder that stand in for the PC in the scripted phone's
own tests. It records every byte it receives, so the tests can check the phone's framing."""

from __future__ import annotations

import json
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional


def make_cert(folder: Path, cn: str = "Fake PC") -> tuple[Path, Path]:
    """A throw-away self-signed P-256 certificate made by openssl."""
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={cn}"],
        check=True, capture_output=True)
    return cert, key


def openssl_fingerprint(cert: Path) -> str:
    """The fingerprint as openssl computes it ("sha256 Fingerprint=AB:CD:..."), normalised."""
    out = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-fingerprint", "-sha256"],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1].replace(":", "").lower()


@dataclass
class Conn:
    raw: bytearray = field(default_factory=bytearray)  # everything received, as received
    lines: list = field(default_factory=list)  # whole lines, line feed included
    ended: threading.Event = field(default_factory=threading.Event)
    handshake_ok: bool = False


class FakePC:
    """Serves one scripted behaviour per line; `handler(pc, conn, sock, line)` may reply.
    The default speaks just enough of the link for pairing and sign-in."""

    CODE = "042917"
    TOKEN = "ab" * 24
    SECRET = "0123456789abcdef0123456789abcdef"

    def __init__(self, cert: Path, key: Path, handler: Optional[Callable] = None,
                 max_line: int = 1 << 20):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.load_cert_chain(str(cert), str(key))
        self.handler = handler or FakePC.default_handler
        self.max_line = max_line
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.conns: list[Conn] = []
        self.connected = threading.Condition()
        self.pairs: list[dict] = []
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._stop = True
        self.listener.close()

    def wait_conn(self, n: int, timeout: float = 5.0) -> Conn:
        with self.connected:
            if not self.connected.wait_for(lambda: len(self.conns) >= n, timeout):
                raise AssertionError(f"fewer than {n} connections reached the fake PC")
            return self.conns[n - 1]

    @staticmethod
    def send(sock, msg: dict) -> None:
        sock.sendall(json.dumps(msg, separators=(",", ":")).encode() + b"\n")

    def _accept(self) -> None:
        while not self._stop:
            try:
                s, _ = self.listener.accept()
            except OSError:
                return
            conn = Conn()
            with self.connected:
                self.conns.append(conn)
                self.connected.notify_all()
            threading.Thread(target=self._serve, args=(s, conn), daemon=True).start()

    def _serve(self, s: socket.socket, conn: Conn) -> None:
        try:
            s.settimeout(10)
            tls = self.ctx.wrap_socket(s, server_side=True)
            conn.handshake_ok = True
            pending = bytearray()
            while True:
                data = tls.recv(65536)
                if not data:
                    return
                conn.raw += data
                pending += data
                while (i := pending.find(b"\n")) >= 0:
                    line = bytes(pending[: i + 1])
                    del pending[: i + 1]
                    conn.lines.append(line)
                    self.handler(self, conn, tls, line)
                if len(pending) > self.max_line:
                    return
        except (OSError, ssl.SSLError):
            return
        finally:
            s.close()
            conn.ended.set()

    @staticmethod
    def default_handler(pc: "FakePC", conn: Conn, sock, line: bytes) -> None:
        try:
            msg = json.loads(line)
        except ValueError:
            return
        t = msg.get("t")
        if t == "ping":
            pc.send(sock, {"t": "pong"})
        elif t == "pair_request":
            pc.send(sock, {"t": "pair_code_shown", "name": "FAKEPC"})
        elif t == "pair":
            pc.pairs.append(msg)
            good = msg.get("secret") == pc.SECRET if msg.get("secret") else msg.get("code") == pc.CODE
            if good:
                pc.send(sock, {"t": "paired", "token": pc.TOKEN, "name": "FAKEPC"})
                pc.send(sock, {"t": "welcome", "name": "FAKEPC", "v": 7})
            else:
                pc.send(sock, {"t": "error", "error": "Wrong code"})
        elif t == "hello":
            if msg.get("token") == pc.TOKEN and msg.get("pid"):
                pc.send(sock, {"t": "welcome", "name": "FAKEPC", "v": 7, "age": 5})
            else:
                pc.send(sock, {"t": "unauthorized"})


class FakeResponder:
    """Answers the discovery datagram on a loopback port; records every datagram it gets."""

    def __init__(self, reply: dict, request: bytes = b"ORVALESCA_DISCOVER"):
        self.reply = reply
        self.request = request
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.got: list[bytes] = []
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self) -> None:
        while True:
            try:
                data, addr = self.sock.recvfrom(512)
            except OSError:
                return
            self.got.append(data)
            if data == self.request:
                self.sock.sendto(json.dumps(self.reply, separators=(",", ":")).encode(), addr)

    def wait_got(self, n: int, timeout: float = 3.0) -> None:
        end = time.monotonic() + timeout
        while len(self.got) < n and time.monotonic() < end:
            time.sleep(0.01)

    def close(self) -> None:
        self.sock.close()
