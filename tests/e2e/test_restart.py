"""What a restart of the real program keeps: the certificate phones pinned and the pairing;
and what it does not when the key is gone."""

from __future__ import annotations

import pytest

import phone as phonelib
from conftest import HOST, TCP_PORT, pair_by_box

pytestmark = pytest.mark.link


def test_restart_keeps_certificate_and_pairing_and_a_lost_key_makes_a_new_certificate(start_program, wine):
    first = start_program("--autostart")
    fp = first.cert_fingerprint()
    paired = pair_by_box(wine, first, "Restart phone")
    token, pid = paired.token, paired.pid
    first.stop()

    again = start_program("--autostart", appdata=first.appdata)
    assert again.cert_fingerprint() == fp
    with phonelib.Phone(HOST, TCP_PORT, fp) as p:
        assert p.hello(token, pid)["v"] == 7
    again.stop()

    (first.config_dir / "key.pem").unlink()
    renewed = start_program("--autostart", appdata=first.appdata)
    new_fp = renewed.cert_fingerprint()
    assert new_fp != fp
    with pytest.raises(phonelib.FingerprintMismatch):
        phonelib.Phone(HOST, TCP_PORT, fp).connect()
    with phonelib.Phone(HOST, TCP_PORT, new_fp) as p:
        assert p.fingerprint == new_fp
