"""Every kind of message a signed-in phone sends, through the real Orvalesca.exe under Wine: one
row per kind with what it must do that can be seen from outside: text or keys landing in the
focused EDIT of typesink.exe, the clipboard, a reply to the phone, the program's log. A kind
whose handler acts only on something running (a transfer, the speaker, phone control) has a set-up
that starts it first.

Adding a kind: one more Kind row in KINDS."""

from __future__ import annotations

import base64
import itertools
import json
import random
import re
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

import pytest

import phone as phonelib
from conftest import Typist, collect, find_helper, run_wine, send_to_phone, start_typist, window_texts

pytestmark = pytest.mark.link

DEVICE = "Kinds phone"
REPLY_WAIT = 10.0
LOG_WAIT = 10.0
_UNSET = object()
TRANSCRIPT = "2031-05-06 07-08"


@dataclass(frozen=True)
class Kind:
    msgs: tuple[dict, ...]
    # Typed into the emptied sink, and waited for, before the messages go.
    typed_first: str = ""
    # The clipboard's text before the messages go.
    clip_first: Optional[str] = None
    # The sink's text afterwards (and nothing more arriving).
    typed: Optional[str] = None
    # The clipboard's text afterwards.
    clip: object = _UNSET
    # Messages the phone gets back, in this order: each the kind and fields it must hold (a
    # field that is absent counts as its empty value).
    replies: tuple[dict, ...] = ()
    # Text that one new log line holds.
    logged: Optional[str] = None
    # Text that no new log line holds, once the other checks passed.
    not_logged: Optional[str] = None
    # The messages leave no "msg <kind>" line.
    unlogged: bool = False
    # A window (the bubble or the island) whose text this is, while the row's messages show.
    shown: Optional[str] = None
    # A window whose text begins with the first and holds the second, and what it must be.
    shown_like: Optional[tuple[str, str, Callable[[str], bool]]] = None
    # Kinds of message the phone does not get in the half second after the others.
    not_replied: tuple[str, ...] = ()
    # Run first, with the kit and the phone: starts what the handler acts on.
    setup: Optional[Callable[["Kit", object], None]] = None
    # Sent at the end to put the program back as the next row expects it.
    after: tuple[dict, ...] = ()
    # What the sink saw of the buttons and wheels, in order ("ldown 200,180", "wheel -360").
    mouse_seen: Optional[tuple[str, ...]] = None
    # The "screen" reply's picture width.
    picture_width: Optional[int] = None
    # A file of the configuration folder and what it must come to hold (checked until it does).
    config_file: Optional[tuple[str, Callable[[bytes], bool]]] = None
    # A window whose title begins with this is gone once the other checks passed.
    gone: Optional[str] = None


def row(id_: str, *msgs: dict, **checks) -> pytest.param:
    return pytest.param(Kind(msgs=msgs, **checks), id=id_)


