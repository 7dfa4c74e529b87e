// Parses a credential line as the credential provider does. Whatever parses must give back its
// fields exactly (each decoded field, encoded again, is the field's hexadecimal in lower case),
// and must pack into a logon block whose texts read back the same.
#include "credprov/credline.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Aborting makes the fuzzer keep the input as a crash. The noreturn mark matters in utf8, where
// the code after a call assumes that the surrogate was paired.
[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Decodes UTF-16 by hand and aborts on a lone surrogate, so it also checks that the parser
// produced well-formed text.
std::string utf8(const std::u16string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) fault("an unpaired high surrogate");
            // The pre-increment consumes the low half, so the loop does not meet it again. D83D
            // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which the last branch below writes as
            // F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            fault("an unpaired low surrogate");
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string lowerHex(const std::string& bytes) {
    std::string out;
    // The bytes must be unsigned: a negative char would index before the digit table.
    for (unsigned char c : bytes) {
        out.push_back("0123456789abcdef"[c >> 4]);
        out.push_back("0123456789abcdef"[c & 15]);
    }
    return out;
}

// Folds only A to F, so a field sent as 4A compares equal to lowerHex's 4a, while any other
// difference still shows.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Reads a text through its 16-byte record: a little-endian length in bytes, not characters, at +0
// and an eight-byte offset from the block's start at +8. Bytes 06 00 at +0 mean three UTF-16
// units.
std::u16string readBack(const std::vector<std::uint8_t>& b, std::size_t record) {
    std::size_t len = b[record] | (b[record + 1] << 8);
    std::size_t off = 0;
    for (int k = 7; k >= 0; --k)
        off = (off << 8) | b[record + 8 + k];
    if (off + len > b.size()) fault("a text outside the block");
    std::u16string s;
    for (std::size_t i = 0; i < len; i += 2)
        s.push_back(static_cast<char16_t>(b[off + i] | (b[off + i + 1] << 8)));
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    orv::credprov::Cred c;
    if (!orv::credprov::parseCredLine(line, c)) return 0;
    // Drops a five-byte head and one closing byte, relying on parseCredLine having accepted the
    // line: below five bytes substr would throw.
    std::string_view rest = line.substr(5, line.size() - 6);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    // For 61, tab, 62, tab, 63 the tabs are at 2 and 5, so the domain is the two characters from
    // 3.
    std::size_t t1 = rest.find('\t'), t2 = rest.find('\t', t1 + 1);
    if (lowerHex(utf8(c.user)) != lower(rest.substr(0, t1))) fault("the user changed");
    if (lowerHex(utf8(c.domain)) != lower(rest.substr(t1 + 1, t2 - t1 - 1))) fault("the domain changed");
    if (lowerHex(utf8(c.password)) != lower(rest.substr(t2 + 1))) fault("the password changed");
    std::size_t n = orv::credprov::unlockLogonSize(c);
    // Size zero means that no block can be made for these fields; after any other size, packing
    // must succeed.
    if (n == 0) return 0;
    std::vector<std::uint8_t> block(n);
    if (!orv::credprov::packUnlockLogon(c, orv::credprov::LogonKind::workstationUnlock, block)) fault("no block");
    // The records stand 16 bytes apart with the domain first, unlike the line, where the user
    // leads.
    if (readBack(block, 8) != c.domain || readBack(block, 24) != c.user || readBack(block, 40) != c.password)
        fault("the block reads back differently");
    return 0;
}
