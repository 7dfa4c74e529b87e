"""ECDSA over P-256 with SHA-256, in pure Python: what the scripted phone needs to enrol for
fingerprint unlock and to sign the PC's challenges. Nonces are deterministic (RFC 6979), so a
signature depends only on the key and the message, and the known answers of RFC 6979 check it.

Written for the test tool, not for a real phone: the arithmetic is plain Python integers and its
timing depends on the key. Standard library only.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import secrets
from dataclasses import dataclass
from typing import Optional

# The curve y^2 = x^3 - 3x + b over the field of p (SEC 2, FIPS 186-4 D.1.2.3).
P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
A = P - 3
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)

# SubjectPublicKeyInfo of an uncompressed P-256 key up to the point itself: SEQUENCE {
# SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 0x04 X Y } }.
_SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")

Point = Optional[tuple[int, int]]  # None is the point at infinity


def on_curve(pt: Point) -> bool:
    if pt is None:
        return False
    x, y = pt
    return 0 <= x < P and 0 <= y < P and (y * y - (x * x * x + A * x + B)) % P == 0


def _add(p1: Point, p2: Point) -> Point:
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    (x1, y1), (x2, y2) = p1, p2
    if x1 == x2:
        if (y1 + y2) % P == 0:
            return None
        lam = (3 * x1 * x1 + A) * pow(2 * y1, -1, P) % P
    else:
        lam = (y2 - y1) * pow(x2 - x1, -1, P) % P
    x3 = (lam * lam - x1 - x2) % P
    return x3, (lam * (x1 - x3) - y1) % P


def mul(k: int, pt: Point = G) -> Point:
    """k times the point, by double and add."""
    out: Point = None
    k %= N
    while k:
        if k & 1:
            out = _add(out, pt)
        pt = _add(pt, pt)
        k >>= 1
    return out


def _int2octets(x: int) -> bytes:
    return x.to_bytes(32, "big")


def _bits2int(b: bytes) -> int:
    # SHA-256 output is exactly as long as N: no bits to drop.
    return int.from_bytes(b[:32], "big")


def rfc6979_nonces(key: int, digest: bytes):
    """The deterministic nonces of RFC 6979 section 3.2 with HMAC-SHA256, in order: the first one
    is the nonce, the next ones only for the (never seen) case that it gives r or s zero."""
    bx = _int2octets(key) + _int2octets(_bits2int(digest) % N)
    v, k = b"\x01" * 32, b"\x00" * 32
    k = hmac.new(k, v + b"\x00" + bx, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    k = hmac.new(k, v + b"\x01" + bx, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    while True:
        v = hmac.new(k, v, hashlib.sha256).digest()
        cand = _bits2int(v)
        if 1 <= cand < N:
            yield cand
        k = hmac.new(k, v + b"\x00", hashlib.sha256).digest()
        v = hmac.new(k, v, hashlib.sha256).digest()


def sign_digest(key: int, digest: bytes) -> tuple[int, int]:
    """(r, s) over a SHA-256 digest."""
    if not 1 <= key < N:
        raise ValueError("not a P-256 private key")
    z = _bits2int(digest)
    for k in rfc6979_nonces(key, digest):
        r = mul(k)[0] % N
        s = pow(k, -1, N) * (z + r * key) % N
        if r and s:
            return r, s
    raise AssertionError("unreachable")


def verify_digest(pub: Point, digest: bytes, r: int, s: int) -> bool:
    if not on_curve(pub) or not (1 <= r < N and 1 <= s < N):
        return False
    w = pow(s, -1, N)
    pt = _add(mul(_bits2int(digest) * w % N), mul(r * w % N, pub))
    return pt is not None and pt[0] % N == r


# -- ASN.1 DER --

def _der_int(v: int) -> bytes:
    body = v.to_bytes((v.bit_length() + 8) // 8, "big")  # a leading zero when the top bit is set
    return b"\x02" + bytes([len(body)]) + body


def der_signature(r: int, s: int) -> bytes:
    """SEQUENCE { INTEGER r, INTEGER s }."""
    body = _der_int(r) + _der_int(s)
    return b"\x30" + bytes([len(body)]) + body


def parse_der_signature(der: bytes) -> tuple[int, int]:
    """The inverse of der_signature, strict: one SEQUENCE of two minimal positive INTEGERs."""
    def fail() -> ValueError:
        return ValueError("not a DER ECDSA signature")

    if len(der) < 8 or der[0] != 0x30 or der[1] != len(der) - 2:
        raise fail()
    out, i = [], 2
    for _ in range(2):
        if i + 2 > len(der) or der[i] != 0x02:
            raise fail()
        n = der[i + 1]
        body = der[i + 2:i + 2 + n]
        if n == 0 or len(body) != n or body[0] & 0x80 or (n > 1 and body[0] == 0 and not body[1] & 0x80):
            raise fail()
        out.append(int.from_bytes(body, "big"))
        i += 2 + n
    if i != len(der):
        raise fail()
    return out[0], out[1]


def spki_der(pub: Point) -> bytes:
    """The public key in PKIX (SubjectPublicKeyInfo) DER form."""
    x, y = pub
    return _SPKI_PREFIX + b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def parse_spki_der(der: bytes) -> Point:
    if len(der) != len(_SPKI_PREFIX) + 65 or not der.startswith(_SPKI_PREFIX + b"\x04"):
        raise ValueError("not an uncompressed P-256 public key")
    body = der[len(_SPKI_PREFIX) + 1:]
    pt = (int.from_bytes(body[:32], "big"), int.from_bytes(body[32:], "big"))
    if not on_curve(pt):
        raise ValueError("the point is not on P-256")
    return pt


@dataclass
class Key:
    """A P-256 key pair."""

    d: int

    @staticmethod
    def generate() -> "Key":
        return Key(secrets.randbelow(N - 1) + 1)

    @staticmethod
    def from_hex(text: str) -> "Key":
        d = int(text, 16)
        if not 1 <= d < N:
            raise ValueError("not a P-256 private key")
        return Key(d)

    def hex(self) -> str:
        return f"{self.d:064x}"

    @property
    def public(self) -> tuple[int, int]:
        return mul(self.d)

    def public_b64(self) -> str:
        """Standard Base64 of the PKIX DER form: the `text` of "ul_pub"."""
        return base64.b64encode(spki_der(self.public)).decode("ascii")

    def sign(self, message: bytes) -> bytes:
        """ASN.1 DER ECDSA signature over SHA-256 of the message."""
        return der_signature(*sign_digest(self.d, hashlib.sha256(message).digest()))


def verify(pub: Point, message: bytes, der: bytes) -> bool:
    try:
        r, s = parse_der_signature(der)
    except ValueError:
        return False
    return verify_digest(pub, hashlib.sha256(message).digest(), r, s)