KINDS = [
    # -- the link itself
    row("ping", {"t": "ping"}, replies=({"t": "pong"},), unlogged=True),
    row("idle", {"t": "idle", "on": True}, {"t": "idle", "on": False}, unlogged=True),
    # The off shows the mic-off line, in the phone's language.
    row("state", {"t": "state", "on": True, "lang": "he-IL"}, {"t": "state", "on": False},
        logged='msg state text="" key="" del=0 lang="he-IL"', shown="המיקרופון כבוי"),
    # A mic that needs a moment shows "getting ready" until the phone says it listens: then the
    # island's dictation line at once, not by the fallback after three seconds.
    row("micready", {"t": "state", "on": True, "ready": "wait", "lang": "en-US"}, {"t": "micready"},
        logged="msg micready", shown="Typing…", not_logged="didn't say it listens",
        after=({"t": "state", "on": False},)),
    row("pause-on", {"t": "pause", "on": True}, {"t": "type", "text": "dropped"},
        replies=({"t": "status", "paused": True}, {"t": "status", "paused": True}), typed="",
        after=({"t": "pause", "on": False},)),
    row("pause-off", {"t": "pause", "on": True}, {"t": "pause", "on": False}, {"t": "type", "text": "kept"},
        replies=({"t": "status", "paused": True}, {"t": "status", "paused": False}), typed="kept"),
    # Idle with a phone, the island shows the phone's wake word (trimmed) in the always-on look.
    row("prefs", {"t": "prefs", "live": True, "wake": " hey kinds "}, logged="msg prefs", shown="hey kinds"),
    # Wine has no Bluetooth adapter: no address, and no pairing call is made.
    row("bt_pair", {"t": "bt_pair"}, replies=({"t": "bt_pair_ready", "bt": ""},), logged="bluetooth pair: no adapter"),
    row("dbg", {"t": "dbg", "text": "from the phone"}, logged='msg dbg text="from the phone"'),
    # -- typing and keys
    # Wine cannot tell whether the session is locked, so dictated text is logged only as its length.
    row("type", {"t": "type", "text": "Hello World"}, typed="Hello World",
        logged='msg type text=<11 chars, PC locked: not logged>'),
    row("replace", {"t": "replace", "del": 4, "text": "world"}, typed_first="Hello wrld", typed="Hello world"),
    row("key", {"t": "key", "key": "backspace", "n": 2}, typed_first="abcd", typed="ab"),
    row("skey-n-0", {"t": "skey", "key": "backspace", "n": 0}, typed_first="abcd", typed="abc"),
    # 500 is clamped to 50 presses: 60 characters leave 10.
    row("skey-n-500", {"t": "skey", "key": "backspace", "n": 500}, typed_first="x" * 60, typed="x" * 10),
    # The island look is the default: the line shows on the island. Wine cannot tell whether the
    # session is locked, and unsure means locked for the log.
    row("preview", {"t": "preview", "text": "half a sent"}, logged='msg preview text=<11 chars, PC locked: not logged>',
        shown="half a sent"),
    # -- pointer and targets
    # The sink's EDIT covers about (50, 70) to (650, 330) of the screen. Wine's GetCursorPos in
    # another process does not follow injected moves: where the pointer went shows in the clicks.
    row("mto", {"t": "mto", "x": 200, "y": 180}, {"t": "click"}, mouse_seen=("ldown 200,180", "lup 200,180")),
    # Steps of 6 pixels or less: the system's pointer acceleration doubles longer ones.
    row("mouse", {"t": "mto", "x": 200, "y": 180}, {"t": "mouse", "dx": 5, "dy": -3}, {"t": "click"},
        mouse_seen=("ldown 205,177", "lup 205,177")),
    row("mdown", {"t": "mto", "x": 210, "y": 190}, {"t": "mdown", "btn": "left"}, {"t": "mup", "btn": "left"},
        mouse_seen=("ldown 210,190", "lup 210,190")),
    row("mup", {"t": "mto", "x": 220, "y": 190}, {"t": "mdown", "btn": "middle"}, {"t": "mup", "btn": "middle"},
        mouse_seen=("mdown 220,190", "mup 220,190")),
    row("click", {"t": "mto", "x": 230, "y": 200}, {"t": "click", "btn": "right", "n": 2},
        mouse_seen=("rdown 230,200", "rup 230,200", "rdown 230,200", "rup 230,200")),
    row("scroll", {"t": "mto", "x": 230, "y": 200}, {"t": "scroll", "dy": -3}, {"t": "scroll", "dx": 1, "key": "px"},
        unlogged=True, mouse_seen=("wheel -360", "hwheel 1")),
    # Taps can spell a PIN: like dictation, their position is left out while Wine cannot tell.
    row("tap", {"t": "tap", "x": 240, "y": 210, "btn": "left", "n": 1},
        logged="tap: left (PC locked: position not logged) ok=true",
        mouse_seen=("ldown 240,210", "lup 240,210")),
    row("screen", {"t": "screen", "n": 320}, replies=({"t": "screen", "error": ""},), picture_width=320),
    row("screen-n-0", {"t": "screen", "n": 0}, replies=({"t": "screen", "error": ""},), picture_width=1400),
    row("screen-n-5000", {"t": "screen", "n": 5000}, replies=({"t": "screen", "error": ""},), picture_width=1400),
    row("screen-n-800", {"t": "screen", "n": 800}, replies=({"t": "screen", "error": ""},), picture_width=800),
    # No scan yet: number 3 is not in the list.
    row("target", {"t": "target", "n": 3, "btn": "left"}, replies=({"t": "target_done", "n": 3, "ok": False},),
        mouse_seen=()),
    row("targets", {"t": "targets", "all": True}, replies=({"t": "targets", "all": True, "keep": False},),
        logged="targets: "),
    row("targets_off", {"t": "targets_off"}, logged="msg targets_off"),
    # -- commands, codes, clipboard
    # Commands that act: keys reach the focused sink, "switch to" finds a window by its program's
    # name, and "screenshot" answers with the picture.
    row("cmd", {"t": "cmd", "text": "select all", "lang": "en-US"}, {"t": "cmd", "text": "cut", "lang": "en-US"},
        typed_first="abcd", typed="", clip="abcd",
        replies=({"t": "cmd_result", "ok": True, "text": "Selected everything"},
                 {"t": "cmd_result", "ok": True, "text": "Cut"}),
        logged='command cut ""'),
    row("cmd-goto", {"t": "cmd", "text": "switch to typesink", "lang": "en-US"},
        replies=({"t": "cmd_result", "ok": True, "text": "Switched to Typesink"},), logged='command goto "typesink"'),
    # "open" by a well-known name goes through the shell; "undo" closes the window it brought up.
    row("cmd-open", {"t": "cmd", "text": "undo", "lang": "en-US"},
        setup=lambda kit, phone: _opened(kit, phone, "notepad", "Untitled - Notepad", "Notepad"),
        replies=({"t": "cmd_result", "ok": True, "text": "Closed it"},), logged="undo open", gone="Untitled - Notepad"),
    # No shortcut, no Start-menu app (Wine has no PowerShell), nothing the shell knows by the name.
    row("cmd-open-none", {"t": "cmd", "text": "open zzqx", "lang": "en-US"},
        {"t": "cmd", "text": "open zzqx", "lang": "he-IL"},
        replies=({"t": "cmd_result", "ok": False, "text": "Couldn't find zzqx"},
                 {"t": "cmd_result", "ok": False, "text": "לא מצאתי zzqx"}),
        logged='open: nothing called "zzqx"'),
    row("cmd-peek", {"t": "cmd", "text": "screenshot", "lang": "en-US"}, replies=({"t": "shot"},),
        logged='command peek ""'),
    row("cmd_confirm", {"t": "cmd_confirm", "id": "c1"},
        replies=({"t": "cmd_result", "ok": False, "text": "That request expired"},), logged="msg cmd_confirm"),
    # A one-time code never reaches the log: its digits wait on the clipboard.
    row("otp", {"t": "otp", "text": "493 817"}, clip_first="the user's", clip="493817", unlogged=True,
        logged="otp: code copied (6 digits)"),
    row("transcript", {"t": "transcript", "id": TRANSCRIPT, "key": "start", "text": "Kinds"},
        {"t": "transcript", "id": TRANSCRIPT, "key": "lines", "n": 0, "text": "00:01\tone\n00:02\ttwo   words"},
        {"t": "transcript", "id": TRANSCRIPT, "key": "end", "text": "3"},
        replies=({"t": "transcript_ok", "id": TRANSCRIPT, "ok": True, "n": 0},
                 {"t": "transcript_ok", "id": TRANSCRIPT, "ok": True, "n": 2},
                 {"t": "transcript_saved", "id": TRANSCRIPT, "n": 2}),
        logged="transcript saved: 2 lines"),
    # Nothing selected in the emptied sink: the clipboard's text goes.
    row("clip_get", {"t": "clip_get", "lang": "en-US"}, clip_first="for the phone",
        replies=({"t": "clip", "text": "for the phone", "src": "clip"},), logged="clip to phone: 13 characters (clip)"),
    row("clip_get-sel", {"t": "skey", "key": "ctrl+a"}, {"t": "clip_get", "lang": "en-US"}, typed_first="pick me",
        clip_first="not this", replies=({"t": "clip", "text": "pick me", "src": "sel"},)),
    row("clip_get-empty", {"t": "clip_get", "lang": "en-US"}, {"t": "clip_get", "lang": "he-IL"}, clip_first=" ",
        replies=({"t": "cmd_result", "ok": False, "text": "Nothing is selected, and the clipboard is empty"},
                 {"t": "cmd_result", "ok": False, "text": "לא סומן כלום, והלוח ריק"})),
    row("clip_set", {"t": "clip_set", "text": "from the phone ✓"}, clip_first="the user's", clip="from the phone ✓"),
    row("clip_set-empty", {"t": "clip_set", "text": ""}, clip_first="left alone", clip="left alone",
        logged="msg clip_set"),
    # -- the overlays and the page
    # While the assistant thinks the island says so.
    row("halo", {"t": "halo", "text": "think", "n": 2}, logged='msg halo text="think"', shown="One moment…",
        after=({"t": "halo", "text": "off"},)),
    # The island shows the caption of an asking assistant.
    row("halo-ask", {"t": "halo", "text": "ask", "n": 0, "cap": "Which list?"}, shown="Which list?",
        after=({"t": "halo", "text": "off"},)),
    # Awake, the island shows the listening state over the lines below: back to off after.
    row("halo-wake", {"t": "halo", "text": "wake"}, unlogged=True, after=({"t": "halo", "text": "off"},)),
    # The halo look: the line shows in the preview bubble instead.
    row("look", {"t": "look", "look": "halo"}, {"t": "preview", "text": "in the bubble"}, shown="in the bubble",
        after=({"t": "look", "look": "island"},)),
    # An end already past rings at the next tick: the time's-up line with the label.
    row("timer", {"t": "timer", "end": 1, "text": "tea"}, shown="\u23f1 tea"),
    # An end past the range of a time is held at the latest one: a countdown, not a ring.
    row("timer-huge", {"t": "timer", "end": 9223372036854775807, "text": "far"},
        shown_like=("\u23f1 ", " \u00b7 far", lambda title: _counts_to_latest(title, "far")),
        after=({"t": "timer", "end": 0},)),
    # The heard log's newest entry is resolved by the phone's answer.
    row("say", {"t": "heard", "text": "kinds say"}, {"t": "say", "text": "Done."},
        config_file=("heard.json", lambda b: _newest_heard(b) == ("kinds say", "ok", "Done."))),
    row("heard", {"t": "heard", "text": " hello ", "key": "h1"},
        config_file=("heard.json", lambda b: _newest_heard(b) == ("hello", "pending", ""))),
    # Kept exactly as the phone sent it.
    row("guide", {"t": "guide", "guide": {"steps": [], "lang": "he"}},
        config_file=("guide.json", lambda b: b == b'{"steps":[],"lang":"he"}')),
    # Practice on asks for its page; without the WebView2 runtime (Wine) the runtime is offered.
    row("practice", {"t": "practice", "on": True, "n": 1, "steps": ["a"], "key": "p1", "text": "try this"},
        logged="offering to install it"),
    # -- phone features
    # A transfer waits for the phone's word after its end: an answer naming another transfer
    # is passed over, one without an id ends it.
    row("fx", {"t": "fx", "key": "saved", "id": "f1-1", "name": "not-this.txt"},
        {"t": "fx", "key": "saved", "name": "kinds-fx.txt", "text": "Download"},
        setup=lambda kit, phone: _file_sent(kit, phone, "kinds-fx.txt"),
        logged='send to phone: kinds-fx.txt saved as "kinds-fx.txt" in Download', not_logged='"not-this.txt"'),
    row("fx-ack", {"t": "fx", "key": "ack"}, unlogged=True),
    # The speaker on from the tray: the phone's off ends it, and the phone hears so. (Wine has no
    # loopback device: about 1.4 s later the speaker would turn itself off.)
    row("speaker", {"t": "speaker", "on": False}, setup=lambda kit, phone: _speaker_on(kit, phone),
        replies=({"t": "speaker", "on": False},), logged="speaker: off (phone)"),
    # Only the PC switches the speaker on.
    row("speaker-on", {"t": "speaker", "on": True}, logged="msg speaker", not_logged="speaker: on",
        not_replied=("speaker",)),
    # The percentage shows only on the speaker's pill, and under Wine the speaker turns itself off
    # before its "on" line gives way to the pill: the log line is all that can be seen.
    row("spkvol", {"t": "spkvol", "n": 40}, logged="msg spkvol"),
    # An off while no stream runs stops nothing; an off while one runs ends it.
    row("stream", {"t": "stream", "on": False}, {"t": "stream", "on": True, "n": 320}, {"t": "stream", "on": False},
        logged="stream: off after "),
    row("sack", {"t": "sack", "n": 1}, unlogged=True),
    # The monitor list, then a whole first frame; stopped after the row.
    row("stream-on", {"t": "stream", "on": True, "n": 320},
        replies=({"t": "smon"}, {"t": "sframe", "n": 1, "sw": 320, "fin": True}),
        logged="stream: on (monitor 0, 320 px)", after=({"t": "stream"},)),
    # Control on by its hotkey; the phone's refusal ends it and says on the island what to do.
    row("rc", {"t": "rc", "error": "no_a11y"}, setup=lambda kit, phone: _control_on(kit, phone),
        replies=({"t": "rc", "on": False},), logged="remote: off (phone: no_a11y)",
        shown='On the phone, turn on Orvalesca Settings \u203a "Type on this phone"'),
    # Phone control is off here: text the phone copied stays off the PC's clipboard
    # (test_remote.py has it while control is on).
    row("rclip", {"t": "rclip", "text": "phone copy"}, clip_first="the PC's own", clip="the PC's own",
        logged="msg rclip"),
    # A text for a job the phone started itself: to the clipboard with no job on the PC.
    row("vn_text", {"t": "vn_text", "key": "done", "id": "phone-k1", "name": "memo.ogg", "text": " a voice note "},
        clip_first="before the note", clip="a voice note", logged="voice message transcribed: 12 characters"),
    # -- fingerprint unlock (Wine cannot lock the PC, and the service is not installed here)
    # The signed answer while unlocked: the service is not asked, and the challenge is not logged.
    row("ul_go", {"t": "state", "on": False, "lang": "en-US"},
        {"t": "ul_go", "text": "q2Vx7mBz0J1cFhS9aLtWn3kYpD5uEoR8iGvXyZ4sMbA=", "sig": "MEUCIQ", "k": "a2V5"},
        replies=({"t": "ul_done", "error": "The PC isn't locked"},),
        logged="msg ul_go text=<44 chars: not logged>"),
    row("ul_req", {"t": "state", "on": False, "lang": "en-US"}, {"t": "ul_req"},
        replies=({"t": "ul_done", "error": "Fingerprint unlock isn't set up on this PC. On the PC: Orvalesca's menu "
                                           "\u203a Unlock with phone fingerprint"},),
        logged="unlock: no challenge: "),
    # Answers of a set-up that is not running are dropped, never answered.
    row("ul_pub", {"t": "ul_pub", "text": "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"}, logged="msg ul_pub "),
    row("ul_stored", {"t": "ul_stored", "ok": True}, logged="msg ul_stored "),
]


