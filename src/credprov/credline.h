#pragma once
// The password on its way through the credential provider: the unlock pipe's credential line, its
// hexadecimal fields, and the logon block handed to Windows. Portable so the host tests see every
// byte. Whatever held a secret here is wiped before its memory is released.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orv::credprov {

// The longest reply a pipe request reads: far above a real credential line (three fields of a
// few hundred characters), and small enough that no field can outgrow a UNICODE_STRING.
inline constexpr std::size_t maxReply = 16384;

// Zeroes the whole buffer, spare capacity included, and empties the text.
void wipe(std::u16string& s);

// A user, domain and password in UTF-16, wiped when dropped. Not copyable, so no copy of the
// password is made by accident.
struct Cred {
    std::u16string user, domain, password;

    Cred() = default;
    Cred(const Cred&) = delete;
    Cred& operator=(const Cred&) = delete;
    ~Cred() { wipe(); }
    void wipe();
    // Copies o's texts into this one's own buffers (the old ones wiped first); o stays as it is.
    void copyFrom(const Cred& o);
};

// One field of the line: pairs of hexadecimal digits (either case) give the bytes of UTF-8 text,
// which becomes UTF-16 in out. False for an odd length, any other character, or bytes that are not
// UTF-8: a damaged field must never turn into a wrong password that counts against the account.
bool decodeHexField(std::string_view hex, std::u16string& out);

// "cred\t" user "\t" domain "\t" password "\n", each field in hexadecimal. False (out wiped) for
// anything else, an empty user included.
bool parseCredLine(std::string_view line, Cred& out);

// KERB_INTERACTIVE_UNLOCK_LOGON for 64-bit Windows in one block: the 64-byte record, then the
// domain, user and password without terminating zeros; each UNICODE_STRING's Buffer holds its
// text's offset from the start of the block, as a packed serialization must.
inline constexpr std::size_t unlockLogonHeader = 64;
enum class LogonKind : std::uint32_t { interactive = 2, workstationUnlock = 7 };

// The block's size for these texts; 0 when one is too long for a UNICODE_STRING.
std::size_t unlockLogonSize(const Cred& c);
// Writes the block into out, which must be exactly unlockLogonSize(c) bytes; false otherwise.
bool packUnlockLogon(const Cred& c, LogonKind kind, std::span<std::uint8_t> out);

} // namespace orv::credprov
