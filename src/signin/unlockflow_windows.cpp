#include "signin/unlockflow.h"

#include "base/log.h"
#include "base/secret.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "ui/i18n.h"

#include <objbase.h>
#include <wincred.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace orv {

namespace {

// credui.dll is no KnownDLL: its procedures are resolved from the system folder on first use.
using PromptFn = decltype(&::CredUIPromptForWindowsCredentialsW);
using PackFn = decltype(&::CredPackAuthenticationBufferW);
using UnpackFn = decltype(&::CredUnPackAuthenticationBufferW);
const SysProc<PromptFn> credPrompt(L"credui.dll", "CredUIPromptForWindowsCredentialsW");
const SysProc<PackFn> credPack(L"credui.dll", "CredPackAuthenticationBufferW");
const SysProc<UnpackFn> credUnpack(L"credui.dll", "CredUnPackAuthenticationBufferW");

static_assert(sizeof(CREDUI_INFOW) == 40);

// Each prompt field: 514 UTF-16 units, 513 usable.
constexpr DWORD fieldUnits = 514;
// More subkeys than anyone's identity list holds: the walk ends there.
constexpr DWORD maxIdentityKeys = 4096;

// The UTF-8 of a UTF-16 text written straight into out, room made first, so no copy of a
// password is left behind in a buffer given up while growing.
void utf8Into(std::string& out, std::wstring_view s) {
    out.clear();
    out.reserve(s.size() * 3);
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = static_cast<char16_t>(s[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(s[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendRune(out, c);
    }
}

// The current user as domain\user, from the process token.
std::string samName() {
    HANDLE t = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t)) return {};
    UniqueHandle token(t);
    auto buf = tokenUser(t);
    if (buf.empty()) return {};
    wchar_t name[256], domain[256];
    DWORD nn = 256, nd = 256;
    SID_NAME_USE use{};
    if (!::LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, name, &nn, domain, &nd,
                             &use))
        return {};
    if (nn == 0) return {};
    return nd == 0 ? narrow(name) : narrow(domain) + "\\" + narrow(name);
}

// The user name packed with an empty password, for the prompt to open with; empty when packing fails.
std::vector<std::uint8_t> packedName(const std::string& name) {
    if (name.empty() || !credPack) return {};
    std::wstring user = widen(name);
    wchar_t none[1] = {L'\0'};
    DWORD size = 0;
    credPack.get()(0, user.data(), none, nullptr, &size);
    if (size == 0) return {};
    std::vector<std::uint8_t> buf(size + 2);
    DWORD room = static_cast<DWORD>(buf.size());
    if (!credPack.get()(0, user.data(), none, buf.data(), &room)) return {};
    buf.resize(std::min<std::size_t>(room, buf.size()));
    return buf;
}

void promptInto(WindowsPassword& out) {
    if (!credPrompt || !credUnpack) {
        logLine("unlock: the Windows credential prompt is missing");
        return;
    }
    std::wstring message = widen(
        tr("Once only: your Windows account password (for a Microsoft account, its password). From now on the "
           "phone's fingerprint unlocks; the password stays encrypted on this PC and only the fingerprint can open "
           "it."));
    std::wstring caption = widen(tr("Orvalesca: unlock with phone fingerprint"));
    CREDUI_INFOW info{};
    info.cbSize = sizeof info;
    info.pszMessageText = message.c_str();
    info.pszCaptionText = caption.c_str();
    std::vector<std::uint8_t> in = packedName(currentAccountName());

    ULONG package = 0;
    void* result = nullptr;
    ULONG resultSize = 0;
    DWORD rc = credPrompt.get()(&info, 0, &package, in.empty() ? nullptr : in.data(), static_cast<ULONG>(in.size()),
                                &result, &resultSize, nullptr, CREDUIWIN_GENERIC);
    struct FreeResult {
        void*& p;
        ULONG& n;
        ~FreeResult() {
            if (!p) return;
            wipe(p, n);
            ::CoTaskMemFree(p);
        }
    } freeResult{result, resultSize};
    // A prompt may say yes and still hand back nothing: no password in that.
    if (rc != ERROR_SUCCESS || !result || resultSize == 0) {
        if (rc != ERROR_SUCCESS && rc != ERROR_CANCELLED)
            logf("unlock: the credential prompt failed: {}", winErrorText(rc));
        return;
    }

    wchar_t user[fieldUnits] = {}, domain[fieldUnits] = {}, pw[fieldUnits] = {};
    struct WipeFields {
        wchar_t* pw;
        ~WipeFields() { wipe(pw, sizeof(wchar_t) * fieldUnits); }
    } wipeFields{pw};
    DWORD nUser = fieldUnits - 1, nDomain = fieldUnits - 1, nPw = fieldUnits - 1;
    if (!credUnpack.get()(0, result, resultSize, user, &nUser, domain, &nDomain, pw, &nPw)) {
        logf("unlock: the credential prompt's answer doesn't unpack: {}", lastError("unpack").message());
        return;
    }
    // The counts include the terminator when there is one: the texts end at their first null.
    out.user = narrow(std::wstring_view(user, ::wcsnlen(user, fieldUnits - 1)));
    out.domain = narrow(std::wstring_view(domain, ::wcsnlen(domain, fieldUnits - 1)));
    utf8Into(out.password, std::wstring_view(pw, ::wcsnlen(pw, fieldUnits - 1)));
    splitDomainUser(out.user, out.domain);
    out.ok = !out.password.empty();
}

} // namespace

WindowsPassword askWindowsPassword() {
    WindowsPassword out;
    // The prompt's window and its message loop belong to a thread of its own.
    std::thread t([&out] { guard("unlock prompt", [&out] { promptInto(out); }); });
    t.join();
    return out;
}

std::vector<std::string> msaEmails() {
    HKEY k = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\IdentityCRL\\UserExtendedProperties", 0,
                        KEY_ENUMERATE_SUB_KEYS, &k) != ERROR_SUCCESS)
        return {};
    UniqueHkey key(k);
    std::vector<std::string> subkeys;
    for (DWORD i = 0; i < maxIdentityKeys; ++i) {
        wchar_t name[256];
        DWORD n = 256;
        LSTATUS rc = ::RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_SUCCESS) subkeys.push_back(narrow(std::wstring_view(name, n)));
    }
    return msaNamesOf(subkeys);
}

std::string currentAccountName() {
    return prefillName(msaEmails(), samName());
}

bool yesNo(const std::string& question) {
    return ::MessageBoxW(nullptr, widen(question).c_str(), L"Orvalesca", MB_YESNO | MB_ICONQUESTION) == IDYES;
}

} // namespace orv