class Kit:
    """The program with a signed-in phone and the sink."""

    def __init__(self, wine, tmp_path_factory):
        self.wine, self.tmp = wine, tmp_path_factory
        self.t: Optional[Typist] = None
        self.marks = itertools.count(1)
        self.start()

    def start(self) -> None:
        if self.t is not None:
            self.t.close()
        self.t = None
        self.t = start_typist(self.wine, self.tmp.mktemp("kinds"), None, device=DEVICE)

    def log(self) -> str:
        try:
            return self.t.program.log_path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def handled(self, phone) -> None:
        """Returns once the program has handled every message sent before: one phone's messages
        are handled in order, and a "dbg" is logged."""
        mark = f"mark {next(self.marks)}"
        phone.send({"t": "dbg", "text": mark})
        end = time.monotonic() + LOG_WAIT
        while f'msg dbg text="{mark}"' not in self.log():
            assert time.monotonic() < end, f"the program did not log the {mark!r} dbg"
            time.sleep(0.05)

    def wait_new_log(self, since: int, needle: str) -> str:
        end = time.monotonic() + LOG_WAIT
        while True:
            new = self.log()[since:]
            if needle in new or time.monotonic() > end:
                return new
            time.sleep(0.1)


@pytest.fixture(scope="module")
def kit(wine, tmp_path_factory):
    k = Kit(wine, tmp_path_factory)
    try:
        yield k
    finally:
        if k.t is not None:
            k.t.close()


