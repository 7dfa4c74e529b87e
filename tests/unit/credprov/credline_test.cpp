/*
 * Checks the path a saved credential takes: a line of tab-separated hexadecimal fields is parsed
 * into UTF-16 text, copied or wiped in memory, and packed into one block with a fixed 64-byte head
 * followed by the texts. Small helpers build the input lines and read the packed block back
 * independently of the code under test. Several tests keep a raw pointer into a string's buffer to
 * look past its current length, so they first have to establish that the buffer has not moved.
 */
#include "credprov/credline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::credprov {
namespace {

std::string hex(std::string_view utf8, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte such as 0xC3 held in a signed char would be negative, and
    // c >> 4 would index before the digits.
    for (unsigned char c : utf8) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Hex keeps the separators unambiguous, since a tab inside a text travels as 09. For ada, PC and
// pw the line is cred, 616461, 5043 and 7077, joined by tabs and closed by a newline.
std::string line(std::string_view user, std::string_view domain, std::string_view password) {
    return "cred\t" + hex(user) + "\t" + hex(domain) + "\t" + hex(password) + "\n";
}

TEST(CredLine, FieldsWithTabsAndNonAsciiArriveIntact) {
    struct Case {
        const char* what;
        std::string line;
        std::u16string user, domain, password;
    };
    const Case cases[] = {
        {"plain", line("ada", "PC-1", "hunter2"), u"ada", u"PC-1", u"hunter2"},
        {"tab and newline inside the password", line("ada", "PC-1", "a\tb\nc"), u"ada", u"PC-1", u"a\tb\nc"},
        {"Hebrew user, accented domain", line("דנה", "Café", "pw"), u"דנה", u"Café", u"pw"},
        {"a character beyond the BMP", line("ada", "PC", "x\U0001F600y"), u"ada", u"PC", u"x\U0001F600y"},
        {"upper-case hexadecimal",
         "cred\t" + hex("Ada", true) + "\t" + hex("PC", true) + "\t" + hex("Zz9", true) + "\n", u"Ada", u"PC", u"Zz9"},
        {"empty domain and password", line("ada", "", ""), u"ada", u"", u""},
        {"a CR before the line end", "cred\t" + hex("ada") + "\t" + hex("PC") + "\t" + hex("pw") + "\r\n", u"ada",
         u"PC", u"pw"},
    };
    for (const auto& c : cases) {
        Cred out;
        // ASSERT rather than EXPECT, because the comparisons below mean nothing if parsing failed.
        ASSERT_TRUE(parseCredLine(c.line, out)) << c.what;
        EXPECT_EQ(out.user, c.user) << c.what;
        EXPECT_EQ(out.domain, c.domain) << c.what;
        EXPECT_EQ(out.password, c.password) << c.what;
    }
}

TEST(CredLine, DamagedLinesAreRefusedNotTurnedIntoAnotherPassword) {
    const std::string good = line("ada", "PC", "pw");
    struct Case {
        const char* what;
        std::string line;
    };
    // Each row breaks one rule, so a failure points at one check. In the UTF-8 rows, c3 needs a
    // continuation byte and 28 is not one, c0af spells a slash in two bytes, eda080 would be
    // U+D800, f4908080 would be U+110000, and e282 lacks its third byte.
    const Case cases[] = {
        {"no line end", good.substr(0, good.size() - 1)},
        {"a missing tab", "cred\t" + hex("ada") + "\t" + hex("PC") + "\n"},
        {"a tab too many", "cred\t" + hex("ada") + "\t" + hex("PC") + "\t" + hex("pw") + "\t00\n"},
        {"another word", "none\n"},
        {"no tab after cred", "cred " + hex("ada") + "\t\t\n"},
        {"an odd number of digits", "cred\t" + hex("ada") + "\t" + hex("PC") + "\t" + hex("pw") + "0\n"},
        {"a character that is not a digit", "cred\t" + hex("ada") + "\t" + hex("PC") + "\t70g7\n"},
        {"a space in a field", "cred\t" + hex("ada") + "\t" + hex("PC") + "\t70 77\n"},
        {"bytes that are not UTF-8", "cred\t" + hex("ada") + "\t" + hex("PC") + "\tc328\n"},
        {"an overlong form", "cred\t" + hex("ada") + "\t" + hex("PC") + "\tc0af\n"},
        {"an encoded surrogate", "cred\t" + hex("ada") + "\t" + hex("PC") + "\teda080\n"},
        {"past U+10FFFF", "cred\t" + hex("ada") + "\t" + hex("PC") + "\tf4908080\n"},
        {"a cut sequence", "cred\t" + hex("ada") + "\t" + hex("PC") + "\te282\n"},
        {"an empty user", line("", "PC", "pw")},
    };
    for (const auto& c : cases) {
        Cred out;
        // Old text is put in first to show that a refused line clears the output instead of
        // leaving an earlier password in it.
        out.password = u"left over";
        EXPECT_FALSE(parseCredLine(c.line, out)) << c.what;
        EXPECT_TRUE(out.user.empty() && out.domain.empty() && out.password.empty()) << c.what;
    }
}

TEST(CredLine, ALongPasswordIsReservedOnceAndWipedWithItsSpareRoom) {
    std::u16string pw;
    const std::string p(300, 'k');
    ASSERT_TRUE(decodeHexField(hex(p), pw));
    EXPECT_EQ(pw, std::u16string(300, u'k'));
    // Decoding reserves the exact length first: filling never moved the text and left a copy.
    EXPECT_EQ(pw.capacity(), 300u);
    // Pointer and capacity are taken before the string shrinks, because afterwards its size no
    // longer tells how far the old text reached.
    const char16_t* buf = pw.data();
    std::size_t cap = pw.capacity();
    // Shrinking to 3 leaves most of the 300 old characters in the buffer beyond size(). A wipe
    // that went only by the size would miss them.
    pw.resize(3);
    wipe(pw);
    EXPECT_TRUE(pw.empty());
    // If the buffer had been replaced, buf would dangle and the scan below would read freed
    // memory, so the test stops here.
    ASSERT_EQ(pw.data(), buf);
    EXPECT_TRUE(std::all_of(buf, buf + cap, [](char16_t c) { return c == 0; }));
}

TEST(CredLine, CopyFromLeavesTheSourceAndWipesTheOldText) {
    Cred a, b;
    a.user = u"ada";
    a.domain = u"PC";
    a.password = u"new password";
    // 40 characters against the 12 of the new password, so the old text would stick out by 28 if
    // it were merely overwritten.
    b.password = std::u16string(40, u'o');
    const char16_t* old = b.password.data();
    b.copyFrom(a);
    EXPECT_EQ(b.password, u"new password");
    EXPECT_EQ(a.password, u"new password");
    EXPECT_EQ(b.user, u"ada");
    // The old, longer password's buffer is reused and holds no trace of it.
    ASSERT_EQ(b.password.data(), old);
    // Starts at unit 12, just after the new text, and covers the 28 units up to the old length of
    // 40.
    EXPECT_EQ(std::u16string_view(old + 12, 28), std::u16string(28, u'\0'));
}

// Little-endian, low byte first: the bytes 08 00 read as 8.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint64_t u64(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    // Runs from the highest byte down, so each shift makes room for the next lower one.
    for (int k = 7; k >= 0; --k)
        v = (v << 8) | b[at + k];
    return v;
}
// A record holds its length in bytes at +0 and the text's offset from the block's start at +8,
// hence the step of two bytes per UTF-16 unit.
std::u16string textAt(const std::vector<std::uint8_t>& b, std::size_t record) {
    std::size_t len = u16(b, record), off = u64(b, record + 8);
    std::u16string s;
    for (std::size_t i = 0; i < len; i += 2)
        s.push_back(static_cast<char16_t>(u16(b, off + i)));
    return s;
}

TEST(UnlockLogon, PacksTheRecordWithOffsetsAndTheTextsInOrder) {
    Cred c;
    c.user = u"ada";
    c.domain = u"PC-1";
    c.password = u"p\tw\U0001F600";
    struct Case {
        LogonKind kind;
        std::uint32_t type;
    };
    for (auto [kind, type] : {Case{LogonKind::interactive, 2}, Case{LogonKind::workstationUnlock, 7}}) {
        std::size_t size = unlockLogonSize(c);
        ASSERT_EQ(size, 64u + 2 * (4 + 3 + 5)); // the emoji takes two UTF-16 units
        // Filled with 0xAA so that a byte the packer fails to write shows up as nonzero in the
        // padding checks.
        std::vector<std::uint8_t> b(size, 0xAA);
        ASSERT_TRUE(packUnlockLogon(c, kind, b));
        EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24, static_cast<int>(type));
        // Domain, user, password: Length = MaximumLength = bytes, Buffer = the offset in the block.
        const std::size_t records[] = {8, 24, 40}, lengths[] = {8, 6, 10}, offsets[] = {64, 72, 78};
        // The offsets follow from the lengths: 64 + 8 = 72, 72 + 6 = 78, and 78 + 10 = 88, the
        // size of the whole block.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(u16(b, records[i]), lengths[i]);
            EXPECT_EQ(u16(b, records[i] + 2), lengths[i]);
            EXPECT_EQ(u64(b, records[i] + 8), offsets[i]);
        }
        EXPECT_EQ(textAt(b, 8), c.domain);
        EXPECT_EQ(textAt(b, 24), c.user);
        EXPECT_EQ(textAt(b, 40), c.password);
        // Padding and the LogonId are zero, whatever the memory held before.
        for (std::size_t at : {4u, 5u, 6u, 7u, 12u, 13u, 14u, 15u, 28u, 44u})
            EXPECT_EQ(b[at], 0) << at;
        // These eight bytes, 56 to 63, end the fixed head; the domain's text starts right after
        // them.
        EXPECT_EQ(u64(b, 56), 0u);
    }
}

TEST(UnlockLogon, RefusesAWrongSizedBlockOrATextTooLongForAUnicodeString) {
    Cred c;
    c.user = u"ada";
    c.password = u"pw";
    // One byte short: 64 + 6 + 4 = 74 are needed and 73 are given.
    std::vector<std::uint8_t> small(unlockLogonSize(c) - 1);
    EXPECT_FALSE(packUnlockLogon(c, LogonKind::interactive, small));
    c.password.assign(32767, u'x'); // 65534 bytes: the most a UNICODE_STRING holds
    EXPECT_EQ(unlockLogonSize(c), 64u + 6 + 65534);
    // 32768 units are 65536 bytes, which a 16-bit length would wrap to 0, so the size function
    // answers 0 as its refusal.
    c.password.push_back(u'x');
    EXPECT_EQ(unlockLogonSize(c), 0u);
    // Exactly as large as the text would need, so the refusal comes from the text's length and not
    // from a short block.
    std::vector<std::uint8_t> any(64 + 6 + 65536);
    EXPECT_FALSE(packUnlockLogon(c, LogonKind::interactive, any));
}

} // namespace
} // namespace orv::credprov
