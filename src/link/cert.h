#pragma once
// The PC's self-signed certificate, kept in the configuration folder; phones pin its SHA-256.
#include "base/clock.h"
#include "base/error.h"
#include "link/tls.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace orv {

// Set once by useCert before any connection is accepted; read without a lock afterwards.
extern std::shared_ptr<const CertPair> serverCert;
extern std::string certFinger; // lower-case hex SHA-256 of the certificate's DER, 64 digits

// cert.pem and key.pem in dir.
std::pair<std::filesystem::path, std::filesystem::path> certPaths(const std::filesystem::path& dir);

// Loads the pair from dir, or makes, writes and reloads a new one when the files are missing or
// unusable; then useCert. A read failure other than "not found" is returned rather than
// replacing the files, since a new certificate un-pins every paired phone.
Status loadOrCreateCert(const std::filesystem::path& dir);
void useCert(std::shared_ptr<const CertPair> pair);

// The pieces, for tests.
std::string fingerprintOf(const CertPair& pair);
// A pair from the two PEM texts; an error when either does not parse, the key is not an EC key,
// or the two do not belong together.
Result<std::shared_ptr<CertPair>> parseCertPair(const std::string& certPem, const std::string& keyPem);
struct CertPem {
    std::string cert, key;
};
// A new P-256 key and self-signed certificate for host, valid from now - 24 h to now + 7300 days.
Result<CertPem> makeCert(const std::string& host, WallTime now);
// The DNS name put in the certificate: the host name in the .local domain.
std::string certDnsName(const std::string& host);

} // namespace orv