def _counts_to_latest(title: str, label: str) -> bool:
    """Whether the title is the countdown to the latest end a time can hold (April 2262)."""
    m = re.fullmatch(r"\u23f1 (\d+):(\d\d):(\d\d) \u00b7 " + re.escape(label), title)
    if not m:
        return False
    left = int(m[1]) * 3600 + int(m[2]) * 60 + int(m[3])
    latest = (2**63 - 1) // 1_000_000 - 1  # in milliseconds
    want = latest / 1000 - time.time()
    return abs(left - want) < 120


def _tray(kit: "Kit", item: str) -> None:
    rc, out, err = run_wine(["wine", str(find_helper("traycmd")), item], kit.t.program.env, timeout=60)
    assert rc == 0, f"traycmd {item} failed ({rc}): {out} {err}"


def _speaker_on(kit: "Kit", phone) -> None:
    _tray(kit, "speaker")
    _receive(phone, ({"t": "speaker", "on": True},))


def _opened(kit: "Kit", phone, name: str, title: str, app: str) -> None:
    """The program opened by "open NAME", its window up and in front for the undo watch to see."""
    phone.send({"t": "cmd", "text": f"open {name}", "lang": "en-US"})
    _receive(phone, ({"t": "cmd_result", "ok": True, "text": f"Opening {name}"},))
    assert window_texts(kit.t.program.env, title, wait_ms=int(LOG_WAIT * 1000), prefix=True) is not None, (
        f"no window {title!r} came up")
    # In front once the phone hears so; the undo watch, looking more often, has seen it by then.
    _receive(phone, ({"t": "fg", "name": app},))
    time.sleep(0.3)


