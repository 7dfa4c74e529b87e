"""Dictation from the scripted phone lands in the focused application: the real Orvalesca.exe
under Wine, a focused multi-line EDIT in typesink.exe, and "type", "replace" and "key" messages
whose result is read back from the control. A second start with the clipboard typing method
checks that a paste lands and that the user's clipboard comes back afterwards."""

from __future__ import annotations

import json
import time

import pytest

from conftest import start_typist

pytestmark = pytest.mark.link


@pytest.fixture(scope="class")
def typist(wine, tmp_path_factory):
    t = start_typist(wine, tmp_path_factory.mktemp("typing"), None)
    try:
        yield t
    finally:
        t.close()


@pytest.fixture(scope="class")
def clip_typist(wine, tmp_path_factory):
    t = start_typist(wine, tmp_path_factory.mktemp("clipboard"), "clipboard")
    try:
        yield t
    finally:
        t.close()


# Classes end their program before the next one starts: one Orvalesca at a time on tcp 47321.

class TestDefaultMethod:
    def test_program_uses_its_default_typing_method(self, typist):
        cfg = json.loads((typist.program.config_dir / "config.json").read_text(encoding="utf-8"))
        assert cfg["mode"] == "auto"

    @pytest.mark.parametrize("msgs,want", [
        ([{"t": "type", "text": "Hello World"}], "Hello World"),
        # Keys of the layout, then shifted punctuation and digits.
        ([{"t": "type", "text": "a1 B2, c?!"}], "a1 B2, c?!"),
        # Hebrew has no key on the US layout: Unicode key events.
        ([{"t": "type", "text": "שלום עולם"}], "שלום עולם"),
        # Above U+FFFF: a surrogate pair per emoji.
        ([{"t": "type", "text": "ok 👍🎉"}], "ok 👍🎉"),
        ([{"t": "type", "text": "one"}, {"t": "type", "text": " two"}], "one two"),
        # Line breaks: the default style (Shift+Enter) and "enter", which an EDIT both takes as a new line.
        ([{"t": "type", "text": "ab\ncd"}], "ab\ncd"),
        ([{"t": "type", "text": "ab\r\ncd", "nl": "enter"}], "ab\ncd"),
        ([{"t": "type", "text": "x\n\ny", "nl": "shift"}], "x\n\ny"),
        # A tab goes as the Tab key, which a multi-line EDIT takes as a character.
        ([{"t": "type", "text": "a\tb"}], "a\tb"),
    ], ids=["latin", "punctuation", "hebrew", "emoji", "two-messages", "newline", "crlf-enter", "blank-line", "tab"])
    def test_type_lands_exactly(self, typist, msgs, want):
        assert typist.typed(msgs, want) == want

    @pytest.mark.parametrize("msgs,want", [
        # A live correction: the last four characters go, the new ones take their place.
        ([{"t": "type", "text": "Hello wrld"}, {"t": "replace", "del": 4, "text": "world"}], "Hello world"),
        ([{"t": "type", "text": "good"}, {"t": "replace", "del": 0, "text": " day"}], "good day"),
        ([{"t": "type", "text": "שלום"}, {"t": "replace", "del": 2, "text": "ום!"}], "שלום!"),
        ([{"t": "type", "text": "hi you"}, {"t": "replace", "del": 3, "text": "🎉"}], "hi 🎉"),
        ([{"t": "type", "text": "abc"}, {"t": "replace", "del": 3, "text": ""}], ""),
    ], ids=["correction", "append-only", "hebrew", "emoji", "delete-only"])
    def test_replace_deletes_then_types(self, typist, msgs, want):
        assert typist.typed(msgs, want) == want

    @pytest.mark.parametrize("msgs,want", [
        ([{"t": "type", "text": "abcd"}, {"t": "key", "key": "backspace"}], "abc"),
        ([{"t": "type", "text": "abcd"}, {"t": "key", "key": "backspace", "n": 3}], "a"),
        # n of 0 presses once.
        ([{"t": "type", "text": "abcd"}, {"t": "key", "key": "BackSpace", "n": 0}], "abc"),
        ([{"t": "type", "text": "abcd"}, {"t": "key", "key": "left", "n": 2}, {"t": "type", "text": "X"}], "abXcd"),
        # Combinations with Ctrl: a word left, and a word selected leftwards then typed over.
        ([{"t": "type", "text": "one two"}, {"t": "key", "key": "ctrl+left"}, {"t": "type", "text": "X"}], "one Xtwo"),
        ([{"t": "type", "text": "one two"}, {"t": "key", "key": "Ctrl+Shift+Left"}, {"t": "type", "text": "new"}],
         "one new"),
        # The sink selects all on Ctrl+A as editors do: Ctrl must be down while A goes.
        ([{"t": "type", "text": "one two"}, {"t": "key", "key": "ctrl+a"}, {"t": "type", "text": "new"}], "new"),
        ([{"t": "type", "text": "abc"}, {"t": "key", "key": "shift+home"}, {"t": "key", "key": "delete"},
          {"t": "type", "text": "z"}], "z"),
        ([{"t": "type", "text": "ab"}, {"t": "key", "key": "enter"}, {"t": "type", "text": "c"}], "ab\nc"),
        # A name that is no key sends nothing.
        ([{"t": "type", "text": "ab"}, {"t": "key", "key": "ctrl+nosuchkey"}, {"t": "type", "text": "c"}], "abc"),
    ], ids=["backspace", "backspace-3", "n-0-once", "left-2", "ctrl+left", "ctrl+shift+left", "ctrl+a", "shift+home-delete", "enter", "unknown-key"])
    def test_key_presses(self, typist, msgs, want):
        assert typist.typed(msgs, want) == want

    def test_messages_are_typed_in_order(self, typist):
        words = [f"w{i}" for i in range(12)]
        msgs = [{"t": "type", "text": (" " if i else "") + w} for i, w in enumerate(words)]
        want = " ".join(words)
        assert typist.typed(msgs, want) == want

    def test_long_text_in_auto_mode_is_pasted_and_the_clipboard_comes_back(self, typist):
        text = "A sentence long enough to paste: שלום 👍"
        typist.sink.focus()
        typist.sink.set_clipboard("user text before")
        typist.send({"t": "type", "text": text})
        assert typist.sink.wait_text(text) == text
        end = time.monotonic() + 8
        while typist.sink.clipboard() != "user text before" and time.monotonic() < end:
            time.sleep(0.2)
        assert typist.sink.clipboard() == "user text before"
        assert "typing: pasted" in typist.program.log()


