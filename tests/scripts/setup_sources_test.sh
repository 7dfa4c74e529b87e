#!/usr/bin/env bash
# scripts/setup's source entries against made-up apt configurations: the next release's sources
# come from the machine's own archive, in one-line and deb822 form alike.
set -euo pipefail
setup="$(cd "$(dirname "$0")/../.." && pwd)/scripts/setup"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ "$codename" != trixie ] || { echo "skipped: this machine is trixie itself"; exit 0; }
fails=0
check() { # NAME FILE PATTERN
  if grep -qx -- "$3" "$2"; then echo "ok: $1"; else echo "FAIL: $1: no line '$3' in $2:"; cat "$2"; fails=1; fi
}
etc=$(mktemp -d)
trap 'rm -rf "$etc"' EXIT

mkdir -p "$etc/sources.list.d"
printf '%s\n' "deb [signed-by=/usr/share/keyrings/own.gpg] http://mirror.test/debian $codename main" \
  "deb http://mirror.test/debian-security $codename-security main" >"$etc/sources.list"
ORV_APT_ETC=$etc ORV_SETUP_SOURCES_ONLY=1 "$setup" >/dev/null
check "one-line mirror" "$etc/sources.list.d/orvalesca-trixie-src.sources" "URIs: http://mirror.test/debian"
check "one-line keyring" "$etc/sources.list.d/orvalesca-trixie-src.sources" "Signed-By: /usr/share/keyrings/own.gpg"
check "one-line deb-src" "$etc/sources.list.d/orvalesca-src.list" \
  "deb-src \[signed-by=/usr/share/keyrings/own.gpg\] http://mirror.test/debian $codename main"

rm -rf "$etc"/*
mkdir -p "$etc/sources.list.d"
printf '%s\n' "Types: deb" "URIs: http://other.test/debian-security" "Suites: $codename-security" \
  "Components: main" "" "Types: deb" "URIs: http://other.test/debian" "Suites: $codename $codename-updates" \
  "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" >"$etc/sources.list.d/debian.sources"
ORV_APT_ETC=$etc ORV_SETUP_SOURCES_ONLY=1 "$setup" >/dev/null
check "deb822 mirror, not the security archive" "$etc/sources.list.d/orvalesca-trixie-src.sources" \
  "URIs: http://other.test/debian"

rm -rf "$etc"/*
mkdir -p "$etc/sources.list.d"
printf '%s\n' "deb http://mirror.test/debian-security $codename-security main" >"$etc/sources.list"
if ORV_APT_ETC=$etc ORV_SETUP_SOURCES_ONLY=1 "$setup" >/dev/null 2>"$etc/err"; then
  echo "FAIL: no entry for $codename itself was taken"; fails=1
else
  check "no archive entry is an error" "$etc/err" "setup: no deb entry for $codename itself in the apt sources to take the archive's address from"
fi
exit $fails
