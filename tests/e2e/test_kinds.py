"""Every kind of message a signed-in phone sends, through the real Orvalesca.exe under Wine: one
row per kind with what it must do that can be seen from outside: text or keys landing in the
focused EDIT of typesink.exe, the clipboard, a reply to the phone, the program's log. A kind
whose feature is still a stand-in must say so in the log, once per run, with the name of the
dispatcher's port it reaches ("not built yet: handleOtp").

Adding a kind: one more Kind row in KINDS."""

from __future__ import annotations

import itertools
import time
from dataclasses import dataclass
from typing import Optional

import pytest

from conftest import Typist, collect, start_typist, window_texts

pytestmark = pytest.mark.link

DEVICE = "Kinds phone"
REPLY_WAIT = 10.0
LOG_WAIT = 10.0
_UNSET = object()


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
    # The messages leave no "msg <kind>" line.
    unlogged: bool = False
    # The stand-in the kind reaches: "not built yet: NAME", once however often it is reached.
    not_built: Optional[str] = None
    # A window (the bubble or the island) whose text this is, while the row's messages show.
    shown: Optional[str] = None
    # Sent at the end to put the program back as the next row expects it.
    after: tuple[dict, ...] = ()


def row(id_: str, *msgs: dict, **checks) -> pytest.param:
    return pytest.param(Kind(msgs=msgs, **checks), id=id_)