def _control_on(kit: "Kit", phone) -> None:
    rc, _, err = run_wine(["wine", str(find_helper("presskeys")), "ctrl+alt+m"], kit.t.program.env, timeout=60)
    assert rc == 0, f"presskeys failed ({rc}): {err}"
    _receive(phone, ({"t": "rc", "on": True},))


def _file_sent(kit: "Kit", phone, name: str) -> None:
    """A file handed over by a second start, taken by the phone up to the transfer's end."""
    path = kit.tmp.mktemp("fx") / name
    path.write_bytes(b"from the kinds table\n")
    send_to_phone(kit.t.program.env, kit.t.program, path)
    end = time.monotonic() + REPLY_WAIT
    fid = None
    while (rest := end - time.monotonic()) > 0:
        m = phone.recv(rest)
        if m.get("t") != "fx" or (fid is not None and m.get("id") != fid):
            continue
        if m.get("key") == "start" and m.get("name") == name:
            fid = m["id"]
            phone.send({"t": "fx", "key": "ready", "id": fid})
        elif m.get("key") == "data" and fid is not None:
            phone.send({"t": "fx", "key": "ack", "id": fid, "n": m.get("n", 0)})
        elif m.get("key") == "end" and fid is not None:
            return
    raise AssertionError(f"the transfer of {name} did not reach its end")


