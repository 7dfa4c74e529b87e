#!/usr/bin/env bash
# Signed copies of a program for the installer signature tests, made at build time: a root of the
# tests' own (the test trusts it in its own prefix only), the publisher's certificate and another
# signer's under it, and the publisher's name under a root nobody trusts.
# Usage: sign_fixtures.sh OUT_DIR PROGRAM.exe
set -euo pipefail
out=$1
in=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

cat >ext.cnf <<'CNF'
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

root() { # name CN
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 7300 -subj "/CN=$2/O=Orvalesca Tests" \
    -keyout "$1.key" -out "$1.pem" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
}
signer() { # name CN root
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=$2/O=Orvalesca Tests" -keyout "$1.key" -out "$1.csr" \
    >/dev/null 2>&1
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -sha256 -days 7300 \
    -extfile ext.cnf -extensions signer -out "$1.pem" >/dev/null 2>&1
}
sign() { # signer root output
  osslsigncode sign -h sha256 -certs "$1.pem" -ac "$2.pem" -key "$1.key" -n "Orvalesca test installer" \
    -in "$in" -out "$3" >/dev/null
}

root root "Orvalesca Test Root"
root stranger "Stranger Root"
signer publisher "Orvalesca Test Publisher" root
signer other "Someone Else" root
signer lost "Orvalesca Test Publisher" stranger

mkdir -p "$out"
# osslsigncode writes no file that exists already. signed.exe, which the build waits for, comes last.
rm -f "$out/signed.exe" "$out/other-signer.exe" "$out/unknown-root.exe" "$out/changed.exe" "$out/root.cer"
sign publisher root signed.exe
sign other root "$out/other-signer.exe"
sign lost stranger "$out/unknown-root.exe"
# One byte of the signed program changed, halfway in: far from the signature at its end.
cp signed.exe changed.exe
size=$(stat -c %s changed.exe)
byte=$(od -An -tu1 -j $((size / 2)) -N1 changed.exe | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of=changed.exe bs=1 seek=$((size / 2)) conv=notrunc status=none
mv changed.exe "$out/changed.exe"
openssl x509 -in root.pem -outform der -out "$out/root.cer"
mv signed.exe "$out/signed.exe"
