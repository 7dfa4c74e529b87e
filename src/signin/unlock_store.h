#pragma once
// The sealed unlock store: the record saved in "unlock.dat" (its JSON sealed again with the
// machine's data protection), and the cryptography around it: the password under AES-256-GCM with
// a key only the phone keeps, and the phone's ECDSA P-256 signature of a challenge.
#include "base/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

inline constexpr std::string_view unlockStoreName = "unlock.dat";
inline constexpr std::string_view unlockSidName = "unlock.sid";
// Both files: LocalSystem and the administrators only, nothing inherited. Machine-scope DPAPI
// opens for any process of the machine, so the DACL is what keeps other users from the record
// (and from the owner's SID).
inline constexpr std::string_view unlockFileSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

inline constexpr std::size_t ulKeySize = 32;
inline constexpr std::size_t ulNonceSize = 12;
inline constexpr std::size_t ulTagSize = 16;
// A Windows password is at most 256 UTF-16 units: 1024 bytes of UTF-8 leave room for any.
inline constexpr std::size_t maxPasswordBytes = 1024;
inline constexpr std::size_t maxNameBytes = 256;
inline constexpr std::size_t maxPubBytes = 512;
inline constexpr std::size_t maxStoreFile = 65536;

// The store record. Byte fields are raw bytes here, standard Base64 in its JSON.
struct unlockStore {
    std::string User;   // "user": the account Windows accepted
    std::string Domain; // "domain": its domain; the computer name for a local account
    std::string IV;     // "iv": the 12-byte nonce
    std::string CT;     // "ct": the password's ciphertext followed by the 16-byte tag
    std::string Pub;    // "pub": the phone's public key, PKIX (SubjectPublicKeyInfo) DER
    std::string Owner;  // "owner": the SID of the account that set it up (who may change it)
};

std::string encodeStore(const unlockStore& s);
// The record, checked whole before any of it is used: every field present once with its size,
// the key an ECDSA key on P-256, room for the tag. Anything else is "damaged store: ...".
Result<unlockStore> decodeStore(std::string_view json);

// ---- Base64 (standard alphabet, padded) ----

std::string toBase64(std::string_view bytes);
// Nothing unless the text is padded standard Base64 with nothing else in it.
std::optional<std::string> fromBase64(std::string_view text);

// ---- The phone's key ----

enum class PubKeyCheck { ok, bad, notEc };
// DER of a SubjectPublicKeyInfo: ok only for an ECDSA key on P-256 with nothing after it.
PubKeyCheck checkPhoneKey(std::string_view der);
// Whether sig (ASN.1 DER) is the key's ECDSA signature over SHA-256 of the context label followed
// by the challenge text exactly as issued.
bool verifyChallenge(std::string_view pubDer, std::string_view challenge, std::string_view sigDer);

// ---- The password under the phone's key ----

// AES-256-GCM of pw under the key and nonce, the context label as additional data: the
// ciphertext followed by the tag.
Result<std::string> sealPassword(std::string_view key, std::string_view nonce, std::string_view pw);
// The password; an error when the key, the nonce, the label or a byte of the ciphertext or tag
// differs from the sealing. The caller wipes the result.
Result<std::string> openPassword(std::string_view key, std::string_view nonce, std::string_view ct);

} // namespace orv