def _newest_heard(data: bytes) -> tuple:
    try:
        e = json.loads(data)[-1]
    except (ValueError, IndexError, KeyError, TypeError):
        return ()
    return (e.get("text"), e.get("state"), e.get("reply", ""))


def _matches(msg: dict, want: dict) -> bool:
    return all(msg.get(k, type(v)()) == v for k, v in want.items())


def _near(seen: list[str], want: tuple[str, ...]) -> bool:
    """The same events, positions within a pixel."""
    if len(seen) != len(want):
        return False
    for a, b in zip(seen, want):
        (ka, _, va), (kb, _, vb) = a.partition(" "), b.partition(" ")
        if ka != kb:
            return False
        if "," in vb:
            pa, pb = [int(v) for v in va.split(",")], [int(v) for v in vb.split(",")]
            if any(abs(p - q) > 1 for p, q in zip(pa, pb)):
                return False
        elif va != vb:
            return False
    return True


def _receive(phone, wants: tuple[dict, ...]) -> list[dict]:
    """The phone's messages until each wanted one arrived in order (or the time ran out)."""
    seen, left = [], list(wants)
    end = time.monotonic() + REPLY_WAIT
    while left and (rest := end - time.monotonic()) > 0:
        try:
            m = phone.recv(rest)
        except TimeoutError:
            break
        seen.append(m)
        if _matches(m, left[0]):
            left.pop(0)
    assert not left, f"the phone did not get {left} (it got {seen})"
    return seen


