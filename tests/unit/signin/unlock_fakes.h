#pragma once
// Fakes for the unlock store and service: the sign-in data folder in memory, DPAPI and Windows'
// password check stand-ins, and a phone with its own P-256 key that signs challenges.
#include "base/error.h"
#include "link/tls.h"
#include "signin/unlock.h"
#include "signin/unlock_service.h"
#include "signin/unlock_store.h"

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orv::test {

// The sign-in data folder in memory; any operation on a name can be made to fail.
class FakeUnlockFiles final : public UnlockFiles {
public:
    Result<std::string> read(std::string_view name, std::size_t limit) override {
        std::lock_guard lk(mu);
        std::string n(name);
        if (failRead.contains(n)) return fail(n + ": access denied");
        auto it = files.find(n);
        if (it == files.end()) return fail(wrap(n, errNotFound));
        if (it->second.size() > limit) return fail(n + ": too big");
        return it->second;
    }
    Status writeProtected(std::string_view name, std::string_view bytes) override {
        std::lock_guard lk(mu);
        std::string n(name);
        if (failWrite.contains(n)) return fail("replace: access denied");
        files[n] = std::string(bytes);
        ++writes[n];
        return {};
    }
    Status remove(std::string_view name) override {
        std::lock_guard lk(mu);
        std::string n(name);
        if (failRemove.contains(n)) return fail("delete: sharing violation");
        files.erase(n);
        return {};
    }
    Status stat(std::string_view name) override {
        std::lock_guard lk(mu);
        if (files.contains(std::string(name))) return {};
        return fail(errNotFound);
    }
    Result<std::string> tail(std::string_view name, std::size_t n) override {
        std::lock_guard lk(mu);
        auto it = files.find(std::string(name));
        if (it == files.end()) return fail("open: the file does not exist");
        const std::string& all = it->second;
        return all.substr(all.size() > n ? all.size() - n : 0);
    }

    std::optional<std::string> get(const std::string& name) {
        std::lock_guard lk(mu);
        auto it = files.find(name);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& name, std::string bytes) {
        std::lock_guard lk(mu);
        files[name] = std::move(bytes);
    }
    int writesOf(const std::string& name) {
        std::lock_guard lk(mu);
        return writes[name];
    }

    std::mutex mu;
    std::map<std::string, std::string> files;
    std::map<std::string, int> writes;
    std::set<std::string> failRead, failWrite, failRemove;
};

// Machine-scope DPAPI's stand-in: a marked, reversible wrapping; anything else does not open.
inline Result<std::string> fakeDpapi(std::string_view data, bool seal) {
    if (data.empty()) return fail("empty");
    if (seal) return "DPAPI(" + std::string(data) + ")";
    if (!data.starts_with("DPAPI(") || !data.ends_with(")")) return fail("CryptUnprotectData: bad data");
    return std::string(data.substr(6, data.size() - 7));
}

// Windows' password check over the accounts it knows.
struct FakeLogon {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, std::string> accounts; // (user, domain) -> password
    std::vector<std::string> tried;                                      // "domain\user", in order

    bool check(const std::string& user, const std::string& domain, const std::string& pw) {
        std::lock_guard lk(mu);
        tried.push_back(domain + "\\" + user);
        auto it = accounts.find({user, domain});
        return it != accounts.end() && it->second == pw;
    }
};

inline std::string sha256Of(std::string_view a, std::string_view b) {
    std::array<unsigned char, 32> h{};
    mbedtls_sha256_context c;
    mbedtls_sha256_init(&c);
    mbedtls_sha256_starts(&c, 0);
    mbedtls_sha256_update(&c, reinterpret_cast<const unsigned char*>(a.data()), a.size());
    mbedtls_sha256_update(&c, reinterpret_cast<const unsigned char*>(b.data()), b.size());
    mbedtls_sha256_finish(&c, h.data());
    mbedtls_sha256_free(&c);
    return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// A phone: an EC key pair of its own (P-256 unless told), and the key k it keeps after set-up.
class TestPhone {
public:
    explicit TestPhone(mbedtls_ecp_group_id curve = MBEDTLS_ECP_DP_SECP256R1) {
        mbedtls_pk_init(&pk_);
        if (!cryptoInit() || mbedtls_pk_setup(&pk_, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
            mbedtls_ecp_gen_key(curve, mbedtls_pk_ec(pk_), mbedRandom, nullptr) != 0)
            throw std::runtime_error("test phone: no key");
    }
    ~TestPhone() { mbedtls_pk_free(&pk_); }
    TestPhone(const TestPhone&) = delete;
    TestPhone& operator=(const TestPhone&) = delete;

    std::string pubDer() {
        std::array<unsigned char, 256> buf{};
        int n = mbedtls_pk_write_pubkey_der(&pk_, buf.data(), buf.size());
        if (n <= 0) throw std::runtime_error("test phone: no public key");
        return std::string(reinterpret_cast<const char*>(buf.data() + buf.size() - n), static_cast<std::size_t>(n));
    }
    std::string pub() { return toBase64(pubDer()); }
    // The raw DER signature over SHA-256 of the prefix and the challenge text.
    std::string signDer(std::string_view challenge, std::string_view prefix = ulContextLabel) {
        std::string h = sha256Of(prefix, challenge);
        std::array<unsigned char, MBEDTLS_PK_SIGNATURE_MAX_SIZE> sig{};
        std::size_t n = 0;
        if (mbedtls_pk_sign(&pk_, MBEDTLS_MD_SHA256, reinterpret_cast<const unsigned char*>(h.data()), h.size(),
                            sig.data(), sig.size(), &n, mbedRandom, nullptr) != 0)
            throw std::runtime_error("test phone: no signature");
        return std::string(reinterpret_cast<const char*>(sig.data()), n);
    }
    std::string sign(std::string_view challenge, std::string_view prefix = ulContextLabel) {
        return toBase64(signDer(challenge, prefix));
    }

    std::string k; // kept from "ul_store"

private:
    mbedtls_pk_context pk_;
};

// An RSA public key (SubjectPublicKeyInfo DER, standard Base64): parses, but is not an EC key.
inline constexpr std::string_view rsaPubB64 =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC09Eu0Sml8EYhXqer5STIw/zSQM4X4HO/HV9a6TMt9rbKwZB26+AUOiZnZbadGaH3WdYOBXtND"
    "NUE0EoeK9TtS0MKOIim3mNHw5TkfzY/LjOc56CGlZkw/+a4YC89Y8IOAyAfy6DcBEYrMllG7P+iMQYs3eDI+UuiYh7eK7e3YjQIDAQAB";

} // namespace orv::test
