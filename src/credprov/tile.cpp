/*
 * Turns plain strings and numbers into what the credential provider shows, logs and accepts.
 * wantedOwner cuts out the SID that pickOwner looks for, and the worker compares replyPreview
 * results to decide whether an answer is worth logging again. refuseServer answers with a reason,
 * so an empty string means the server is accepted. Nothing here keeps state between calls.
 */
#include "credprov/tile.h"

#include <cstdio>

namespace orv::credprov {
namespace {

// Folds ASCII letters only and ignores the locale, so "s-1-5-18" equals "S-1-5-18" on every
// machine.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

constexpr TileTexts english{
    u"Orvalesca: phone fingerprint",
    u"Open Orvalesca on your phone and touch the fingerprint sensor",
    u"Sent to your phone: touch the fingerprint sensor",
    u"Windows refused the saved password (it may have changed). Sign in as usual and set it up again in Orvalesca.",
};

constexpr TileTexts hebrew{
    u"Orvalesca: טביעת אצבע בטלפון",
    u"פתחו את Orvalesca בטלפון וגעו בחיישן טביעת האצבע",
    u"נשלחה בקשה לטלפון: געו בחיישן טביעת האצבע",
    u"Windows דחה את הסיסמה השמורה (אולי היא השתנתה). היכנסו כרגיל והגדירו מחדש ב-Orvalesca.",
};

constexpr std::uint16_t langHebrew = 0x0D;

} // namespace

std::string wantedOwner(std::string_view fileBytes) {
    fileBytes = fileBytes.substr(0, sidFileMax);
    std::size_t n = 0;
    while (n < fileBytes.size()) {
        auto c = static_cast<unsigned char>(fileBytes[n]);
        // "S-1-5-18\r\n" gives "S-1-5-18". A leading space or UTF-8 byte order mark stops the loop
        // at once, and the empty result makes pickOwner report unknown.
        if (c <= ' ' || c >= 0x7F) break;
        ++n;
    }
    return std::string(fileBytes.substr(0, n));
}

OwnerPick pickOwner(std::string_view wanted, std::span<const std::string> users) {
    OwnerPick pick;
    std::string first;
    for (const auto& sid : users) {
        if (sid.empty()) continue;
        // Kept as the fallback while the search goes on. A later exact user still wins, and match
        // tells the caller which of the two it got.
        if (first.empty()) first = sid;
        if (!wanted.empty() && sameIgnoringCase(sid, wanted)) {
            pick.sid = sid;
            pick.match = OwnerMatch::found;
            return pick;
        }
    }
    pick.sid = first;
    pick.match = wanted.empty() ? OwnerMatch::unknown : OwnerMatch::notListed;
    return pick;
}

std::string_view matchText(OwnerMatch m) {
    switch (m) {
    case OwnerMatch::found:
        return "found";
    case OwnerMatch::notListed:
        return "not listed";
    case OwnerMatch::unknown:
        break;
    }
    return "unknown";
}

const TileTexts& tileTexts(std::uint16_t uiLanguage) {
    // The low ten bits of a Windows language identifier are the primary language, the rest the
    // region: 0x040D & 0x3FF is 0x0D, Hebrew.
    return (uiLanguage & 0x3FF) == langHebrew ? hebrew : english;
}

std::string formatLogLine(int hour, int minute, int second, std::uint32_t pid, std::string_view message) {
    char head[64];
    int n = std::snprintf(head, sizeof head, "%02d:%02d:%02d pid %lu: ", hour, minute, second,
                          static_cast<unsigned long>(pid));
    std::string line(head, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Two bytes are kept back for CR LF. "12:34:56 pid 1234: " is 19 bytes, which leaves 491 for
    // the message. Even the widest numbers make a head of 52 bytes, so it fits its buffer and the
    // subtraction cannot wrap.
    std::size_t room = logLineMax - 2 - line.size();
    if (message.size() > room) {
        // message[cut] is the first byte dropped, and it exists because the message is longer than
        // room. If a two-byte character sits at 490 and 491 and room is 491, cut moves back to 490
        // and the whole character goes.
        std::size_t cut = room;
        // Back to the start of a UTF-8 sequence, so the cut leaves no broken character.
        while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
            --cut;
        message = message.substr(0, cut);
    }
    line.append(message);
    line.append("\r\n");
    return line;
}

bool logWritable(std::optional<std::uint64_t> size) {
    return !size || *size <= logStopSize;
}

std::string replyPreview(std::string_view reply) {
    // Line ends go first, or they would show up as dots in a short reply.
    while (reply.ends_with('\n') || reply.ends_with('\r'))
        reply.remove_suffix(1);
    std::string out(reply.substr(0, 8));
    for (auto& c : out) {
        auto b = static_cast<unsigned char>(c);
        if (b < ' ' || b >= 0x7F) c = '.';
    }
    return out;
}

std::string refuseServer(const PipeServer& s, std::string_view hostUser, std::uint32_t hostSession) {
    // The owner is checked before the server's account, so both ways to be accepted below need a
    // pipe owned by LocalSystem.
    if (s.owner != localSystemSid) return "the pipe's owner is " + (s.owner.empty() ? "unknown" : s.owner);
    if (s.user.empty()) return "can't identify the pipe's server";
    if (s.user == localSystemSid) {
        if (!s.session) return "can't tell the pipe server's session";
        if (*s.session != 0) return "the pipe's server runs in session " + std::to_string(*s.session);
        return {};
    }
    // An empty hostUser means the host's own account is unknown, and it must match nobody.
    bool ownAccount = !hostUser.empty() && hostUser != localSystemSid && s.user == hostUser;
    if (!ownAccount) return "the pipe's server runs as " + s.user;
    if (!s.session || *s.session != hostSession) return "the pipe's server runs in another session";
    return {};
}

} // namespace orv::credprov