@pytest.mark.parametrize("kind", KINDS)
def test_kind(kit, kind: Kind):
    t = kit.t
    phone = t.signed_in()
    collect(phone, set(), 0.3)
    t.sink.focus()
    if kind.typed_first:
        phone.send({"t": "type", "text": kind.typed_first})
        assert t.sink.wait_text(kind.typed_first) == kind.typed_first
    if kind.clip_first is not None:
        t.sink.set_clipboard(kind.clip_first)
    if kind.setup is not None:
        kind.setup(kit, phone)
    if kind.mouse_seen is not None:
        t.sink.command("mouse")  # forgets what came before
    since = len(kit.log())

    for m in kind.msgs:
        phone.send(m)
    got_replies = _receive(phone, kind.replies) if kind.replies else []
    kit.handled(phone)

    try:
        if kind.typed is not None:
            got = t.sink.wait_text(kind.typed)
            if got == kind.typed:
                got = t.sink.settle()
            assert got == kind.typed
        if kind.clip is not _UNSET:
            assert t.sink.wait_clipboard(kind.clip, 5) == kind.clip
        if kind.logged:
            assert kind.logged in kit.wait_new_log(since, kind.logged)
        if kind.shown is not None:
            # One wintext that looks every 100 ms: some lines stand only seconds.
            assert window_texts(t.program.env, kind.shown, wait_ms=int(LOG_WAIT * 1000)) is not None, (
                f"no window shows {kind.shown!r}")
        if kind.shown_like is not None:
            start, holding, good = kind.shown_like
            text = window_texts(t.program.env, start, wait_ms=int(LOG_WAIT * 1000), holding=holding, prefix=True)
            assert text is not None, f"no window shows {start!r}…{holding!r}"
            titles = [ln[len("window: "):] for ln in text.splitlines() if ln.startswith("window: ")]
            assert any(good(ti) for ti in titles), f"the windows show {titles}"
        if kind.not_replied:
            got = collect(phone, set(kind.not_replied), 0.5)
            assert got == [], f"the phone got {got}"
        if kind.mouse_seen is not None:
            # The last clicks travel through the X server: a moment for them to arrive.
            time.sleep(0.3)
            _, *seen = t.sink.command("mouse").splitlines()
            assert _near(seen, kind.mouse_seen), seen
        if kind.picture_width is not None:
            shot = [m for m in got_replies if m.get("t") == "screen"][-1]
            w, h = phonelib.jpeg_size(base64.b64decode(shot["png"]))
            assert (shot.get("sw", 0), shot.get("sh", 0)) != (0, 0)
            assert w == min(kind.picture_width, shot["sw"])
            assert h == shot["sh"] * w // shot["sw"]
        if kind.not_logged:
            assert kind.not_logged not in kit.log()[since:], f"{kind.not_logged!r} logged"
        if kind.config_file is not None:
            name, holds = kind.config_file
            path = t.program.config_dir / name
            end = time.monotonic() + LOG_WAIT
            while not (path.exists() and holds(path.read_bytes())):
                assert time.monotonic() < end, f"{name} holds {path.read_bytes() if path.exists() else None!r}"
                time.sleep(0.1)
        if kind.gone is not None:
            end = time.monotonic() + LOG_WAIT
            while window_texts(t.program.env, kind.gone, prefix=True) is not None:
                assert time.monotonic() < end, f"the window {kind.gone!r} is still there"
                time.sleep(0.2)
        if kind.unlogged:
            kinds = {m["t"] for m in kind.msgs}
            lines = [ln for ln in kit.log()[since:].splitlines() if any(f"msg {k} " in ln for k in kinds)]
            assert lines == [], "logged although never logged"
    finally:
        for m in kind.after:
            phone.send(m)
        if kind.after:
            kit.handled(phone)


