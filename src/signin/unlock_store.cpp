/*
 * Turns the unlock record into JSON and back, and does the cryptography around its fields.
 * decodeStore reads the JSON, undoes the Base64, then checks sizes and the phone's key, handing
 * out a record only when all of that holds. The functions share no state: keys, nonces and texts
 * come in as arguments, and the mbedTLS contexts are locals freed on return. The context label
 * goes into both the signed hash and the additional data of the GCM sealing, so changing it
 * invalidates existing signatures and ciphertexts alike.
 */
#include "signin/unlock_store.h"

#include "base/secret.h"
#include "core/base64.h"
#include "link/tls.h"
#include "signin/unlock.h"
#include "signin/unlock_json.h"

#include <mbedtls/base64.h>
#include <mbedtls/ecp.h>
#include <mbedtls/gcm.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <array>

namespace orv {

// ---- Base64 ----

std::string toBase64(std::string_view bytes) {
    return base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> fromBase64(std::string_view t) {
    // Padded Base64 comes in groups of four with at most two '=' at the end. For "A===" two are
    // counted as padding and the loop then refuses the third. The screening is done here because
    // mbedTLS itself skips line breaks.
    if (t.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < t.size() && t[t.size() - 1 - pad] == '=')
        ++pad;
    for (std::size_t i = 0; i + pad < t.size(); ++i) {
        char c = t[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return std::nullopt;
    }
    // mbedTLS decodes in constant time: key bytes leave no trace in the timing.
    std::string out(t.size() / 4 * 3, '\0');
    // Three bytes for four characters is an upper bound: "QQ==" gets room for 3, n comes back as
    // 1, and the resize cuts the rest.
    std::size_t n = 0;
    if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &n,
                              reinterpret_cast<const unsigned char*>(t.data()), t.size()) != 0) {
        wipe(out);
        return std::nullopt;
    }
    out.resize(n);
    return out;
}

// ---- Keys and signatures ----

namespace {

// Ties the key context to a scope. Copying is off because two copies would free the same key
// memory.
struct Pk {
    mbedtls_pk_context ctx;
    Pk() { mbedtls_pk_init(&ctx); }
    ~Pk() { mbedtls_pk_free(&ctx); }
    Pk(const Pk&) = delete;
    Pk& operator=(const Pk&) = delete;
};

// Leaves the parsed key in pk, so verifyChallenge can use it without a second parse. The length
// limit applies before the parser sees the bytes, and the ECDSA test comes before the curve is
// read, since a key of another kind has no curve.
PubKeyCheck parsePhoneKey(Pk& pk, std::string_view der) {
    if (der.empty() || der.size() > maxPubBytes) return PubKeyCheck::bad;
    if (!cryptoInit()) return PubKeyCheck::bad;
    if (mbedtls_pk_parse_public_key(&pk.ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size()) != 0)
        return PubKeyCheck::bad;
    if (!mbedtls_pk_can_do(&pk.ctx, MBEDTLS_PK_ECDSA)) return PubKeyCheck::notEc;
    const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(pk.ctx);
    // The phone makes P-256 keys; any other curve is not one of its keys.
    if (!ec || mbedtls_ecp_keypair_get_group_id(ec) != MBEDTLS_ECP_DP_SECP256R1) return PubKeyCheck::bad;
    return PubKeyCheck::ok;
}

} // namespace

PubKeyCheck checkPhoneKey(std::string_view der) {
    Pk pk;
    return parsePhoneKey(pk, der);
}

bool verifyChallenge(std::string_view pubDer, std::string_view challenge, std::string_view sigDer) {
    Pk pk;
    if (parsePhoneKey(pk, pubDer) != PubKeyCheck::ok || sigDer.empty()) return false;
    std::array<unsigned char, 32> hash{};
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    // Two updates hash the same bytes as label and challenge joined together. The chain stops at
    // the first failing step, and a false ok then keeps an unfinished hash from reaching the
    // signature check.
    bool ok =
        mbedtls_sha256_starts(&sha, 0) == 0 &&
        mbedtls_sha256_update(&sha, reinterpret_cast<const unsigned char*>(ulContextLabel.data()),
                              ulContextLabel.size()) == 0 &&
        mbedtls_sha256_update(&sha, reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size()) == 0 &&
        mbedtls_sha256_finish(&sha, hash.data()) == 0;
    mbedtls_sha256_free(&sha);
    // Any non-zero result fails, a valid signature with bytes after it included.
    return ok && mbedtls_pk_verify(&pk.ctx, MBEDTLS_MD_SHA256, hash.data(), hash.size(),
                                   reinterpret_cast<const unsigned char*>(sigDer.data()), sigDer.size()) == 0;
}

// ---- AES-256-GCM ----

namespace {

struct Gcm {
    mbedtls_gcm_context ctx;
    Gcm() { mbedtls_gcm_init(&ctx); }
    ~Gcm() { mbedtls_gcm_free(&ctx); } // zeroes the key schedule
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;
};

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
// Picked for a non-const string, which gives the output buffers a writable pointer; keys and
// inputs use the view overload.
unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

} // namespace

// One buffer holds the ciphertext, as long as pw, and then the tag: an 8-byte password gives 24
// bytes with the tag at offset 8. GCM loses its protection when a nonce repeats under one key, so
// the caller has to bring a fresh one for each sealing.
Result<std::string> sealPassword(std::string_view key, std::string_view nonce, std::string_view pw) {
    if (key.size() != ulKeySize || nonce.size() != ulNonceSize) return fail("seal: bad key or nonce");
    Gcm g;
    if (mbedtls_gcm_setkey(&g.ctx, MBEDTLS_CIPHER_ID_AES, bytes(key), 256) != 0) return fail("seal: key");
    std::string out(pw.size() + ulTagSize, '\0');
    if (mbedtls_gcm_crypt_and_tag(&g.ctx, MBEDTLS_GCM_ENCRYPT, pw.size(), bytes(nonce), nonce.size(),
                                  bytes(ulContextLabel), ulContextLabel.size(), bytes(pw), bytes(out), ulTagSize,
                                  bytes(out) + pw.size()) != 0) {
        wipe(out);
        return fail("seal: failed");
    }
    return out;
}

Result<std::string> openPassword(std::string_view key, std::string_view nonce, std::string_view ct) {
    if (key.size() != ulKeySize || nonce.size() != ulNonceSize || ct.size() < ulTagSize)
        return fail("open: bad key, nonce or ciphertext");
    Gcm g;
    if (mbedtls_gcm_setkey(&g.ctx, MBEDTLS_CIPHER_ID_AES, bytes(key), 256) != 0) return fail("open: key");
    // The size check above keeps this from wrapping. With 24 bytes n is 8 and the tag is read from
    // offset 8.
    std::size_t n = ct.size() - ulTagSize;
    std::string out(n, '\0');
    if (mbedtls_gcm_auth_decrypt(&g.ctx, n, bytes(nonce), nonce.size(), bytes(ulContextLabel), ulContextLabel.size(),
                                 bytes(ct) + n, ulTagSize, bytes(ct), bytes(out)) != 0) {
        wipe(out);
        return fail("open: the tag does not match");
    }
    return out;
}

// ---- The record ----

std::string encodeStore(const unlockStore& s) {
    std::string iv = toBase64(s.IV), ct = toBase64(s.CT), pub = toBase64(s.Pub);
    using W = uljson::Writer;
    std::string out;
    // The bounds are taken from the encoded texts, not the raw fields: a 12-byte nonce is 16
    // characters here.
    out.reserve(8 + W::memberBound("user", s.User) + W::memberBound("domain", s.Domain) + W::memberBound("iv", iv) +
                W::memberBound("ct", ct) + W::memberBound("pub", pub) + W::memberBound("owner", s.Owner));
    W w(out);
    w.begin();
    w.string("user", s.User);
    w.string("domain", s.Domain);
    w.string("iv", iv);
    w.string("ct", ct);
    w.string("pub", pub);
    w.string("owner", s.Owner);
    w.end();
    return out;
}

Result<unlockStore> decodeStore(std::string_view json) {
    unlockStore s;
    std::string iv, ct, pub;
    // Byte fields land in locals first because they still need decoding. A field's position in
    // this table is also its bit in seen.
    const std::array<std::pair<std::string_view, std::string*>, 6> fields{
        {{"user", &s.User}, {"domain", &s.Domain}, {"iv", &iv}, {"ct", &ct}, {"pub", &pub}, {"owner", &s.Owner}}};
    unsigned seen = 0;
    bool ok = uljson::Reader(json).object([&](std::string_view key, uljson::Reader& in) {
        for (unsigned i = 0; i < fields.size(); ++i) {
            if (key != fields[i].first) continue;
            // A second "user" finds bit 0 already set and fails the object, so a later value
            // cannot replace an earlier one. Keys outside the table are skipped.
            if (seen & (1u << i)) return false;
            seen |= 1u << i;
            return in.string(*fields[i].second);
        }
        return in.skip();
    });
    if (!ok) return fail("damaged store: not the record");
    // Six fields make the full mask 63. A record without "owner", the last entry, stops at 31 and
    // is refused.
    if (seen != (1u << fields.size()) - 1) return fail("damaged store: a field is missing");
    auto name = [](const std::string& v) { return !v.empty() && v.size() <= maxNameBytes; };
    if (!name(s.User) || !name(s.Domain)) return fail("damaged store: user or domain");
    if (!name(s.Owner) || !s.Owner.starts_with("S-")) return fail("damaged store: owner");
    auto rawIv = fromBase64(iv);
    if (!rawIv || rawIv->size() != ulNonceSize) return fail("damaged store: nonce");
    auto rawCt = fromBase64(ct);
    // A ciphertext of exactly the tag's size would be an empty password, so the lower bound is
    // strict.
    if (!rawCt || rawCt->size() <= ulTagSize || rawCt->size() > maxPasswordBytes + ulTagSize)
        return fail("damaged store: ciphertext");
    auto rawPub = fromBase64(pub);
    if (!rawPub || checkPhoneKey(*rawPub) != PubKeyCheck::ok) return fail("damaged store: the phone's key");
    s.IV = std::move(*rawIv);
    s.CT = std::move(*rawCt);
    s.Pub = std::move(*rawPub);
    return s;
}

} // namespace orv
