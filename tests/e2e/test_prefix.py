"""The Wine prefix the tests use keeps the user's folders to itself: what the program writes to
Documents, Desktop or Downloads stays inside the prefix, never in the Linux home folder."""

from __future__ import annotations

from pathlib import Path

from conftest import USER_FOLDERS


def test_the_users_folders_are_inside_the_prefix(wine):
    prefix = Path(wine["WINEPREFIX"]).resolve()
    users = [u for u in (prefix / "drive_c" / "users").iterdir() if u.name != "Public"]
    assert users, "the prefix has no user folder"
    for user in users:
        for name in USER_FOLDERS:
            d = user / name
            if not d.exists() and not d.is_symlink():
                continue
            assert not d.is_symlink(), f"{d} is a link to {d.resolve()}"
            assert d.resolve().is_relative_to(prefix), d.resolve()