def _linux_path(env: dict, windows_path: str) -> Path:
    rc, out, err = run_wine(["winepath", "-u", windows_path], env, timeout=60)
    assert rc == 0 and out.strip(), f"winepath -u {windows_path!r} failed: {err}"
    return Path(out.strip())


def test_code_leaves_the_clipboard_after_a_paste(kit):
    """A Ctrl+V from another process: one second later the user's text is back."""
    t = kit.t
    phone = t.signed_in()

    def paste() -> None:
        rc, _, err = run_wine(["wine", str(find_helper("presskeys")), "ctrl+v"], kit.wine, timeout=60)
        assert rc == 0, f"presskeys ctrl+v failed ({rc}): {err}"

    # The "otp" row's code may still be held: a paste takes it off first, so this code starts anew.
    paste()
    time.sleep(1.5)
    t.sink.focus()
    t.sink.set_clipboard("the user's own")
    phone.send({"t": "otp", "text": "55-21"})
    assert t.sink.wait_clipboard("5521", 5) == "5521"
    paste()
    assert t.sink.wait_clipboard("the user's own", 5) == "the user's own"
    assert "otp: code off the clipboard, what was there before is back" in kit.log()


def test_transcript_file_holds_each_line_once(kit):
    """Batches as the phone sends them, a resend among them: the file's exact bytes."""
    # A name of its own, so that a file left by an earlier run in the same prefix is not appended to.
    r = random.Random()
    ident = (f"{r.randint(2031, 2099)}-{r.randint(1, 12):02}-{r.randint(1, 28):02} "
             f"{r.randint(0, 23):02}-{r.randint(0, 59):02}")
    phone = kit.t.signed_in()
    collect(phone, set(), 0.3)
    for m in ({"key": "start", "text": "  Stand-up "},
              {"key": "lines", "n": 0, "text": "00:00\tgood   morning\n00:01\tplans"},
              {"key": "lines", "n": 1, "text": "00:01\tplans\n00:02\tשלום"},
              {"key": "end", "text": "4"}):
        phone.send({"t": "transcript", "id": ident, **m})
    got = _receive(phone, ({"t": "transcript_ok", "n": 0}, {"t": "transcript_ok", "n": 2},
                           {"t": "transcript_ok", "n": 3}, {"t": "transcript_saved", "n": 3}))
    saved = got[-1]["text"]
    assert saved.endswith("\\Documents\\Orvalesca\\Transcripts\\" + ident + ".md"), saved
    body = _linux_path(kit.wine, saved).read_bytes().decode("utf-8")
    heading = f"# Stand-up {ident[:10]} {ident[11:13]}:{ident[14:]}\n\n"
    assert body == (heading + "**00:00** good morning\n\n**00:01** plans\n\n"
                    "**00:02** שלום\n\n---\n4 min · 3 lines\n")
