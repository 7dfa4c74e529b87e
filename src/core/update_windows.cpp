// The update's HTTPS client (WinHTTP), the installer's signature check (WinVerifyTrust) and its
// start. Both DLLs come from the system folder only.
#include "core/update.h"

#include "base/utf.h"
#include "base/win.h"

#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <wintrust.h>

#include <mutex>

namespace orv {

namespace {

// The pointer's type and its lookup string both come from the one name given here, so the
// signature a call is compiled against cannot drift from the function looked up.
#define ORV_WINHTTP(name) const SysProc<decltype(&::name)> p##name(L"winhttp.dll", #name)
ORV_WINHTTP(WinHttpOpen);
ORV_WINHTTP(WinHttpConnect);
ORV_WINHTTP(WinHttpOpenRequest);
ORV_WINHTTP(WinHttpSetOption);
ORV_WINHTTP(WinHttpAddRequestHeaders);
ORV_WINHTTP(WinHttpSendRequest);
ORV_WINHTTP(WinHttpReceiveResponse);
ORV_WINHTTP(WinHttpQueryHeaders);
ORV_WINHTTP(WinHttpReadData);
ORV_WINHTTP(WinHttpCloseHandle);
#undef ORV_WINHTTP

const SysProc<decltype(&::WinVerifyTrust)> pWinVerifyTrust(L"wintrust.dll", "WinVerifyTrust");
const SysProc<decltype(&::WTHelperProvDataFromStateData)> pProvData(L"wintrust.dll", "WTHelperProvDataFromStateData");
const SysProc<decltype(&::WTHelperGetProvSignerFromChain)> pProvSigner(L"wintrust.dll",
                                                                       "WTHelperGetProvSignerFromChain");
const SysProc<decltype(&::WTHelperGetProvCertFromChain)> pProvCert(L"wintrust.dll", "WTHelperGetProvCertFromChain");
const SysProc<decltype(&::CertGetNameStringW)> pCertName(L"crypt32.dll", "CertGetNameStringW");

// Null is skipped, which lets the destructor run after cancel() has already taken the request
// handle.
void closeInternet(HINTERNET h) {
    if (h) pWinHttpCloseHandle.get()(h);
}

// One GET over its own session and connection; the object owns all three handles. The mutex is
// held just long enough to copy or take the request handle, never across a WinHTTP call: otherwise
// cancel() would wait for the very call it has to end.
class WinHttpRequest final : public UpdateRequest {
public:
    WinHttpRequest(HINTERNET session, HINTERNET connect, HINTERNET request)
        : session_(session), connect_(connect), request_(request) {}
    ~WinHttpRequest() override {
        // Children go before parents: the request, then the connection, then the session. After an
        // earlier cancel() this step finds null and closes nothing.
        cancel();
        closeInternet(connect_);
        closeInternet(session_);
    }

