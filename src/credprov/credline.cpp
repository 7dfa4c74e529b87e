#include "credprov/credline.h"

#include "base/secret.h"
#include "base/utf.h"

#include <limits>

namespace orv::credprov {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
        out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put64(std::span<std::uint8_t> out, std::size_t at, std::uint64_t v) {
    for (int k = 0; k < 8; ++k)
        out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

constexpr std::size_t maxUnicodeBytes = std::numeric_limits<std::uint16_t>::max() - 1;

std::size_t byteLength(const std::u16string& s) {
    return s.size() * sizeof(char16_t);
}

} // namespace

void wipe(std::u16string& s) {
    // Spare capacity may hold an older, longer secret: make it part of the text first.
    s.resize(s.capacity());
    orv::wipe(s.data(), s.size() * sizeof(char16_t));
    s.clear();
}

void Cred::wipe() {
    credprov::wipe(user);
    credprov::wipe(domain);
    credprov::wipe(password);
}

void Cred::copyFrom(const Cred& o) {
    wipe();
    // Reserved first, so filling never moves the text and leaves a copy behind.
    user.reserve(o.user.size());
    domain.reserve(o.domain.size());
    password.reserve(o.password.size());
    user.append(o.user);
    domain.append(o.domain);
    password.append(o.password);
}

bool decodeHexField(std::string_view hex, std::u16string& out) {
    wipe(out);
    if (hex.size() % 2 != 0) return false;
    std::string bytes;
    WipeOnExit wipeBytes(bytes);
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    // Strict UTF-8 only: a replacement character would submit a wrong password.
    if (!validUtf8(bytes)) return false;
    // Decoded in place into room for the whole text (no UTF-16 text is longer than its UTF-8), so
    // it never moves and no temporary holds a copy.
    out.reserve(bytes.size());
    appendUtf16(bytes, out);
    return true;
}

bool parseCredLine(std::string_view line, Cred& out) {
    out.wipe();
    constexpr std::string_view prefix = "cred\t";
    if (!line.starts_with(prefix) || !line.ends_with('\n')) return false;
    std::string_view rest = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    std::size_t t1 = rest.find('\t');
    if (t1 == std::string_view::npos) return false;
    std::size_t t2 = rest.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return false;
    bool ok = decodeHexField(rest.substr(0, t1), out.user) &&
              decodeHexField(rest.substr(t1 + 1, t2 - t1 - 1), out.domain) &&
              decodeHexField(rest.substr(t2 + 1), out.password) && !out.user.empty();
    if (!ok) out.wipe();
    return ok;
}

std::size_t unlockLogonSize(const Cred& c) {
    for (const auto* s : {&c.domain, &c.user, &c.password})
        if (byteLength(*s) > maxUnicodeBytes) return 0;
    return unlockLogonHeader + byteLength(c.domain) + byteLength(c.user) + byteLength(c.password);
}

bool packUnlockLogon(const Cred& c, LogonKind kind, std::span<std::uint8_t> out) {
    std::size_t size = unlockLogonSize(c);
    if (size == 0 || out.size() != size) return false;
    for (auto& b : out)
        b = 0;
    // MessageType at 0; the three UNICODE_STRINGs (Length, MaximumLength, padding, Buffer) at 8,
    // 24 and 40; LogonId at 56 stays zero.
    put32(out, 0, static_cast<std::uint32_t>(kind));
    std::size_t record = 8, text = unlockLogonHeader;
    for (const auto* s : {&c.domain, &c.user, &c.password}) {
        auto n = static_cast<std::uint16_t>(byteLength(*s));
        put16(out, record, n);
        put16(out, record + 2, n);
        put64(out, record + 8, text);
        for (char16_t u : *s) {
            put16(out, text, static_cast<std::uint16_t>(u));
            text += 2;
        }
        record += 16;
    }
    return true;
}

} // namespace orv::credprov