KINDS = [
    # -- the link itself
    row("ping", {"t": "ping"}, replies=({"t": "pong"},), unlogged=True),
    row("idle", {"t": "idle", "on": True}, {"t": "idle", "on": False}, unlogged=True),
    row("state", {"t": "state", "on": True, "lang": "he-IL"}, {"t": "state", "on": False},
        logged='msg state text="" key="" del=0 lang="he-IL"'),
    row("micready", {"t": "micready"}, logged="msg micready"),
    row("pause-on", {"t": "pause", "on": True}, {"t": "type", "text": "dropped"},
        replies=({"t": "status", "paused": True}, {"t": "status", "paused": True}), typed="",
        after=({"t": "pause", "on": False},)),
    row("pause-off", {"t": "pause", "on": True}, {"t": "pause", "on": False}, {"t": "type", "text": "kept"},
        replies=({"t": "status", "paused": True}, {"t": "status", "paused": False}), typed="kept"),
    row("prefs", {"t": "prefs", "live": True, "wake": " hey pc "}, logged="msg prefs"),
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
    row("mto", {"t": "mto", "x": 100, "y": 100}, unlogged=True, not_built="moveTo"),
    row("mouse", {"t": "mouse", "dx": 5, "dy": 5}, unlogged=True, not_built="mouseInput"),
    row("mdown", {"t": "mdown", "btn": "left"}, {"t": "mup", "btn": "left"}, not_built="mouseInput"),
    row("mup", {"t": "mup", "btn": "left"}, not_built="mouseInput"),
    row("click", {"t": "click", "btn": "right"}, not_built="mouseInput"),
    row("scroll", {"t": "scroll", "dy": -3}, unlogged=True, not_built="mouseInput"),
    # Taps can spell a PIN: like dictation, their position is left out while Wine cannot tell.
    row("tap", {"t": "tap", "x": 12, "y": 34, "btn": "left", "n": 1},
        logged="tap: left (PC locked: position not logged) ok=",
        not_built="clickAt"),
    row("screen", {"t": "screen", "n": 320}, not_built="sendScreen"),
    row("target", {"t": "target", "n": 3, "btn": "left"}, replies=({"t": "target_done", "n": 3},),
        not_built="clickTarget"),
    row("targets", {"t": "targets", "all": True}, replies=({"t": "targets", "all": True, "keep": False},),
        not_built="scanTargets"),
    row("targets_off", {"t": "targets_off"}, logged="msg targets_off", not_built="stopNumbersAll"),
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
    row("cmd-peek", {"t": "cmd", "text": "screenshot", "lang": "en-US"}, replies=({"t": "shot"},),
        logged='command peek ""'),
    row("cmd_confirm", {"t": "cmd_confirm", "id": "c1"},
        replies=({"t": "cmd_result", "ok": False, "text": "That request expired"},), logged="msg cmd_confirm"),
    # A one-time code never reaches the log.
    row("otp", {"t": "otp", "text": "493817"}, unlogged=True, not_built="handleOtp"),
    row("transcript", {"t": "transcript", "text": "a b c", "key": "k1"}, not_built="handleTranscript"),
    row("clip_get", {"t": "clip_get", "lang": "en-US"}, not_built="handleClipGet"),
    row("clip_set", {"t": "clip_set", "text": "from the phone ✓"}, clip_first="the user's", clip="from the phone ✓"),
    row("clip_set-empty", {"t": "clip_set", "text": ""}, clip_first="left alone", clip="left alone",
        logged="msg clip_set"),
    # -- the overlays and the page
    row("halo", {"t": "halo", "text": "think", "n": 2}, logged='msg halo text="think"'),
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
    row("timer-huge", {"t": "timer", "end": 9223372036854775807, "text": "far"}, logged="msg timer",
        after=({"t": "timer", "end": 0},)),
    row("say", {"t": "say", "text": "Done."}, not_built="heardResult"),
    row("heard", {"t": "heard", "text": "hello", "key": "h1"}, not_built="noteHeard"),
    row("guide", {"t": "guide", "guide": {"steps": []}}, not_built="setGuide"),
    row("practice", {"t": "practice", "key": "p1", "text": "try this"}, not_built="setPractice"),
    # -- phone features
    # No transfer runs: the file sender drops the answer without a word.
    row("fx", {"t": "fx", "key": "saved", "id": "f1-1"}, logged="msg fx", replies=()),
    row("fx-ack", {"t": "fx", "key": "ack"}, unlogged=True),
    # The speaker is off already: nothing to switch, nothing sent to the phone.
    row("speaker", {"t": "speaker", "on": False}, logged="msg speaker"),
    row("speaker-on", {"t": "speaker", "on": True}, logged="msg speaker"),
    row("spkvol", {"t": "spkvol", "n": 40}, logged="msg spkvol"),
    # No stream runs: nothing to stop, nothing to acknowledge.
    row("stream", {"t": "stream", "on": False}, logged="msg stream"),
    row("sack", {"t": "sack", "n": 1}, unlogged=True),
    # The monitor list, then a whole first frame; stopped after the row.
    row("stream-on", {"t": "stream", "on": True, "n": 320},
        replies=({"t": "smon"}, {"t": "sframe", "n": 1, "sw": 320, "fin": True}),
        logged="stream: on (monitor 0, 320 px)", after=({"t": "stream"},)),
    # Phone control is off here: the phone's end of it changes nothing, and text it copied stays
    # off the PC's clipboard (test_remote.py has them while control is on).
    row("rc", {"t": "rc", "error": "no_a11y"}, logged='msg rc text="" key=""'),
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
    """The program with a signed-in phone and the sink, started again when a row needs a log
    that has not yet seen its stand-in."""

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


def _matches(msg: dict, want: dict) -> bool:
    return all(msg.get(k, type(v)()) == v for k, v in want.items())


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
    stand_in = f"not built yet: {kind.not_built}" if kind.not_built else None
    if stand_in and stand_in in kit.log():
        kit.start()  # an earlier row reached the same stand-in: only a fresh log tells
    # A stand-in that start-up or pairing reaches too (pushState, streamMsg) is in every fresh
    # log already: then the row can check only that it is there, once.
    reached_before = bool(stand_in) and stand_in in kit.log()
    t = kit.t
    phone = t.signed_in()
    collect(phone, set(), 0.3)
    t.sink.focus()
    if kind.typed_first:
        phone.send({"t": "type", "text": kind.typed_first})
        assert t.sink.wait_text(kind.typed_first) == kind.typed_first
    if kind.clip_first is not None:
        t.sink.set_clipboard(kind.clip_first)
    since = len(kit.log())

    for m in kind.msgs:
        phone.send(m)
    if kind.replies:
        _receive(phone, kind.replies)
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
        if kind.unlogged:
            kinds = {m["t"] for m in kind.msgs}
            lines = [ln for ln in kit.log()[since:].splitlines() if any(f"msg {k} " in ln for k in kinds)]
            assert lines == [], "logged although never logged"
        if stand_in:
            if not reached_before:
                assert stand_in in kit.wait_new_log(since, stand_in), f'no "{stand_in}" in the log'
            # Once per run, however often it is reached.
            for m in kind.msgs:
                phone.send(m)
            kit.handled(phone)
            time.sleep(0.5)  # the kinds that run on a task of their own
            assert kit.log().count(stand_in) == 1
    finally:
        for m in kind.after:
            phone.send(m)
        if kind.after:
            kit.handled(phone)
