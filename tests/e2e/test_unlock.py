"""Fingerprint unlock through the real Orvalesca.exe under Wine, as far as Wine goes: the PC
cannot be locked here and Wine runs the sign-in service as the desktop's user, not LocalSystem,
so the tray application refuses its pipe. What can be seen: the signed answer while unlocked, the
request for the fingerprint answered from the service's state in the phone's language, the
phone's answers outside a set-up, and nothing secret in the log."""

from __future__ import annotations

import time

import pytest

import phone as phonelib
from conftest import _bin_dir, pair_by_box, run_wine, wait_log

pytestmark = pytest.mark.link

CHALLENGE = "q2Vx7mBz0J1cFhS9aLtWn3kYpD5uEoR8iGvXyZ4sMbA="
KEY = "Zm9yIHRoZSB0ZXN0IG9ubHk6IDMyIGJ5dGVzIG9mIGs="
NOT_LOCKED = {"en-US": "The PC isn't locked", "he-IL": "המחשב לא נעול"}
UNLOCK_OFF = ("Fingerprint unlock isn't set up on this PC. On the PC: Orvalesca's menu \u203a Unlock with phone "
              "fingerprint")


@pytest.fixture(scope="module")
def paired(program, wine):
    return pair_by_box(wine, program, "Unlock phone")


def _done(p: phonelib.Phone) -> dict:
    return p.expect("ul_done", 15)


@pytest.mark.parametrize("lang", ["en-US", "he-IL"])
def test_a_signed_answer_while_unlocked_is_told_so_in_the_phones_language(program, paired, lang):
    with paired.sign_in() as p:
        p.send({"t": "state", "on": False, "lang": lang})
        p.send({"t": "ul_go", "text": CHALLENGE, "sig": "MEUCIQDsig", "k": KEY})
        assert _done(p).get("error") == NOT_LOCKED[lang]
    assert wait_log(program, "unlock: the PC isn't locked")
    log = program.log()
    assert CHALLENGE not in log and KEY not in log
    assert "msg ul_go text=<44 chars: not logged>" in log


def test_a_request_without_a_service_is_told_fingerprint_unlock_is_off(program, paired):
    with paired.sign_in() as p:
        p.send({"t": "state", "on": False, "lang": "en-US"})
        p.send({"t": "ul_req"})
        done = _done(p)
        assert done.get("error") == UNLOCK_OFF
        assert "ul_ask" not in [m.get("t") for m in p.skipped]
    assert wait_log(program, "unlock: no challenge: ")


def test_answers_outside_a_set_up_are_never_answered(program, paired):
    with paired.sign_in() as p:
        for _ in range(6):
            p.send({"t": "ul_stored", "ok": True})
            p.send({"t": "ul_pub", "text": "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"})
        p.send({"t": "ping"})
        p.expect("pong", 10)
        time.sleep(0.5)
        p.send({"t": "ping"})
        p.expect("pong", 10)
        assert [m for m in p.skipped if m.get("t", "").startswith("ul_")] == []
    assert wait_log(program, "msg ul_pub ", count=6)
    assert "unlock: ul_pub dropped" not in program.log()


def test_the_installed_service_is_refused_by_the_tray_because_wine_runs_it_as_the_user(program, paired, wine):
    exe = str(_bin_dir() / "Orvalesca.exe")
    rc, _, err = run_wine(["wine", exe, "--logon-install"], wine, timeout=180)
    assert rc == 0, err
    try:
        with paired.sign_in() as p:
            p.send({"t": "state", "on": False, "lang": "en-US"})
            # The service takes a moment to start serving its pipe.
            for _ in range(20):
                p.send({"t": "ul_req"})
                assert _done(p).get("error") == UNLOCK_OFF
                if "unlock: no challenge: the unlock pipe isn't the service's" in program.log():
                    break
                time.sleep(1)
        assert "unlock: no challenge: the unlock pipe isn't the service's" in program.log()
    finally:
        run_wine(["wine", exe, "--logon-remove"], wine, timeout=180)
