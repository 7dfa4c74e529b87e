/*
 * Makes a P-256 key and an X.509 certificate in memory and returns both in one TestCert, as PEM
 * text, DER bytes and a live key. The root has to be made first, with a null issuer; it is then
 * passed as issuer, and its name and key go into the server certificate's issuer field and
 * signature. Nothing throws or asserts when mbedtls refuses a step: certPem stays empty then, so
 * that is the field to check.
 */
#pragma once
// Certificates made for one test run: a root of its own and a server certificate it signs, with
// the program's own TLS library. Nothing is kept on disk.
#include "link/tls.h"

#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <memory>
#include <string>
#include <vector>

namespace orv::test {

struct TestCert {
    std::string name; // the subject, as written
    std::string certPem, keyPem;
    std::vector<unsigned char> der;
    // Copies of a TestCert share this one context, and the last copy to go frees it. An issuer
    // must keep it set, since signing reads it.
    std::shared_ptr<mbedtls_pk_context> key;
};

// A P-256 certificate valid from 2020 to 2049. issuer null: self-signed, a root (CA, may
// sign certificates); else signed by issuer, for the DNS name dns and serving TLS.
inline TestCert makeTestCert(const std::string& subject, const TestCert* issuer, const std::string& dns = {}) {
    TestCert out;
    out.name = subject;
    if (!cryptoInit()) return out;
    out.key = std::shared_ptr<mbedtls_pk_context>(new mbedtls_pk_context, [](mbedtls_pk_context* k) {
        mbedtls_pk_free(k);
        delete k;
    });
    // Comes before the first early return, because the deleter above hands the context to
    // mbedtls_pk_free, which needs an initialised one.
    mbedtls_pk_init(out.key.get());
    mbedtls_x509write_cert w;
    mbedtls_x509write_crt_init(&w);
    // Frees what the setters below allocate inside w on every return path.
    std::unique_ptr<mbedtls_x509write_cert, void (*)(mbedtls_x509write_cert*)> release(&w,
                                                                                     mbedtls_x509write_crt_free);
    int rc = mbedtls_pk_setup(out.key.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (rc == 0) rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*out.key), mbedRandom, nullptr);
    if (rc != 0) return {};

    unsigned char serial[12];
    cryptoRandom(serial, sizeof serial);
    // Keeps the first byte between 0x01 and 0x3f, so the serial is positive and has no leading
    // zero byte: 0xff becomes 0x3f and 0x80 becomes 0x01.
    serial[0] = static_cast<unsigned char>((serial[0] & 0x3f) | 0x01);
    // Wide enough for any clock a test machine keeps.
    const char* from = "20200101000000";
    const char* until = "20491231235959";

    mbedtls_x509write_crt_set_version(&w, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&w, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&w, out.key.get());
    mbedtls_x509write_crt_set_issuer_key(&w, issuer ? issuer->key.get() : out.key.get());
    mbedtls_x509_san_list san{};
    san.node.type = MBEDTLS_X509_SAN_DNS_NAME;
    san.node.san.unstructured_name.tag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME;
    san.node.san.unstructured_name.p = reinterpret_cast<unsigned char*>(const_cast<char*>(dns.data()));
    san.node.san.unstructured_name.len = dns.size();
    // SEQUENCE { id-kp-serverAuth }
    static const unsigned char serverAuth[] = {0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
    // Both key identifiers are computed from the keys, so the two set_..._key calls above must
    // come first. The path length of -1 means no limit.
    if ((rc = mbedtls_x509write_crt_set_subject_name(&w, subject.c_str())) != 0 ||
        (rc = mbedtls_x509write_crt_set_issuer_name(&w, issuer ? issuer->name.c_str() : subject.c_str())) != 0 ||
        (rc = mbedtls_x509write_crt_set_serial_raw(&w, serial, sizeof serial)) != 0 ||
        (rc = mbedtls_x509write_crt_set_validity(&w, from, until)) != 0 ||
        (rc = mbedtls_x509write_crt_set_basic_constraints(&w, issuer ? 0 : 1, -1)) != 0 ||
        (rc = mbedtls_x509write_crt_set_subject_key_identifier(&w)) != 0 ||
        (rc = mbedtls_x509write_crt_set_authority_key_identifier(&w)) != 0)
        return {};
    if (issuer) {
        if ((rc = mbedtls_x509write_crt_set_key_usage(&w, MBEDTLS_X509_KU_DIGITAL_SIGNATURE)) != 0 ||
            (rc = mbedtls_x509write_crt_set_extension(&w, MBEDTLS_OID_EXTENDED_KEY_USAGE,
                                                      MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), 0, serverAuth,
                                                      sizeof serverAuth)) != 0 ||
            (rc = mbedtls_x509write_crt_set_subject_alternative_name(&w, &san)) != 0)
            return {};
    } else if ((rc = mbedtls_x509write_crt_set_key_usage(&w, MBEDTLS_X509_KU_KEY_CERT_SIGN |
                                                                  MBEDTLS_X509_KU_CRL_SIGN)) != 0) {
        return {};
    }
    std::vector<unsigned char> buf(4096);
    int n = mbedtls_x509write_crt_der(&w, buf.data(), buf.size(), mbedRandom, nullptr);
    if (n <= 0) return {};
    // mbedtls writes DER at the end of the buffer: with n = 600 the certificate is bytes 3496 to
    // 4095. The PEM writers start at the front and end with a zero, so those read from data().
    out.der.assign(buf.end() - n, buf.end());
    if (mbedtls_x509write_crt_pem(&w, buf.data(), buf.size(), mbedRandom, nullptr) != 0) return {};
    out.certPem = reinterpret_cast<const char*>(buf.data());
    std::fill(buf.begin(), buf.end(), 0);
    if (mbedtls_pk_write_key_pem(out.key.get(), buf.data(), buf.size()) != 0) return {};
    out.keyPem = reinterpret_cast<const char*>(buf.data());
    return out;
}

} // namespace orv::test
