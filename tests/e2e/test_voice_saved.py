"""A voice message's text with "save the text" on: the real Orvalesca.exe writes it to a file of
its own under Documents, named after its time and the voice file, next to the clipboard copy."""

from __future__ import annotations

import json
import random
from pathlib import Path

import pytest

from conftest import pair_by_box, run_wine, wait_log

pytestmark = pytest.mark.link


def test_a_text_with_saving_on_lands_in_documents(start_program, wine, tmp_path):
    appdata = tmp_path / "AppData"
    (appdata / "Orvalesca").mkdir(parents=True)
    (appdata / "Orvalesca" / "config.json").write_text(json.dumps({"saveVoiceText": True}), encoding="utf-8")
    prog = start_program("--autostart", appdata=appdata)
    paired = pair_by_box(wine, prog, "Voice phone")
    # A name of its own: the prefix's Documents folder outlives the test.
    stem = f"memo-{random.randrange(16 ** 8):08x}"
    text = "words of the voice message, שלום"
    with paired.sign_in() as phone:
        phone.send({"t": "vn_text", "key": "done", "id": "phone-" + stem, "name": stem + ".ogg",
                    "text": f"  {text}\n"})
        assert wait_log(prog, "voice message saved: ", timeout=20), prog.log()[-2000:]
    line = next(l for l in prog.log().splitlines() if "voice message saved: " in l)
    saved = line.split("voice message saved: ", 1)[1].strip()
    assert saved.endswith(f" {stem}.txt") and "\\Documents\\Orvalesca\\Voice messages\\" in saved, saved
    rc, out, err = run_wine(["winepath", "-u", saved], wine, timeout=60)
    assert rc == 0 and out.strip(), err
    assert Path(out.strip()).read_bytes() == (text + "\r\n").encode("utf-8")
