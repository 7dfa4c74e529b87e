"""Which TLS versions and suites the real Orvalesca.exe accepts from a phone: TLS 1.3 and TLS
1.2 with forward-secret AEAD suites, pinned to the certificate in its configuration folder;
TLS 1.1 and CBC suites are refused by the PC itself (the client below is set up to offer them)."""

from __future__ import annotations

import socket
import ssl
from dataclasses import dataclass
from typing import Optional

import pytest

import phone as phonelib
from conftest import HOST, TCP_PORT

pytestmark = pytest.mark.link

TLS13_SUITES = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}


@dataclass
class Case:
    name: str
    version: ssl.TLSVersion
    ciphers: Optional[str]  # OpenSSL's TLS 1.2 cipher list; None: its defaults
    suite: Optional[str] = None  # the suite that must be negotiated, when one is fixed
    refusal: Optional[str] = None  # the PC's alert when it must refuse


CASES = [
    Case("tls13", ssl.TLSVersion.TLSv1_3, None),
    Case("tls12-chacha20", ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"),
    Case("tls12-aes128-gcm", ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"),
    Case("tls12-aes256-gcm", ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"),
    Case("tls12-cbc-sha256", ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-SHA256",
         refusal="SSLV3_ALERT_HANDSHAKE_FAILURE"),
    Case("tls12-cbc-sha1", ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES256-SHA", refusal="SSLV3_ALERT_HANDSHAKE_FAILURE"),
    Case("tls11", ssl.TLSVersion.TLSv1_1, "ECDHE-ECDSA-AES128-SHA", refusal="TLSV1_ALERT_PROTOCOL_VERSION"),
]


def client_context(case: Case) -> ssl.SSLContext:
    """A client that offers exactly one version and, for TLS 1.2 and below, the listed suites.
    Security level 0 so that this side's own policy never refuses the old version or suite:
    a refusal then has to come from the PC."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # trust comes from the pinned fingerprint
    ctx.minimum_version = case.version
    ctx.maximum_version = case.version
    if case.ciphers:  # TLS 1.3's suites are not set here: all of them are AEAD
        ctx.set_ciphers("@SECLEVEL=0:" + case.ciphers)
    return ctx


def handshake(case: Case) -> ssl.SSLSocket:
    raw = socket.create_connection((HOST, TCP_PORT), timeout=10)
    try:
        return client_context(case).wrap_socket(raw, server_hostname=None)
    except BaseException:
        raw.close()
        raise


@pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1_1 is deprecated:DeprecationWarning")
@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_versions_and_suites(program, case):
    fp = program.cert_fingerprint()
    if not case.refusal:
        with handshake(case) as tls:
            assert phonelib.fingerprint(tls.getpeercert(binary_form=True)) == fp
            assert tls.version() == {ssl.TLSVersion.TLSv1_3: "TLSv1.3", ssl.TLSVersion.TLSv1_2: "TLSv1.2"}[case.version]
            suite = tls.cipher()[0]
            if case.suite:
                assert suite == case.suite
            else:
                assert suite in TLS13_SUITES
            # The link itself works past the handshake.
            tls.sendall(phonelib.encode({"t": "ping"}))
            lines = phonelib.LineBuffer()
            reply = None
            while reply is None:
                data = tls.recv(65536)
                assert data, "the PC ended the link instead of answering"
                lines.feed(data)
                line = lines.next_line()
                if line:
                    reply = phonelib.decode(line)
            assert reply == {"t": "pong"}
        return

    with pytest.raises(ssl.SSLError) as info:
        handshake(case).close()
    # The PC's alert, not this side's own policy (which would fail before anything is sent).
    assert info.value.reason == case.refusal, info.value