# -- the clipboard typing method --

class TestClipboardMethod:
    def test_clipboard_mode_is_the_setting(self, clip_typist):
        cfg = json.loads((clip_typist.program.config_dir / "config.json").read_text(encoding="utf-8"))
        assert cfg["mode"] == "clipboard"

    @pytest.mark.parametrize("text", ["hi", "Paste: שלום 👍"], ids=["short", "hebrew-emoji"])
    def test_paste_lands_and_the_users_clipboard_is_back_after_two_seconds(self, clip_typist, text):
        sink = clip_typist.sink
        sink.focus()
        sink.set_clipboard("the user's own copy")
        sent = time.monotonic()
        clip_typist.send({"t": "type", "text": text})
        assert sink.wait_text(text) == text
        # Right after the paste the clipboard still holds the pasted text ...
        held = sink.clipboard()
        if time.monotonic() - sent < 1.5:
            assert held == text
        # ... and about two seconds later the user's copy again.
        assert sink.wait_clipboard("the user's own copy", 8) == "the user's own copy"
        assert time.monotonic() - sent >= 1.8
        assert sink.settle() == text

    def test_pasted_lines_keep_their_breaks(self, clip_typist):
        sink = clip_typist.sink
        sink.set_clipboard("kept")
        assert clip_typist.typed([{"t": "type", "text": "first\nsecond"}], "first\nsecond") == "first\nsecond"
        assert clip_typist.typed([{"t": "type", "text": "a\nb", "nl": "enter"}], "a\nb") == "a\nb"
        assert sink.wait_clipboard("kept", 8) == "kept"

    def test_replace_by_paste(self, clip_typist):
        sink = clip_typist.sink
        sink.set_clipboard("mine")
        msgs = [{"t": "type", "text": "Hello wrld"}, {"t": "replace", "del": 4, "text": "world"}]
        assert clip_typist.typed(msgs, "Hello world") == "Hello world"
        assert sink.wait_clipboard("mine", 8) == "mine"

    def test_phone_ctrl_v_right_after_a_paste_pastes_the_users_clipboard(self, clip_typist):
        sink = clip_typist.sink
        sink.focus()
        sink.set_clipboard("USER")
        clip_typist.send({"t": "type", "text": "dictated "})
        assert sink.wait_text("dictated ") == "dictated "
        # Still inside the two seconds: the pending restore comes first.
        clip_typist.send({"t": "key", "key": "Ctrl+V"})
        assert sink.wait_text("dictated USER") == "dictated USER"
        assert sink.settle(quiet=2.5) == "dictated USER"
        assert sink.clipboard() == "USER"

    def test_a_copy_made_after_the_paste_is_not_overwritten(self, clip_typist):
        sink = clip_typist.sink
        sink.focus()
        sink.set_clipboard("old copy")
        clip_typist.send({"t": "type", "text": "pasted"})
        assert sink.wait_text("pasted") == "pasted"
        sink.set_clipboard("new copy")
        time.sleep(3)
        assert sink.clipboard() == "new copy"
        assert "clipboard: changed since the paste, not put back" in clip_typist.program.log()

    def test_an_empty_clipboard_is_empty_again_after_the_paste(self, clip_typist):
        sink = clip_typist.sink
        sink.focus()
        sink.empty_clipboard()
        assert sink.clipboard() is None
        clip_typist.send({"t": "type", "text": "from nothing"})
        assert sink.wait_text("from nothing") == "from nothing"
        end = time.monotonic() + 8
        while sink.clipboard() is not None and time.monotonic() < end:
            time.sleep(0.1)
        assert sink.clipboard() is None

    def test_two_pastes_a_second_apart_keep_the_first_saved_clipboard(self, clip_typist):
        sink = clip_typist.sink
        sink.focus()
        sink.set_clipboard("saved once")
        first = time.monotonic()
        clip_typist.send({"t": "type", "text": "one"})
        assert sink.wait_text("one") == "one"
        time.sleep(max(0.0, 1.0 - (time.monotonic() - first)))
        second = time.monotonic()
        clip_typist.send({"t": "type", "text": " two"})
        assert sink.wait_text("one two") == "one two"
        # The second paste re-armed the timer: past the first paste's two seconds the
        # clipboard still holds the program's text ...
        time.sleep(max(0.0, 2.3 - (time.monotonic() - first)))
        held = sink.clipboard()
        if time.monotonic() - second < 1.7:
            assert held == " two"
        # ... and then the user's, not the first pasted text.
        assert sink.wait_clipboard("saved once", 8) == "saved once"
        assert time.monotonic() - second >= 1.8