    Status send() override {
        HINTERNET r = live();
        if (!r) return fail("the request was cancelled");
        if (!pWinHttpSendRequest.get()(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
            return fail(lastError("send"));
        // The status and headers can be queried once this has succeeded, so the order of these
        // calls is fixed.
        if (!pWinHttpReceiveResponse.get()(r, nullptr)) return fail(lastError("receive"));
        DWORD status = 0, size = sizeof status;
        // With the number flag the status is written as a DWORD instead of text, which is why the
        // buffer is four bytes.
        if (!pWinHttpQueryHeaders.get()(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            return fail(lastError("status"));
        status_ = static_cast<int>(status);
        location_ = header(r, WINHTTP_QUERY_LOCATION);
        std::string len = header(r, WINHTTP_QUERY_CONTENT_LENGTH);
        // Eighteen digits at most: 999999999999999999 fits a signed 64-bit integer, so stoll
        // cannot throw. A missing header, a sign, a blank or a longer number leaves length_ empty,
        // meaning the length is unknown, and the request still succeeds.
        if (!len.empty() && len.size() <= 18 && len.find_first_not_of("0123456789") == std::string::npos)
            length_ = std::stoll(len);
        return {};
    }
    int status() const override { return status_; }
    std::string location() const override { return location_; }
    std::optional<std::int64_t> contentLength() const override { return length_; }
    Result<std::size_t> read(char* buf, std::size_t n) override {
        HINTERNET r = live();
        if (!r) return fail("the request was cancelled");
        DWORD got = 0;
        // A call returns at most 1 MiB: asking for 3000000 bytes requests 1048576, so callers must
        // loop. The cap also keeps the narrowing to DWORD exact.
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 20));
        if (!pWinHttpReadData.get()(r, buf, want, &got)) return fail(lastError("read"));
        // Success with 0 bytes marks the end of the body.
        return static_cast<std::size_t>(got);
    }
    // Closing the handle ends a call blocked on it (WinHTTP times only its phases).
    void cancel() override {
        HINTERNET r;
        {
            std::lock_guard lk(mu_);
            // Taking the handle and leaving null in one locked step means two cancels cannot both
            // close it, and later send() or read() calls report a cancelled request.
            r = std::exchange(request_, nullptr);
        }
        closeInternet(r);
    }

private:
    HINTERNET live() {
        std::lock_guard lk(mu_);
        return request_;
    }
    // Asks twice: first without a buffer to learn the size, then for the text. A missing header,
    // any other error or a value over 16384 bytes comes back as an empty string, so callers cannot
    // tell these apart.
    static std::string header(HINTERNET r, DWORD which) {
        DWORD size = 0;
        pWinHttpQueryHeaders.get()(r, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                                   WINHTTP_NO_HEADER_INDEX);
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > 16384) return "";
        // The size is in bytes and includes the terminator. For "1234" the first call gives 10, so
        // five characters are allocated; the second gives 8 without the terminator, and the resize
        // below leaves four.
        std::wstring w(size / sizeof(wchar_t), L'\0');
        if (!pWinHttpQueryHeaders.get()(r, which, WINHTTP_HEADER_NAME_BY_INDEX, w.data(), &size,
                                        WINHTTP_NO_HEADER_INDEX))
            return "";
        w.resize(size / sizeof(wchar_t));
        return narrow(w);
    }

    HINTERNET session_;
    HINTERNET connect_;
    // Guards request_ alone; the other fields are written without it, in the constructor or by
    // send().
    std::mutex mu_;
    HINTERNET request_;
    int status_ = 0;
    std::string location_;
    std::optional<std::int64_t> length_;
};

// The returned count includes the terminator, so 1 means no name was found, and for "Abc" it is 4,
// of which 3 characters are kept.
std::string certName(PCCERT_CONTEXT cert) {
    wchar_t name[512];
    DWORD n = pCertName.get()(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
    if (n <= 1) return "";
    return narrow(std::wstring_view(name, n - 1));
}

} // namespace

// Builds session, connection and request in that order and sends nothing yet; that waits for
// send(). Any failure gives null without a reason. Until the WinHttpRequest exists, each failing
// step must close by hand what was opened before it.
std::shared_ptr<UpdateRequest> systemOpenRequest(const std::string& host, const std::string& target,
                                                 const UpdateHeaders& headers, int port) {
    if (!pWinHttpOpen || !pWinHttpConnect || !pWinHttpOpenRequest || !pWinHttpSetOption || !pWinHttpSendRequest ||
        !pWinHttpReceiveResponse || !pWinHttpQueryHeaders || !pWinHttpReadData || !pWinHttpCloseHandle ||
        !pWinHttpAddRequestHeaders)
        return nullptr;
    HINTERNET session = pWinHttpOpen.get()(L"Orvalesca", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0);
    // Before Windows 8.1 there is no automatic proxy: the system's configured one.
    if (!session)
        session = pWinHttpOpen.get()(L"Orvalesca", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return nullptr;
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    // A system that doesn't know TLS 1.3 rejects the whole mask, so 1.2 is tried alone. If that is
    // refused too, the open fails instead of going on with the system's default protocols.
    if (!pWinHttpSetOption.get()(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        if (!pWinHttpSetOption.get()(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
            closeInternet(session);
            return nullptr;
        }
    }
    HINTERNET connect = pWinHttpConnect.get()(session, widen(host).c_str(), static_cast<INTERNET_PORT>(port), 0);
    if (!connect) {
        closeInternet(session);
        return nullptr;
    }
    // The secure flag makes this HTTPS whatever the port. Escaping is off, so the target goes out
    // as given and must already be percent-encoded.
    HINTERNET request =
        pWinHttpOpenRequest.get()(connect, L"GET", widen(target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE);
    if (!request) {
        closeInternet(connect);
        closeInternet(session);
        return nullptr;
    }
    // From here req owns the three handles, so the early returns below need no closing of their
    // own.
    auto req = std::make_shared<WinHttpRequest>(session, connect, request);
    // Redirects are the caller's, so that each hop meets the host rule.
    DWORD off = WINHTTP_DISABLE_REDIRECTS;
    if (!pWinHttpSetOption.get()(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off)) return nullptr;
    for (const auto& [name, value] : headers) {
        std::wstring line = widen(name + ": " + value);
        // Add and replace together set a header whether or not it is already there; a name given
        // twice ends up with its later value.
        if (!pWinHttpAddRequestHeaders.get()(request, line.c_str(), static_cast<DWORD>(line.size()),
                                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
            return nullptr;
    }
    return req;
}

// Opens the file, has Windows check the signature through that same handle, then compares the
// signer's name with the publisher. The returned HeldFile carries the open handle on, so the
// caller must keep it until the installer has been started.
Result<HeldFile> verifyAuthenticode(const std::filesystem::path& path, const std::string& publisher) {
    if (!pWinVerifyTrust || !pProvData || !pProvSigner || !pProvCert || !pCertName)
        return fail("signatures cannot be checked on this system");
    std::wstring file = path.wstring();
    // Held without write or delete sharing: what is checked is what runs.
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("open"));
    auto held = std::make_shared<FileHandle>(h);

    WINTRUST_FILE_INFO fi{};
    fi.cbStruct = sizeof fi;
    fi.pcwszFilePath = file.c_str();
    // Passing the handle makes the check read the file already held, not whatever the path might
    // name by then.
    fi.hFile = h;
    WINTRUST_DATA wd{};
    wd.cbStruct = sizeof wd;
    wd.dwUIChoice = WTD_UI_NONE;
    wd.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    wd.dwUnionChoice = WTD_CHOICE_FILE;
    wd.pFile = &fi;
    // Keeps the provider's state after the call so that the signer can be read from it; the close
    // call further down must follow to free it.
    wd.dwStateAction = WTD_STATEACTION_VERIFY;
    wd.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG rc = pWinVerifyTrust.get()(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
    std::string signer;
    if (rc == ERROR_SUCCESS) {
        CRYPT_PROVIDER_DATA* pd = pProvData.get()(wd.hWVTStateData);
        // Signer 0 is the primary signer, not a countersigner, and certificate 0 in its chain is
        // the signer's own. Either lookup may give null, which leaves the name empty.
        CRYPT_PROVIDER_SGNR* sg = pd ? pProvSigner.get()(pd, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* pc = sg ? pProvCert.get()(sg, 0) : nullptr;
        if (pc && pc->pCert) signer = certName(pc->pCert);
    }
    // Runs after a failed check as well, since state was kept either way. It ends the life of pd,
    // sg and pc, so the name had to be copied out first. Its result is dropped; rc still holds the
    // check's verdict.
    wd.dwStateAction = WTD_STATEACTION_CLOSE;
    pWinVerifyTrust.get()(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
    if (rc != ERROR_SUCCESS) return fail(winError("signature", static_cast<DWORD>(rc)));
    // The whole display name must match exactly, including case.
    if (signer != publisher) return fail("signed by " + (signer.empty() ? std::string("an unknown signer") : signer));
    return HeldFile(held);
}

Status shellRunInstaller(const std::filesystem::path& path) {
    auto rc = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecute returns a number in the guise of a handle: above 32 is success, and 2, for
    // example, means the file was not found. Success says that the installer was started, not that
    // it has finished.
    if (rc <= 32) return fail(wrap("couldn't open the installer", winError("ShellExecute", static_cast<DWORD>(rc))));
    return {};
}

} // namespace orv
