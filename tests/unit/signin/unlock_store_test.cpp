// The sealed store's record and its cryptography: the password under the phone's key, the phone's
// signature of a challenge, and a loaded record checked whole before anything in it is used.
#include "signin/unlock_store.h"

#include "unit/signin/unlock_fakes.h"

#include <mbedtls/gcm.h>

#include <gmock/gmock.h>

using ::testing::HasSubstr;

namespace orv::test {
namespace {

// The 32-byte key selects AES-256 and the nonce is 12 characters long. Both are fixed so that
// sealing is repeatable, which the label test below needs when it compares two ciphertexts byte
// for byte.
const std::string key(32, '\x42');
const std::string nonce = "0123456789ab";
const std::string password = "correct horse battery staple";

TEST(UnlockSeal, OpensWithTheSameKeyNonceAndLabel) {
    auto ct = sealPassword(key, nonce, password);
    ASSERT_TRUE(ct.has_value());
    // GCM does not pad, so the ciphertext is exactly as long as the password, 28 bytes here, and
    // the tag follows it. The tamper table relies on this layout to aim at one part or the other.
    EXPECT_EQ(ct->size(), password.size() + ulTagSize);
    EXPECT_EQ(ct->find(password), std::string::npos);
    auto pw = openPassword(key, nonce, *ct);
    ASSERT_TRUE(pw.has_value());
    EXPECT_EQ(*pw, password);
}

// One way to spoil a sealed password. The change may alter the key, the nonce or the sealed bytes
// in place, and the test then expects opening to fail.
struct Tamper {
    const char* what;
    std::function<void(std::string& k, std::string& iv, std::string& ct)> change;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Tamper. Without it a failing case would be printed without its readable name.
void PrintTo(const Tamper& t, std::ostream* os) {
    *os << t.what;
}

class SealTamper : public ::testing::TestWithParam<Tamper> {};

TEST_P(SealTamper, IsRefused) {
    auto ct = sealPassword(key, nonce, password);
    ASSERT_TRUE(ct.has_value());
    // The change works on copies, since key and nonce are shared by the other tests.
    std::string k = key, iv = nonce, c = *ct;
    GetParam().change(k, iv, c);
    EXPECT_FALSE(openPassword(k, iv, c).has_value()) << GetParam().what;
}

// Each row changes just one of the three inputs, so a refusal can be put down to that input. Index
// password.size() - 1, here 27, is the last byte before the tag. Resizing to ulTagSize - 1 leaves
// less than one tag, a length from which the tag size cannot be subtracted without unsigned
// wrap-around.
INSTANTIATE_TEST_SUITE_P(
    Table, SealTamper,
    ::testing::Values(Tamper{"first ciphertext byte", [](auto&, auto&, auto& c) { c[0] ^= 1; }},
                      Tamper{"last ciphertext byte", [](auto&, auto&, auto& c) { c[password.size() - 1] ^= 0x80; }},
                      Tamper{"tag byte", [](auto&, auto&, auto& c) { c.back() ^= 1; }},
                      Tamper{"tag cut", [](auto&, auto&, auto& c) { c.pop_back(); }},
                      Tamper{"no tag at all", [](auto&, auto&, auto& c) { c.resize(ulTagSize - 1); }},
                      Tamper{"a byte appended", [](auto&, auto&, auto& c) { c.push_back('x'); }},
                      Tamper{"nonce byte", [](auto&, auto& iv, auto&) { iv[5] ^= 1; }},
                      Tamper{"nonce too short", [](auto&, auto& iv, auto&) { iv.pop_back(); }},
                      Tamper{"another key", [](auto& k, auto&, auto&) { k[31] ^= 1; }},
                      Tamper{"a 16-byte key", [](auto& k, auto&, auto&) { k.resize(16); }}));

TEST(UnlockSeal, ACiphertextMadeWithAnotherLabelDoesNotOpen) {
    // The same key and nonce, the label's last character changed: the tag binds the label.
    std::string label(ulContextLabel);
    // The real label must not end in '1', or this would change nothing and the ciphertext would
    // open.
    label.back() = '1';
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    // Mbed TLS takes the key length in bits: 32 bytes are 256.
    ASSERT_EQ(mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, reinterpret_cast<const unsigned char*>(key.data()), 256),
              0);
    std::string ct(password.size() + ulTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(ct.data());
    // Sealing is done by hand here because sealPassword takes no label. The tag is written at out
    // + password.size(), the same layout openPassword expects, so the label is the only reason
    // left for a refusal.
    ASSERT_EQ(mbedtls_gcm_crypt_and_tag(
                  &g, MBEDTLS_GCM_ENCRYPT, password.size(), reinterpret_cast<const unsigned char*>(nonce.data()),
                  nonce.size(), reinterpret_cast<const unsigned char*>(label.data()), label.size(),
                  reinterpret_cast<const unsigned char*>(password.data()), out, ulTagSize, out + password.size()),
              0);
    mbedtls_gcm_free(&g);
    EXPECT_FALSE(openPassword(key, nonce, ct).has_value());
    // The genuine sealing differs only in its tag.
    auto genuine = sealPassword(key, nonce, password);
    ASSERT_TRUE(genuine.has_value());
    // GCM's keystream depends on the key and nonce but not on the associated data, so equal
    // ciphertexts show that the hand-made sealing was otherwise right.
    EXPECT_EQ(genuine->substr(0, password.size()), ct.substr(0, password.size()));
}

// ---- The phone's key and signature ----

TEST(UnlockKey, OnlyAnEcdsaKeyOnP256WithNothingAfterIt) {
    TestPhone p256;
    EXPECT_EQ(checkPhoneKey(p256.pubDer()), PubKeyCheck::ok);
    TestPhone p384(MBEDTLS_ECP_DP_SECP384R1);
    EXPECT_EQ(checkPhoneKey(p384.pubDer()), PubKeyCheck::bad);
    // An RSA key gets its own result, so a caller can tell the wrong kind of key from a damaged or
    // unsuitable one.
    EXPECT_EQ(checkPhoneKey(*fromBase64(rsaPubB64)), PubKeyCheck::notEc);
    std::string der = p256.pubDer();
    // The encoding must fill the input exactly: one byte more or one byte less is refused.
    EXPECT_EQ(checkPhoneKey(der + '\0'), PubKeyCheck::bad);
    EXPECT_EQ(checkPhoneKey(der.substr(0, der.size() - 1)), PubKeyCheck::bad);
    EXPECT_EQ(checkPhoneKey(""), PubKeyCheck::bad);
    // 0x30 is DER's SEQUENCE tag, so the input starts plausibly, but read as a length it announces
    // 48 bytes where 598 follow.
    EXPECT_EQ(checkPhoneKey(std::string(600, '\x30')), PubKeyCheck::bad);
    std::string point = der;
    // The encoding ends with the low byte of the point's Y coordinate. Flipping a bit there keeps
    // the DER well formed, so only a check of the point itself can refuse it.
    point[point.size() - 1] ^= 1; // no longer on the curve
    EXPECT_EQ(checkPhoneKey(point), PubKeyCheck::bad);
}

TEST(UnlockSignature, VerifiesOnlyTheLabelledChallengeByThatKey) {
    TestPhone phone, other;
    const std::string ch = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
    std::string good = phone.signDer(ch);
    EXPECT_TRUE(verifyChallenge(phone.pubDer(), ch, good));
    // The second argument of signDer replaces the label, so here and in the next check the right
    // key signs the right challenge under a wrong label.
    EXPECT_FALSE(verifyChallenge(phone.pubDer(), ch, phone.signDer(ch, "")));
    EXPECT_FALSE(verifyChallenge(phone.pubDer(), ch, phone.signDer(ch, "OrvalescaUnlock/v1.1")));
    EXPECT_FALSE(verifyChallenge(phone.pubDer(), ch, other.signDer(ch)));
    // Only the first character of the challenge differs, so a signature cannot be carried over to
    // another challenge.
    EXPECT_FALSE(verifyChallenge(phone.pubDer(), "r83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=", good));
    // Over the decoded bytes instead of the text as issued.
    EXPECT_FALSE(verifyChallenge(phone.pubDer(), ch, phone.signDer(*fromBase64(ch))));
    EXPECT_FALSE(verifyChallenge(phone.pubDer(), ch, good + '\0'));
    EXPECT_FALSE(verifyChallenge(phone.pubDer(), ch, ""));
    // 72 bytes is the longest a DER signature on P-256 can be, so length alone does not rule this
    // one out. Its header announces 48 bytes of content where 70 follow.
    EXPECT_FALSE(verifyChallenge(phone.pubDer(), ch, std::string(72, '\x30')));
    EXPECT_FALSE(verifyChallenge(*fromBase64(rsaPubB64), ch, good));
}

// ---- Base64 ----

TEST(UnlockBase64, OnlyPaddedStandardText) {
    EXPECT_EQ(fromBase64(""), std::string());
    EXPECT_EQ(fromBase64("QUJD"), "ABC");
    EXPECT_EQ(fromBase64("QUI="), "AB");
    EXPECT_EQ(fromBase64("QQ=="), "A");
    // These four characters have the values 62, 63, 62, 63. Their 24 bits regroup as FB FF BF,
    // which covers both symbols of the standard alphabet and bytes above 0x7F.
    EXPECT_EQ(fromBase64("+/+/"), "\xfb\xff\xbf");
    // Decoding is strict: wrong or missing padding, whitespace anywhere, the URL-safe alphabet and
    // text after the padding each give nullopt rather than a partial result.
    for (std::string_view bad :
         {"QQ", "QQ=", "QUJ", "QU=D", "Q===", "QUJD\n", " QUJD", "QU JD", "-_-_", "QUJD====", "QQ==QUJD"})
        EXPECT_EQ(fromBase64(bad), std::nullopt) << bad;
    EXPECT_EQ(toBase64("AB"), "QUI=");
}

// ---- The record ----

unlockStore sample(TestPhone& phone) {
    // A record that decodes as it stands, so whatever a damage case alters is the sole cause of
    // its refusal. The text values hold no quotes, which dropKey depends on.
    return unlockStore{.User = "ada",
                       .Domain = "PC1",
                       .IV = nonce,
                       .CT = *sealPassword(key, nonce, password),
                       .Pub = phone.pubDer(),
                       .Owner = "S-1-5-21-1-2-3-1001"};
}

TEST(UnlockRecord, RoundTripKeepsEveryField) {
    TestPhone phone;
    unlockStore s = sample(phone);
    std::string json = encodeStore(s);
    // Binary fields travel as Base64, and members are written without a space after the colon.
    // dropKey and the edits in the table search for exactly that form.
    EXPECT_THAT(json, HasSubstr("\"iv\":\"" + toBase64(nonce) + "\""));
    EXPECT_THAT(json, HasSubstr("\"owner\":\"S-1-5-21-1-2-3-1001\""));
    auto back = decodeStore(json);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->User, s.User);
    EXPECT_EQ(back->Domain, s.Domain);
    EXPECT_EQ(back->IV, s.IV);
    EXPECT_EQ(back->CT, s.CT);
    EXPECT_EQ(back->Pub, s.Pub);
    EXPECT_EQ(back->Owner, s.Owner);
}

// One way to spoil a record, either in its fields or in its JSON text. A case leaves the step it
// does not need as an empty function, and error is a part of the message that decodeStore must
// give.
struct Damage {
    const char* what;
    std::function<void(unlockStore&)> change;     // applied before encoding
    std::function<std::string(std::string)> edit; // applied to the JSON
    std::string error;
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.what;
}

class DamagedRecord : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedRecord, IsRefusedWhole) {
    const auto& d = GetParam();
    TestPhone phone;
    unlockStore s = sample(phone);
    // Calling an empty std::function throws, so both steps are tested before use. Field damage
    // goes in before encoding and reaches decodeStore as well-formed JSON, while text damage can
    // produce what encodeStore would not write.
    if (d.change) d.change(s);
    std::string json = encodeStore(s);
    if (d.edit) json = d.edit(json);
    auto r = decodeStore(json);
    ASSERT_FALSE(r.has_value()) << d.what;
    EXPECT_THAT(r.error().message(), HasSubstr(d.error)) << d.what;
}

// The JSON without one member (values hold no quotes).
std::string dropKey(std::string json, const std::string& key) {
    // The member must be present and hold a string. In {"a":"b","c":"d"}, dropping c finds its
    // opening quote at 9 and the colon at 12. Adding 2 skips the value's opening quote, so the
    // search from 14 finds the closing one at 15.
    auto at = json.find("\"" + key + "\":");
    auto close = json.find('"', json.find(':', at) + 2);
    json.erase(at, close + 1 - at);
    // One comma must go with the member, or the text would no longer be JSON and the case would
    // fail for the wrong reason. A first or middle member leaves its following comma at this
    // position; the last one leaves '}' here, so the comma before it is removed.
    if (json[at] == ',')
        json.erase(at, 1);
    else if (json[at - 1] == ',')
        json.erase(at - 1, 1);
    return json;
}

// Length cases sit just past a limit: a ciphertext of exactly ulTagSize bytes would hold an empty
// password, and the long one is a single byte over the maximum. For the line break, the searched
// text is 6 characters, so an offset of 10 lands after the first four Base64 characters. The
// inserted backslash and n are a valid JSON escape, so the parser accepts the text and the refusal
// comes from the ciphertext field.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedRecord,
    ::testing::Values(
        Damage{"nonce of 11 bytes", [](unlockStore& s) { s.IV.pop_back(); }, {}, "nonce"},
        Damage{"nonce of 13 bytes", [](unlockStore& s) { s.IV += 'x'; }, {}, "nonce"},
        Damage{"ciphertext without room for the tag", [](unlockStore& s) { s.CT.resize(ulTagSize); }, {}, "ciphertext"},
        Damage{"ciphertext too long",
               [](unlockStore& s) { s.CT.resize(maxPasswordBytes + ulTagSize + 1); },
               {},
               "ciphertext"},
        Damage{"key on another curve",
               [](unlockStore& s) {
                   // This key is sound in itself, so only the check of the curve can refuse it.
                   TestPhone p384(MBEDTLS_ECP_DP_SECP384R1);
                   s.Pub = p384.pubDer();
               },
               {},
               "the phone's key"},
        Damage{"RSA key", [](unlockStore& s) { s.Pub = *fromBase64(rsaPubB64); }, {}, "the phone's key"},
        Damage{"key bytes cut", [](unlockStore& s) { s.Pub.pop_back(); }, {}, "the phone's key"},
        Damage{"no user", [](unlockStore& s) { s.User.clear(); }, {}, "user or domain"},
        Damage{"no domain", [](unlockStore& s) { s.Domain.clear(); }, {}, "user or domain"},
        Damage{"user too long", [](unlockStore& s) { s.User.assign(maxNameBytes + 1, 'a'); }, {}, "user or domain"},
        Damage{"owner not a SID", [](unlockStore& s) { s.Owner = "ada"; }, {}, "owner"},
        Damage{"no owner", {}, [](std::string j) { return dropKey(j, "owner"); }, "missing"},
        Damage{"no nonce", {}, [](std::string j) { return dropKey(j, "iv"); }, "missing"},
        Damage{"no key", {}, [](std::string j) { return dropKey(j, "pub"); }, "missing"},
        Damage{"a field twice", {}, [](std::string j) { return j.insert(1, "\"user\":\"eve\","); }, "not the record"},
        Damage{"Base64 with a line break",
               {},
               [](std::string j) { return j.insert(j.find("\"ct\":\"") + 10, "\\n"); },
               "ciphertext"},
        Damage{"a number for the user",
               {},
               [](std::string j) {
                   // The five characters replaced include both quotes, which leaves valid JSON
                   // with a number where a string belongs.
                   auto at = j.find("\"ada\"");
                   return j.replace(at, 5, "7");
               },
               "not the record"},
        Damage{"cut short", {}, [](std::string j) { return j.substr(0, j.size() / 2); }, "not the record"},
        Damage{"not JSON", {}, [](std::string) { return std::string("\x01\x02garbage"); }, "not the record"}));

} // namespace
} // namespace orv::test
