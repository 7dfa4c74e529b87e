// oxacp.dll loaded in this process and driven as LogonUI drives it: the class factory, the
// provider's scenarios and user array, the tile's fields, and the credential road from a fake
// unlock pipe server to the logon block. Wine has no LocalSystem, session 0 or sign-in screen: the
// server here runs as the test's own account, which the DLL trusts only in a host that is not
// LocalSystem itself (see refuseServer).
#include "base/utf.h"
#include "signin/logon.h"
#include "signin/unlock.h"
#include "windows/credprov_fakes.h"
#include "windows/product.h"
#include "windows/uihook.h"

#include <gtest/gtest.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::FakeProviderEvents;
using test::FakeTileEvents;
using test::FakeUnlockService;
using test::FakeUsers;
using test::waitUntil;

// ---- The DLL ----

struct Dll {
    // No code here frees the module, so the two function pointers stay valid until the process
    // ends.
    HMODULE module = nullptr;
    HRESULT(WINAPI* getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(WINAPI* canUnloadNow)() = nullptr;
};

// The function-local static loads the DLL on the first call and hands the same result to later
// ones. A failed load or a missing export shows up as a null member, which SetUp checks before a
// test body runs.
const Dll& dll() {
    static Dll d = [] {
        Dll x;
        std::wstring exe = test::productExe();
        // Cuts the program's path before its last backslash, so C:\b\app.exe gives C:\b\oxacp.dll:
        // the DLL has to lie beside the program under test.
        std::wstring path = exe.substr(0, exe.find_last_of(L'\\')) + L"\\oxacp.dll";
        x.module = ::LoadLibraryW(path.c_str());
        if (!x.module) return x;
        x.getClassObject = reinterpret_cast<decltype(x.getClassObject)>(
            reinterpret_cast<void*>(::GetProcAddress(x.module, "DllGetClassObject")));
        x.canUnloadNow = reinterpret_cast<decltype(x.canUnloadNow)>(
            reinterpret_cast<void*>(::GetProcAddress(x.module, "DllCanUnloadNow")));
        return x;
    }();
    return d;
}

// Parses the same text that the set-up test uses to build the registry key. The zeroed start means
// that text which does not parse gives the null GUID rather than stack garbage.
CLSID providerClsid() {
    CLSID id{};
    ::CLSIDFromString(widen(credProvClsid).c_str(), &id);
    return id;
}

std::string currentUserSid() {
    HANDLE t = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t);
    // TokenUser returns a TOKEN_USER with its SID behind it in the same buffer. A SID takes at
    // most 68 bytes, so 256 is ample and no sizing call is needed.
    BYTE buf[256];
    DWORD n = 0;
    ::GetTokenInformation(t, TokenUser, buf, sizeof buf, &n);
    ::CloseHandle(t);
    LPSTR s = nullptr;
    ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &s);
    // The text belongs to LocalAlloc memory, so it is copied before LocalFree gives that memory
    // back.
    std::string out = s;
    ::LocalFree(s);
    return out;
}

// The DACL is protected and grants full access to LocalSystem and to the account running the test.
// Without the second entry the DLL, which runs under that account here, could not open the pipe.
std::string serviceSddl() {
    // Owned by LocalSystem, as the service's pipe is (Wine lets any process name that owner).
    return "O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;" + currentUserSid() + ")";
}

// The loop variable must be unsigned: a byte such as 0xE2 held in a signed char would be negative
// and c >> 4 would index before the digits. As written it gives "e2".
std::string hex(std::string_view utf8) {
    std::string out;
    for (unsigned char c : utf8) {
        out.push_back("0123456789abcdef"[c >> 4]);
        out.push_back("0123456789abcdef"[c & 15]);
    }
    return out;
}

// Builds the line the fake service sends. credLine("ada", "PC-1", "pw") gives cred, 616461,
// 50432d31 and 7077 with tabs between and a newline at the end. Since the fields are hex, a tab
// inside a password cannot be taken for a separator.
std::string credLine(std::string_view user, std::string_view domain, std::string_view password) {
    return "cred\t" + hex(user) + "\t" + hex(domain) + "\t" + hex(password) + "\n";
}

// Takes ownership of a string the DLL allocated and frees it. A null pointer becomes the text
// "(null)", so a failed call shows up as a readable mismatch instead of a crash.
std::wstring takeString(LPWSTR s) {
    std::wstring out = s ? s : L"(null)";
    ::CoTaskMemFree(s);
    return out;
}

// Stands in for the LSA, which Wine does not let find "Negotiate".
std::string lookedUpName;
// Kept beside the name because an LSA string carries two byte counts, and the logon test checks
// this one as well.
USHORT lookedUpMax = 0;
// Must keep the signature and calling convention of LsaLookupAuthenticationPackage, since calls to
// that function land here. The name is copied by its Length, because an LSA string need not end in
// a null. The package number 42 is arbitrary; the logon test looks for it again in the
// serialization.
NTSTATUS NTAPI fakeLookup(HANDLE, PLSA_STRING name, PULONG package) {
    lookedUpName.assign(name->Buffer, name->Length);
    lookedUpMax = name->MaximumLength;
    *package = 42;
    return 0;
}

// The caller has to hold the returned object for as long as it needs the lookup answered. If the
// library or its export is not found, a null target is passed on, and serializeWithNegotiate tests
// the object before relying on it.
std::unique_ptr<test::Detour> negotiateStandIn() {
    HMODULE secur32 = ::LoadLibraryExW(L"secur32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    void* lookup =
        secur32 ? reinterpret_cast<void*>(::GetProcAddress(secur32, "LsaLookupAuthenticationPackage")) : nullptr;
    return std::make_unique<test::Detour>(lookup, reinterpret_cast<void*>(&fakeLookup));
}

// ---- The fixture: the sign-in data folder as this process sees it ----

class CredProvWine : public ::testing::Test {
protected:
    // Gives each test its own empty data folder by pointing ProgramData of this process at a new
    // root. The DLL stays loaded between tests, so what one test leaves on disk must not be
    // visible to the next.
    void SetUp() override {
        ASSERT_TRUE(dll().module && dll().getClassObject && dll().canUnloadNow);
        wchar_t tmp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, tmp);
        // The process id keeps parallel runs apart and the counter keeps the tests of one run
        // apart: process 4321 uses orv-credprov-4321-1 for its first test and orv-credprov-4321-2
        // for its second.
        root_ = std::wstring(tmp) + L"orv-credprov-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(++runs_);
        dir_ = root_ + L"\\" + widen(logonDirName);
        std::filesystem::create_directories(std::filesystem::path(dir_));
        ::SetEnvironmentVariableW(L"ProgramData", root_.c_str());
        put(L"credprov.log"); // the set-up makes it; the DLL never does
    }
    void TearDown() override {
        EXPECT_EQ(dll().canUnloadNow(), S_OK) << "the test left an object of the DLL alive";
        std::error_code ec;
        // The error_code overload does not throw, so a file that cannot be deleted leaves litter
        // in the temp folder but does not fail the test.
        std::filesystem::remove_all(std::filesystem::path(root_), ec);
    }

    // Replaces the whole file, or makes it empty when no text is given, which is enough for marker
    // files such as unlock.dat and disabled. The stream is a temporary, so the file is written and
    // closed before the next statement calls the DLL.
    void put(const wchar_t* name, std::string_view text = "") {
        std::ofstream(std::filesystem::path(dir_ + L"\\" + name), std::ios::binary) << text;
    }
    void drop(const wchar_t* name) { ::DeleteFileW((dir_ + L"\\" + name).c_str()); }
    // Reads the file anew on each call, which lets waitUntil poll it while the worker writes. A
    // missing file gives an empty string.
    std::string log() {
        std::ifstream f(std::filesystem::path(dir_ + L"\\credprov.log"), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // A missing file counts as size 0, so a growth check on it fails instead of throwing.
    std::uintmax_t logSize() {
        std::error_code ec;
        auto n = std::filesystem::file_size(std::filesystem::path(dir_ + L"\\credprov.log"), ec);
        return ec ? 0 : n;
    }

    // Callers do not release the factory. The class factory test expects DllCanUnloadNow to say
    // S_OK while it still holds one, so a held factory must not count as a live object; TearDown
    // relies on that too.
    IClassFactory* factory() {
        IClassFactory* f = nullptr;
        EXPECT_EQ(dll().getClassObject(providerClsid(), IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
        return f;
    }
    // The caller owns the one reference returned and must release it, or TearDown reports a live
    // object.
    ICredentialProvider* provider() {
        ICredentialProvider* p = nullptr;
        EXPECT_EQ(factory()->CreateInstance(nullptr, IID_ICredentialProvider, reinterpret_cast<void**>(&p)), S_OK);
        return p;
    }
    // A provider set up for a scenario, its user array given, its tile taken.
    struct Ready {
        ICredentialProvider* p = nullptr;
        ICredentialProviderCredential2* tile = nullptr;
        // Nulling the pointers makes a second call harmless and lets a test release the provider
        // itself first, as long as it also sets p to null.
        void release() {
            if (tile) tile->Release();
            if (p) p->Release();
            tile = nullptr;
            p = nullptr;
        }
    };
    // The order matters: without unlock.dat the provider refuses the scenario and has no tile, and
    // the user array goes in before the tile is fetched. No unlock.sid is written, so the tile
    // falls to the one listed user. Advise is left to the caller, so no worker runs yet.
    Ready ready(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_UNLOCK_WORKSTATION) {
        put(L"unlock.dat");
        Ready r;
        r.p = provider();
        EXPECT_EQ(r.p->SetUsageScenario(scenario, 0), S_OK);
        ICredentialProviderSetUserArray* set = nullptr;
        r.p->QueryInterface(IID_ICredentialProviderSetUserArray, reinterpret_cast<void**>(&set));
        // Lives only until this function returns, so the provider must be done with the array when
        // SetUserArray comes back.
        FakeUsers users({L"S-1-5-21-7-7-7-1001"});
        set->SetUserArray(&users);
        set->Release();
        ICredentialProviderCredential* c = nullptr;
        EXPECT_EQ(r.p->GetCredentialAt(0, &c), S_OK);
        // The query adds a reference of its own; releasing c afterwards leaves exactly one, the
        // one that Ready::release gives back.
        c->QueryInterface(IID_ICredentialProviderCredential2, reinterpret_cast<void**>(&r.tile));
        c->Release();
        return r;
    }

    std::wstring root_, dir_;
    // Shared by the tests of the process and incremented before use, so the first folder is number
    // 1.
    static inline int runs_ = 0;
};

// ---- The class factory ----

TEST_F(CredProvWine, TheClassFactoryAnswersOnlyItsClassAndInterfaces) {
    // Just some class id that differs from the provider's; its value has no further meaning here.
    const CLSID other = {0x3d9d309a, 0xf68a, 0x4571, {0xb5, 0xc5, 0x51, 0xc5, 0x45, 0x4b, 0x5a, 0x2e}};
    struct Case {
        const char* what;
        CLSID clsid;
        IID iid;
        HRESULT hr;
    };
    // The last row asks the factory for an interface that belongs to the provider. The class is
    // known, so the answer is E_NOINTERFACE and not CLASS_E_CLASSNOTAVAILABLE.
    const Case cases[] = {
        {"another class", other, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"the provider's class", providerClsid(), IID_IClassFactory, S_OK},
        {"as IUnknown", providerClsid(), IID_IUnknown, S_OK},
        {"an interface of the provider", providerClsid(), IID_ICredentialProvider, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        // Starts as a non-null dummy, so the check below proves that a refused call writes null to
        // the caller's pointer and does not merely leave it alone.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(dll().getClassObject(c.clsid, c.iid, &out), c.hr) << c.what;
        EXPECT_EQ(out != nullptr, c.hr == S_OK) << c.what;
    }
    IClassFactory* f = factory();
    // CreateInstance must refuse aggregation whenever an outer object is given; the factory is
    // simply a convenient non-null pointer for that.
    IUnknown* outer = reinterpret_cast<IUnknown*>(f);
    void* p = nullptr;
    EXPECT_EQ(f->CreateInstance(outer, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    ICredentialProvider* cp = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_ICredentialProvider, reinterpret_cast<void**>(&cp)), S_OK);
    ICredentialProviderSetUserArray* set = nullptr;
    ASSERT_EQ(cp->QueryInterface(IID_ICredentialProviderSetUserArray, reinterpret_cast<void**>(&set)), S_OK);
    // cp and set are two references to one provider. The DLL must report itself busy while they
    // are held and free once both are gone.
    EXPECT_EQ(dll().canUnloadNow(), S_FALSE);
    set->Release();
    cp->Release();
    // S_OK is expected although f is still held. From here on LockServer alone decides the answer,
    // which shows that it is counted along with the objects.
    EXPECT_EQ(dll().canUnloadNow(), S_OK);
    f->LockServer(TRUE);
    EXPECT_EQ(dll().canUnloadNow(), S_FALSE);
    f->LockServer(FALSE);
    EXPECT_TRUE(log().find("DllGetClassObject") != std::string::npos);
}

// ---- Scenarios ----

TEST_F(CredProvWine, TheTileShowsOnlyOnTheSignInAndUnlockScreensOfASetUpPc) {
    struct Case {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        bool setUp, disabled;
        HRESULT hr;
        DWORD tiles;
    };
    // The disabled marker wins over a finished set-up, and the last three rows are refused for
    // their scenario alone, as unlock.dat is there and disabled is not.
    const Case cases[] = {
        {CPUS_LOGON, true, false, S_OK, 1},
        {CPUS_UNLOCK_WORKSTATION, true, false, S_OK, 1},
        {CPUS_UNLOCK_WORKSTATION, false, false, E_NOTIMPL, 0},
        {CPUS_LOGON, true, true, E_NOTIMPL, 0},
        {CPUS_CHANGE_PASSWORD, true, false, E_NOTIMPL, 0},
        {CPUS_CREDUI, true, false, E_NOTIMPL, 0},
        {CPUS_PLAP, true, false, E_NOTIMPL, 0},
    };
    for (const auto& c : cases) {
        c.setUp ? put(L"unlock.dat") : drop(L"unlock.dat");
        c.disabled ? put(L"disabled") : drop(L"disabled");
        ICredentialProvider* p = provider();
        EXPECT_EQ(p->SetUsageScenario(c.scenario, 0), c.hr) << c.scenario;
        // The odd starting values show that the getter writes each output. It has to succeed even
        // after a refused scenario, and then report zero tiles.
        DWORD count = 9, def = 9;
        BOOL autoLogon = TRUE;
        ASSERT_EQ(p->GetCredentialCount(&count, &def, &autoLogon), S_OK);
        EXPECT_EQ(count, c.tiles) << c.scenario;
        EXPECT_EQ(def, CREDENTIAL_PROVIDER_NO_DEFAULT);
        EXPECT_FALSE(autoLogon);
        ICredentialProviderCredential* tile = nullptr;
        EXPECT_EQ(p->GetCredentialAt(0, &tile), c.tiles ? S_OK : E_INVALIDARG);
        if (tile) tile->Release();
        p->Release();
    }
    // In the log, scenario 1 is CPUS_LOGON and 2 is CPUS_UNLOCK_WORKSTATION. These two lines come
    // from the fourth and third rows of the table.
    EXPECT_TRUE(log().find("SetUsageScenario 1 (set up 1, disabled 1)") != std::string::npos) << log();
    EXPECT_TRUE(log().find("SetUsageScenario 2 (set up 0, disabled 0)") != std::string::npos);
}

// ---- The tile's user ----

TEST_F(CredProvWine, TheTileGoesToTheOwnerInUnlockSid) {
    const std::wstring a = L"S-1-5-21-7-7-7-1001", b = L"S-1-5-21-7-7-7-1002";
    struct Case {
        const char* what;
        // No value means that the file is absent, which is a different case from a file naming an
        // unlisted owner.
        std::optional<std::string> sidFile;
        // An entry without a value stands for a user that has no SID to offer.
        std::vector<std::optional<std::wstring>> users;
        std::wstring owner;
        const char* logged;
    };
    // The file's SID is matched without regard to letter case or the trailing line break, and the
    // tile then reports the SID as the user array spells it. When no owner matches, the first user
    // that has a SID gets the tile, so the last row skips its first entry and expects b.
    const Case cases[] = {
        {"found in another letter case", "s-1-5-21-7-7-7-1002\r\n", {a, b}, b, "SetUserArray: 2 users, owner found"},
        {"not listed", "S-1-5-21-7-7-7-1005", {a, b}, a, "SetUserArray: 2 users, owner not listed"},
        {"no unlock.sid", std::nullopt, {a, b}, a, "SetUserArray: 2 users, owner unknown"},
        {"a user without a SID first", std::nullopt, {std::nullopt, b}, b, "SetUserArray: 2 users, owner unknown"},
    };
    for (const auto& c : cases) {
        c.sidFile ? put(L"unlock.sid", *c.sidFile) : drop(L"unlock.sid");
        put(L"unlock.dat");
        ICredentialProvider* p = provider();
        ASSERT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), S_OK);
        ICredentialProviderSetUserArray* set = nullptr;
        p->QueryInterface(IID_ICredentialProviderSetUserArray, reinterpret_cast<void**>(&set));
        FakeUsers users(c.users);
        EXPECT_EQ(set->SetUserArray(&users), S_OK);
        ICredentialProviderCredential* t = nullptr;
        ASSERT_EQ(p->GetCredentialAt(0, &t), S_OK);
        ICredentialProviderCredential2* tile = nullptr;
        ASSERT_EQ(t->QueryInterface(IID_ICredentialProviderCredential2, reinterpret_cast<void**>(&tile)), S_OK);
        LPWSTR sid = nullptr;
        EXPECT_EQ(tile->GetUserSid(&sid), S_OK) << c.what;
        EXPECT_EQ(takeString(sid), c.owner) << c.what;
        EXPECT_TRUE(log().find(c.logged) != std::string::npos) << c.what;
        tile->Release();
        t->Release();
        set->Release();
        p->Release();
        // The provider and tile are gone by now, so a count of 1 is the array's own reference. A
        // higher one means the DLL kept a user after reading its SID.
        for (const auto& u : users.users)
            EXPECT_EQ(u->refs.load(), 1) << c.what << ": a user was kept";
    }
    // Nobody to give the tile to: no SID, S_FALSE.
    put(L"unlock.dat");
    ICredentialProvider* p = provider();
    ASSERT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    ICredentialProviderCredential* t = nullptr;
    ASSERT_EQ(p->GetCredentialAt(0, &t), S_OK);
    ICredentialProviderCredential2* tile = nullptr;
    t->QueryInterface(IID_ICredentialProviderCredential2, reinterpret_cast<void**>(&tile));
    // A non-null dummy again: with S_FALSE the tile must still set the pointer to null, or a
    // caller would free garbage.
    LPWSTR sid = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(tile->GetUserSid(&sid), S_FALSE);
    EXPECT_EQ(sid, nullptr);
    tile->Release();
    t->Release();
    p->Release();
}

// ---- The tile's fields ----

TEST_F(CredProvWine, FieldDescriptorsAndTheTilesFields) {
    Ready r = ready();
    DWORD n = 0;
    ASSERT_EQ(r.p->GetFieldDescriptorCount(&n), S_OK);
    ASSERT_EQ(n, 4u);
    struct Row {
        CREDENTIAL_PROVIDER_FIELD_TYPE type;
        const wchar_t* label;
        GUID kind;
        CREDENTIAL_PROVIDER_FIELD_STATE state;
    };
    // The row number is the field id. Other tests use the bare numbers, 2 for the status text
    // above all, so a change of order here reaches them too.
    const Row rows[] = {
        {CPFT_TILE_IMAGE, L"Image", CPFG_CREDENTIAL_PROVIDER_LOGO, CPFS_DISPLAY_IN_BOTH},
        {CPFT_LARGE_TEXT, L"Orvalesca", CPFG_CREDENTIAL_PROVIDER_LABEL, CPFS_DISPLAY_IN_BOTH},
        {CPFT_SMALL_TEXT, L"Status", GUID_NULL, CPFS_DISPLAY_IN_SELECTED_TILE},
        {CPFT_SUBMIT_BUTTON, L"Unlock", GUID_NULL, CPFS_DISPLAY_IN_SELECTED_TILE},
    };
    for (DWORD i = 0; i < 4; ++i) {
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
        // The caller owns the descriptor and its label as two separate allocations. The label has
        // to be freed first, because the pointer to it lies inside the descriptor.
        ASSERT_EQ(r.p->GetFieldDescriptorAt(i, &d), S_OK);
        EXPECT_EQ(d->dwFieldID, i);
        EXPECT_EQ(d->cpft, rows[i].type) << i;
        EXPECT_EQ(std::wstring(d->pszLabel), rows[i].label);
        EXPECT_TRUE(IsEqualGUID(d->guidFieldType, rows[i].kind)) << i;
        ::CoTaskMemFree(d->pszLabel);
        ::CoTaskMemFree(d);
        CREDENTIAL_PROVIDER_FIELD_STATE state{};
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_FOCUSED;
        ASSERT_EQ(r.tile->GetFieldState(i, &state, &interactive), S_OK);
        EXPECT_EQ(state, rows[i].state) << i;
        EXPECT_EQ(interactive, CPFIS_NONE);
    }
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* none = nullptr;
    // Ids run from 0 to 3, so 4 is the first one past the end; the tile's GetFieldState has to
    // refuse it in the same way.
    EXPECT_EQ(r.p->GetFieldDescriptorAt(4, &none), E_INVALIDARG);
    CREDENTIAL_PROVIDER_FIELD_STATE state{};
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive{};
    EXPECT_EQ(r.tile->GetFieldState(4, &state, &interactive), E_INVALIDARG);
    EXPECT_EQ(r.tile->GetFieldState(0, nullptr, &interactive), E_INVALIDARG);

    LPWSTR s = nullptr;
    ASSERT_EQ(r.tile->GetStringValue(1, &s), S_OK);
    EXPECT_EQ(takeString(s), L"Orvalesca: phone fingerprint");
    ASSERT_EQ(r.tile->GetStringValue(2, &s), S_OK);
    EXPECT_EQ(takeString(s), L"Open Orvalesca on your phone and touch the fingerprint sensor");
    EXPECT_EQ(r.tile->GetStringValue(0, &s), E_INVALIDARG);
    EXPECT_EQ(r.tile->GetStringValue(1, nullptr), E_POINTER);
    DWORD next = 0;
    ASSERT_EQ(r.tile->GetSubmitButtonValue(3, &next), S_OK);
    // The button is placed beside field 2, the status text. Asking for the position of a field
    // that is not the button is an error.
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(r.tile->GetSubmitButtonValue(2, &next), E_INVALIDARG);

    // The image: 128 x 128, 32 bits, the blue of the tile, opaque everywhere, white letters.
    HBITMAP bmp = nullptr;
    EXPECT_EQ(r.tile->GetBitmapValue(1, &bmp), E_INVALIDARG);
    ASSERT_EQ(r.tile->GetBitmapValue(0, &bmp), S_OK);
    DIBSECTION ds{};
    // GetObject fills a whole DIBSECTION only for a bitmap that was made as a DIB section. The
    // size check therefore also ensures that bmBits can be read directly below.
    ASSERT_EQ(::GetObjectW(bmp, sizeof ds, &ds), static_cast<int>(sizeof ds));
    EXPECT_EQ(ds.dsBm.bmWidth, 128);
    EXPECT_EQ(ds.dsBm.bmHeight, 128);
    EXPECT_EQ(ds.dsBm.bmBitsPixel, 32);
    ASSERT_TRUE(ds.dsBm.bmBits);
    // Read as a 32-bit number, a pixel is alpha, red, green, blue from the top byte down:
    // 0xFF2563EB is opaque with red 25, green 63 and blue EB. The first and last pixels are
    // opposite corners, so the check holds whether the rows run top-down or bottom-up.
    const auto* px = static_cast<const std::uint32_t*>(ds.dsBm.bmBits);
    EXPECT_EQ(px[0], 0xFF2563EBu);
    EXPECT_EQ(px[128 * 128 - 1], 0xFF2563EBu);
    int opaque = 0, white = 0;
    // GDI text output commonly leaves the alpha byte at zero, so letters drawn without restoring
    // it would make the opaque count fall short of 16384. The white count takes pure white alone
    // and leaves out blended letter edges.
    for (int i = 0; i < 128 * 128; ++i) {
        opaque += (px[i] >> 24) == 0xFF;
        white += (px[i] & 0xFFFFFF) == 0xFFFFFF;
    }
    EXPECT_EQ(opaque, 128 * 128);
    EXPECT_GT(white, 200) << "no letters drawn";
    ::DeleteObject(bmp);

    struct NotImpl {
        const char* what;
        HRESULT hr;
    };
    BOOL b = FALSE;
    DWORD d1 = 0, d2 = 0;
    // The calls are made while this array is being filled; the loop after it merely compares the
    // stored results.
    const NotImpl notImpl[] = {
        {"GetCheckboxValue", r.tile->GetCheckboxValue(0, &b, &s)},
        {"GetComboBoxValueCount", r.tile->GetComboBoxValueCount(0, &d1, &d2)},
        {"GetComboBoxValueAt", r.tile->GetComboBoxValueAt(0, 0, &s)},
        {"SetStringValue", r.tile->SetStringValue(2, L"x")},
        {"SetCheckboxValue", r.tile->SetCheckboxValue(0, TRUE)},
        {"SetComboBoxSelectedValue", r.tile->SetComboBoxSelectedValue(0, 0)},
        {"CommandLinkClicked", r.tile->CommandLinkClicked(0)},
        {"SetSerialization", r.p->SetSerialization(nullptr)},
    };
    for (const auto& c : notImpl)
        EXPECT_EQ(c.hr, E_NOTIMPL) << c.what;
    EXPECT_EQ(r.tile->SetDeselected(), S_OK);
    r.release();
}

TEST_F(CredProvWine, ARefusedLogonSaysSoWithTheErrorIcon) {
    Ready r = ready();
    struct Case {
        NTSTATUS status;
        const wchar_t* text;
        CREDENTIAL_PROVIDER_STATUS_ICON icon;
    };
    // A failed status yields a text that the caller must free, and a status of 0 must yield no
    // text and no icon.
    const Case cases[] = {
        {static_cast<NTSTATUS>(0xC000006D),
         L"Windows refused the saved password (it may have changed). Sign in as "
         L"usual and set it up again in Orvalesca.",
         CPSI_ERROR},
        {0, nullptr, CPSI_NONE},
    };
    for (const auto& c : cases) {
        // Both outputs start with values that neither case expects, so leaving one unwritten fails
        // the test.
        LPWSTR text = reinterpret_cast<LPWSTR>(1);
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_WARNING;
        ASSERT_EQ(r.tile->ReportResult(c.status, 0, &text, &icon), S_OK);
        if (c.text)
            EXPECT_EQ(takeString(text), c.text);
        else
            EXPECT_EQ(text, nullptr);
        EXPECT_EQ(icon, c.icon);
    }
    EXPECT_TRUE(log().find("ReportResult 0xc000006d") != std::string::npos) << log();
    r.release();
}

// ---- The credential road ----

struct Serialized {
    HRESULT hr;
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cs;
};
// The outputs begin with values that no test here accepts, so each must really be written. On
// success the caller owns cs.rgbSerialization and frees it with CoTaskMemFree; cs starts zeroed,
// so a null there afterwards means no block was handed out.
Serialized serialize(ICredentialProviderCredential2* tile) {
    Serialized s{};
    s.response = CPGSR_RETURN_NO_CREDENTIAL_FINISHED;
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_WARNING;
    s.hr = tile->GetSerialization(&s.response, &s.cs, &text, &icon);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(icon, CPSI_NONE);
    return s;
}

// The same with the LSA's lookup of "Negotiate" answered.
Serialized serializeWithNegotiate(ICredentialProviderCredential2* tile) {
    // Stays in scope until serialize has returned, which keeps the lookup answered for the whole
    // call.
    auto lsa = negotiateStandIn();
    EXPECT_TRUE(*lsa) << "no LsaLookupAuthenticationPackage to stand in for";
    return serialize(tile);
}

// In the packed block a Buffer holds an offset from the start of the block, not an address. For
// the domain "PC-1" that is offset 64 and Length 8, so its text ends at byte 72. Lengths count
// bytes, hence the division by 2, and equal Length and MaximumLength mean that no terminator is
// counted.
std::wstring textAt(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& cs, const UNICODE_STRING& u) {
    auto off = reinterpret_cast<std::uintptr_t>(u.Buffer);
    EXPECT_LE(off + u.Length, cs.cbSerialization);
    EXPECT_EQ(u.Length, u.MaximumLength);
    return std::wstring(reinterpret_cast<const wchar_t*>(cs.rgbSerialization + off), u.Length / 2);
}

TEST_F(CredProvWine, ACredentialFromTheServiceBecomesOneLogonBlock) {
    struct Case {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        KERB_LOGON_SUBMIT_TYPE type;
    };
    // Chosen to strain each conversion: the tab would split an unencoded line, the euro sign takes
    // three UTF-8 bytes but one UTF-16 unit, and the emoji takes four bytes and becomes a
    // surrogate pair. Widened, it is 7 units long.
    const std::string password = "p\tw \xE2\x82\xAC\xF0\x9F\x98\x80"; // a tab, a space, the euro sign, an emoji
    for (auto [scenario, type] :
         {Case{CPUS_UNLOCK_WORKSTATION, KerbWorkstationUnlockLogon}, Case{CPUS_LOGON, KerbInteractiveLogon}}) {
        FakeUnlockService svc(widen(unlockPipeName), serviceSddl(), 300ms);
        ASSERT_TRUE(svc.ready());
        Ready r = ready(scenario);
        // These event objects live on the stack of this loop pass. The provider and the tile must
        // therefore give back their references before the pass ends, which the reference counts
        // checked after UnAdvise confirm.
        FakeProviderEvents events;
        FakeTileEvents tileEvents;
        ASSERT_EQ(r.tile->Advise(&tileEvents), S_OK);
        ASSERT_EQ(r.p->Advise(&events, 0x5150), S_OK);
        // The worker asks and asks again while the service has nothing.
        EXPECT_TRUE(waitUntil([&] { return svc.count("wait") >= 2; }, 5s));
        // Answers with nothing in them must not make LogonUI enumerate the tiles again.
        EXPECT_EQ(events.changed.load(), 0);
        svc.queue(credLine("ada", "PC-1", password));
        ASSERT_TRUE(waitUntil([&] { return events.changed.load() == 1; }, 5s));
        // The number passed to Advise has to come back unchanged with the event, as LogonUI uses
        // it to tell which provider is calling.
        EXPECT_EQ(events.lastContext.load(), 0x5150u);
        // With a credential in hand, the tile becomes the default and asks for automatic logon.
        // Before that, the provider reports no default and FALSE, as the scenario test shows.
        DWORD count = 0, def = 9;
        BOOL autoLogon = FALSE;
        ASSERT_EQ(r.p->GetCredentialCount(&count, &def, &autoLogon), S_OK);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(def, 0u);
        EXPECT_TRUE(autoLogon);

        {
            Serialized s = serializeWithNegotiate(r.tile);
            ASSERT_EQ(s.hr, S_OK);
            ASSERT_EQ(s.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
            EXPECT_EQ(lookedUpName, "Negotiate");
            // The name is 9 bytes long and its MaximumLength includes the terminating null, hence
            // 10.
            EXPECT_EQ(lookedUpMax, 10);
            EXPECT_EQ(s.cs.ulAuthenticationPackage, 42u);
            EXPECT_TRUE(IsEqualGUID(s.cs.clsidCredentialProvider, providerClsid()));
            ASSERT_TRUE(s.cs.rgbSerialization);
            const std::wstring wpw = widen(password);
            // 64 is the size of KERB_INTERACTIVE_UNLOCK_LOGON in a 64-bit build; the three texts
            // follow it without terminators. With 4, 3 and 7 UTF-16 units that makes 64 + 2 * 14 =
            // 92 bytes.
            ASSERT_EQ(s.cs.cbSerialization, 64 + 2 * (4 + 3 + wpw.size()));
            KERB_INTERACTIVE_UNLOCK_LOGON k;
            // Copied out because the block is a plain byte buffer; reading it through a cast
            // pointer would rest on its alignment.
            std::memcpy(&k, s.cs.rgbSerialization, sizeof k);
            EXPECT_EQ(k.Logon.MessageType, type);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(k.Logon.LogonDomainName.Buffer), 64u);
            EXPECT_EQ(textAt(s.cs, k.Logon.LogonDomainName), L"PC-1");
            EXPECT_EQ(textAt(s.cs, k.Logon.UserName), L"ada");
            EXPECT_EQ(textAt(s.cs, k.Logon.Password), wpw);
            EXPECT_EQ(k.LogonId.LowPart, 0u);
            EXPECT_EQ(k.LogonId.HighPart, 0);
            ::CoTaskMemFree(s.cs.rgbSerialization);

            // Submitted once: the next try asks the phone again and says so on the tile.
            int wants = svc.count("want");
            Serialized again = serializeWithNegotiate(r.tile);
            EXPECT_EQ(again.hr, S_OK);
            EXPECT_EQ(again.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
            EXPECT_EQ(again.cs.rgbSerialization, nullptr);
            EXPECT_EQ(svc.count("want"), wants + 1);
        }
        const std::wstring sent = L"Sent to your phone: touch the fingerprint sensor";
        {
            // The events object has its own mutex because calls on it may come from another
            // thread. Exactly one string is expected: the first, successful try must not have
            // touched the status text.
            std::lock_guard lk(tileEvents.mu);
            ASSERT_EQ(tileEvents.strings.size(), 1u);
            EXPECT_EQ(tileEvents.strings[0], std::make_pair(DWORD(2), sent));
            EXPECT_EQ(tileEvents.from, static_cast<ICredentialProviderCredential*>(r.tile));
        }
        LPWSTR status = nullptr;
        r.tile->GetStringValue(2, &status);
        EXPECT_EQ(takeString(status), sent);

        ASSERT_EQ(r.p->UnAdvise(), S_OK);
        r.tile->UnAdvise();
        EXPECT_EQ(events.refs.load(), 1) << "the provider kept LogonUI's events";
        EXPECT_EQ(tileEvents.refs.load(), 1);
        r.release();
        std::string l = log();
        EXPECT_TRUE(l.find("wait: got the credential") != std::string::npos) << l;
        EXPECT_TRUE(l.find("wait: none") != std::string::npos) << l;
        // The password is looked for in both forms it could leak in, the hex of the pipe line here
        // and the plain text in the next check.
        EXPECT_EQ(l.find(hex(password)), std::string::npos) << "the credential line reached the log";
        EXPECT_EQ(l.find("p\tw"), std::string::npos);
    }
}

TEST_F(CredProvWine, WithoutTheNegotiatePackageTheCredentialIsKeptForTheNextTry) {
    FakeUnlockService svc(widen(unlockPipeName), serviceSddl(), 300ms);
    Ready r = ready();
    FakeProviderEvents events;
    r.p->Advise(&events, 1);
    svc.queue(credLine("ada", "PC-1", "pw"));
    ASSERT_TRUE(waitUntil([&] { return events.changed.load() == 1; }, 5s));
    // Stops the worker first, so nothing new can arrive while the two tries are compared. The
    // credential already received must outlive UnAdvise.
    ASSERT_EQ(r.p->UnAdvise(), S_OK);
    // Wine's LSA finds no "Negotiate": the call fails and the password is not spent.
    Serialized failed = serialize(r.tile);
    EXPECT_EQ(failed.hr, E_FAIL);
    EXPECT_EQ(failed.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_EQ(failed.cs.rgbSerialization, nullptr);
    DWORD count = 0, def = 9;
    BOOL autoLogon = FALSE;
    r.p->GetCredentialCount(&count, &def, &autoLogon);
    // Still TRUE after the failed try, so LogonUI would submit again. The second serialization
    // then uses the same credential, since the service was given just one.
    EXPECT_TRUE(autoLogon);
    Serialized s = serializeWithNegotiate(r.tile);
    ASSERT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    ::CoTaskMemFree(s.cs.rgbSerialization);
    EXPECT_TRUE(log().find("GetSerialization: no Negotiate package") != std::string::npos);
    r.release();
}

TEST_F(CredProvWine, SelectingTheTileAsksThePhone) {
    FakeUnlockService svc(widen(unlockPipeName), serviceSddl(), 300ms);
    Ready r = ready();
    // Starts as TRUE so that the FALSE expected below must have been written by the tile. Advise
    // is not called in this test, so the one "want" counted comes from SetSelected itself and has
    // arrived by the time it returns.
    BOOL autoLogon = TRUE;
    ASSERT_EQ(r.tile->SetSelected(&autoLogon), S_OK);
    EXPECT_FALSE(autoLogon);
    EXPECT_EQ(svc.count("want"), 1);
    EXPECT_TRUE(log().find("SetSelected: asking the phone") != std::string::npos);
    r.release();
}

// The unlock pipe's server as a hung service would be: it takes one request line and answers
// nothing until the test lets it go.
class SilentService {
public:
    // Each early return leaves the thread unstarted, which is what ready() reports.
    explicit SilentService(const std::string& sddl) : name_(widen(unlockPipeName)) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            return;
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if a pipe of this name already exists,
        // so a leftover server cannot quietly answer in place of this one.
        pipe_ = ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   0x10000, 0x10000, 0, &sa);
        ::LocalFree(sd);
        // Manual-reset, so the event stays set once hangUp has signalled it, even if the thread
        // reaches its wait later.
        release_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE || !release_) return;
        t_ = std::thread([this] {
            // ERROR_PIPE_CONNECTED is a success: the client came between the creation of the pipe
            // and this call.
            if (!::ConnectNamedPipe(pipe_, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
            connected_ = true;
            std::string line;
            char buf[256];
            DWORD got = 0;
            // A byte pipe keeps no message boundaries, so the request may arrive in pieces.
            // Reading goes on until a newline, or until the client goes away.
            while (line.find('\n') == std::string::npos && ::ReadFile(pipe_, buf, sizeof buf, &got, nullptr) && got > 0)
                line.append(buf, got);
            {
                std::lock_guard lk(mu_);
                request_ = line;
            }
            ::WaitForSingleObject(release_, INFINITE);
        });
    }
    // hangUp joins the thread first, so the event is closed when nobody waits on it any more.
    ~SilentService() {
        hangUp();
        if (release_) ::CloseHandle(release_);
    }
    // Ends the server and closes its end of the pipe, which ends a client still reading.
    void hangUp() {
        // A second call finds no joinable thread and no pipe and does nothing, so both the test
        // and the destructor may call it.
        if (t_.joinable()) {
            ::SetEvent(release_);
            // A server still waiting for its client is freed by one that comes and goes.
            if (!connected_) {
                HANDLE h =
                    ::CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                // Closing at once makes the server's read fail, which ends its loop without a
                // request line; the event is already set, so the thread then runs out.
                if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
            }
            // The thread uses pipe_ in its calls, so it has to be finished before the handle is
            // closed.
            t_.join();
        }
        if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }
    SilentService(const SilentService&) = delete;
    SilentService& operator=(const SilentService&) = delete;
    bool ready() const { return t_.joinable(); }
    std::string request() {
        std::lock_guard lk(mu_);
        return request_;
    }

private:
    std::wstring name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE release_ = nullptr;
    // Written by the server thread and read by hangUp on the test's thread, hence atomic.
    std::atomic<bool> connected_{false};
    std::mutex mu_;
    std::string request_;
    std::thread t_;
};

TEST_F(CredProvWine, AServiceThatNeverAnswersHoldsTheTileOnlyForItsBudget) {
    SilentService svc(serviceSddl());
    ASSERT_TRUE(svc.ready());
    Ready r = ready();
    BOOL autoLogon = TRUE;
    auto t0 = std::chrono::steady_clock::now();
    // Runs on another thread so that a call which hangs can be seen and ended. Called directly, it
    // would block the test before hangUp could be reached.
    auto selected = std::async(std::launch::async, [&] { return r.tile->SetSelected(&autoLogon); });
    bool inTime = selected.wait_for(10s) == std::future_status::ready;
    // Measured before hangUp, so the time the server takes to shut down does not count towards the
    // tile's.
    auto took = std::chrono::steady_clock::now() - t0;
    // A call that is still waiting ends when the server hangs up, and the provider is let go.
    svc.hangUp();
    EXPECT_TRUE(inTime) << "the tile still waits for the service";
    EXPECT_EQ(selected.get(), S_OK);
    EXPECT_EQ(svc.request(), "want\n") << "the request reached the server";
    // "want" has 1.5 s for all of it; the rest is room for a loaded machine.
    EXPECT_GE(took, 1400ms) << "given up before the budget: the server's silence was not waited for";
    EXPECT_LT(took, 3s);
    std::printf("SetSelected against a silent service took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    r.release();
}

TEST_F(CredProvWine, ADamagedCredentialLineIsIgnored) {
    FakeUnlockService svc(widen(unlockPipeName), serviceSddl(), 300ms);
    Ready r = ready();
    FakeProviderEvents events;
    r.p->Advise(&events, 1);
    // The first two fields are valid hex for "ada" and "PC", and the z characters spoil the third.
    // The whole line must be dropped, not cut down to the part that decodes.
    svc.queue("cred\t616461\t5043\t7077zz\n");
    ASSERT_TRUE(waitUntil([&] { return log().find("does not parse") != std::string::npos; }, 5s));
    svc.queue(credLine("ada", "PC-1", "pw"));
    // Shows that the worker carries on after the bad line. The count of 1 also proves that the bad
    // line raised no event of its own.
    ASSERT_TRUE(waitUntil([&] { return events.changed.load() == 1; }, 5s));
    r.p->UnAdvise();
    r.release();
}

TEST_F(CredProvWine, APipeNotOwnedByLocalSystemIsNeverWrittenTo) {
    // Any user may make a pipe of that name with themself as its owner.
    std::string me = currentUserSid();
    // The account still has full access to this pipe, so opening it can work; what differs from
    // serviceSddl is the owner. That makes the owner check the thing under test and not a denied
    // open.
    FakeUnlockService svc(widen(unlockPipeName), "O:" + me + "G:" + me + "D:P(A;;GA;;;" + me + ")", 300ms);
    ASSERT_TRUE(svc.ready());
    Ready r = ready();
    FakeProviderEvents events;
    r.p->Advise(&events, 1);
    svc.queue(credLine("mallory", "PC-1", "chosen"));
    // Waits for two connections, because the check that the refusal is logged once would prove
    // little after a single attempt.
    ASSERT_TRUE(waitUntil([&] { return svc.connections() >= 2; }, 10s));
    BOOL autoLogon = FALSE;
    r.tile->SetSelected(&autoLogon);
    // Leaves time for a late write to show up before the server's lines are checked for being
    // empty.
    std::this_thread::sleep_for(200ms);
    r.p->UnAdvise();
    EXPECT_TRUE(svc.lines().empty()) << "a request reached the impostor";
    EXPECT_EQ(events.changed.load(), 0);
    std::string l = log();
    EXPECT_TRUE(l.find("pipe refused: the pipe's owner is " + me) != std::string::npos) << l;
    // Said once, however often the worker tried.
    EXPECT_EQ(l.find("pipe refused", l.find("pipe refused") + 1), std::string::npos) << l;
    r.release();
}

TEST_F(CredProvWine, UnAdviseStopsAWorkerHeldInItsWaitAtOnce) {
    // 20 s is far beyond the 3 s allowed below, so the worker cannot pass by having its wait run
    // out; it has to be interrupted.
    FakeUnlockService svc(widen(unlockPipeName), serviceSddl(), 20s);
    Ready r = ready();
    FakeProviderEvents events;
    r.p->Advise(&events, 1);
    ASSERT_TRUE(waitUntil([&] { return svc.count("wait") == 1; }, 5s));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(r.p->UnAdvise(), S_OK);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 3s);
    std::printf("UnAdvise took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(log().find("did not stop"), std::string::npos);
    // A second Advise starts a fresh worker; releasing without UnAdvise stops it too.
    r.p->Advise(&events, 2);
    // The count runs on from the first worker, so 2 means that the new one has sent its own
    // request and is now being held.
    ASSERT_TRUE(waitUntil([&] { return svc.count("wait") == 2; }, 5s));
    t0 = std::chrono::steady_clock::now();
    r.release();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // Releasing the provider without UnAdvise must also drop its reference to the events object,
    // which lives on this test's stack.
    EXPECT_EQ(events.refs.load(), 1);
    EXPECT_EQ(dll().canUnloadNow(), S_OK);
}

TEST_F(CredProvWine, TheTileOutlivesItsProviderSafely) {
    FakeUnlockService svc(widen(unlockPipeName), serviceSddl(), 300ms);
    Ready r = ready();
    FakeProviderEvents events;
    r.p->Advise(&events, 1);
    svc.queue(credLine("ada", "PC-1", "pw"));
    ASSERT_TRUE(waitUntil([&] { return events.changed.load() == 1; }, 5s));
    r.p->UnAdvise();
    // LogonUI lets go of the provider first: the tile still answers, and the password went with it.
    r.p->Release();
    r.p = nullptr;
    // The tile alone keeps the DLL loaded. An unload at this point would leave LogonUI holding a
    // pointer into freed code.
    EXPECT_EQ(dll().canUnloadNow(), S_FALSE);
    Serialized s = serialize(r.tile);
    EXPECT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    LPWSTR text = nullptr;
    EXPECT_EQ(r.tile->GetStringValue(1, &text), S_OK);
    ::CoTaskMemFree(text);
    r.release();
}

TEST_F(CredProvWine, NoServiceMeansNoAnswerAndNoHang) {
    // No pipe server exists in this test, so both the worker's question and the tile's own must
    // cope with a missing pipe.
    Ready r = ready();
    FakeProviderEvents events;
    r.p->Advise(&events, 1);
    ASSERT_TRUE(waitUntil([&] { return log().find("wait: (no answer)") != std::string::npos; }, 5s));
    auto t0 = std::chrono::steady_clock::now();
    Serialized s = serialize(r.tile);
    EXPECT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1600ms);
    // The worker asks again every 1.5 s; the same answer is not logged again (months of it would
    // fill the log).
    auto count = [&] {
        // Counts the matches by searching on from one character past the last one found, until
        // find reports npos.
        std::string l = log();
        int n = 0;
        for (auto at = l.find("wait: (no answer)"); at != std::string::npos; at = l.find("wait: (no answer)", at + 1))
            ++n;
        return n;
    };
    int before = count();
    // Longer than two of the worker's 1.5 s rounds, so a repeated line would have been written by
    // the time of the second count.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(count(), before);
    r.p->UnAdvise();
    r.release();
}

// ---- The log ----

TEST_F(CredProvWine, TheLogHasStampedLinesAndStopsPast512KiB) {
    // SetUp has made the file, so it is removed first. The log doubles as a switch: where it does
    // not exist, the DLL writes nothing and does not make it.
    drop(L"credprov.log");
    ICredentialProvider* p = provider();
    p->SetUsageScenario(CPUS_LOGON, 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_ + L"\\credprov.log"))) << "never created here";
    put(L"credprov.log");
    p->SetUsageScenario(CPUS_LOGON, 0);
    std::string l = log();
    // Checks the whole shape of a line: time, process id, message and CR LF. Both flags read 0
    // because this test writes neither unlock.dat nor disabled.
    std::regex line(R"(\d\d:\d\d:\d\d pid \d+: SetUsageScenario 1 \(set up 0, disabled 0\)\r\n)");
    EXPECT_TRUE(std::regex_search(l, line)) << l;
    struct Case {
        std::uintmax_t size;
        bool grows;
    };
    // 524288 is 512 * 1024. At exactly that size one more line is still written, and a single byte
    // more stops it, so the log can pass the limit by the last line written.
    for (auto [size, grows] : {Case{524288, true}, Case{524289, false}}) {
        put(L"credprov.log", std::string(size, 'x'));
        p->SetUsageScenario(CPUS_LOGON, 0);
        EXPECT_EQ(logSize() > size, grows) << size;
    }
    p->Release();
}

// ---- The sign-in set-up ----

std::vector<char> fileBytes(const std::wstring& path) {
    // A file that cannot be opened gives an empty vector. The set-up test therefore checks the
    // built DLL's size first, or two missing files would count as equal.
    std::ifstream f(std::filesystem::path(path), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

// Returns the program's exit code, 98 if it could not be started, or 99 if it ran past 60 s and
// was ended. The callers accept 0 alone, so both count as failures.
DWORD runProduct(const std::wstring& args) {
    std::wstring exe = test::productExe();
    // The path is quoted because it may contain spaces. The string has to be a writable local, as
    // CreateProcessW may change the command line in place.
    std::wstring cmd = L"\"" + exe + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 98;
    DWORD code = 99;
    if (::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(pi.hProcess, &code);
    else
        ::TerminateProcess(pi.hProcess, 99);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return code;
}

TEST_F(CredProvWine, TheSignInSetUpWritesThisDllAndRegistersIt) {
    // Unlike the tests above, this one changes the system it runs on: it writes to Program Files,
    // HKEY_LOCAL_MACHINE and the real ProgramData folder, and takes the provider out again at the
    // end.
    ASSERT_EQ(runProduct(L"--logon-install"), 0u);
    // ProgramW6432 names the 64-bit Program Files folder even for a 32-bit process; ProgramFiles
    // is the fallback where it is not set.
    std::wstring pf = test::envVar(L"ProgramW6432");
    if (pf.empty()) pf = test::envVar(L"ProgramFiles");
    std::wstring installed = pf + L"\\" + widen(logonDirName) + L"\\" + widen(credProvFileName);
    std::wstring exe = test::productExe();
    std::wstring built = exe.substr(0, exe.find_last_of(L'\\')) + L"\\oxacp.dll";
    auto want = fileBytes(built);
    ASSERT_GT(want.size(), 4096u);
    EXPECT_TRUE(fileBytes(installed) == want) << "the program carries another DLL than the one built";
    wchar_t reg[MAX_PATH] = {};
    DWORD n = sizeof reg;
    std::wstring key = L"SOFTWARE\\Classes\\CLSID\\" + widen(credProvClsid) + L"\\InprocServer32";
    // The null value name reads the key's default value, where COM looks for the path of an
    // in-process server. n is a size in bytes, not in characters.
    ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, reg, &n), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(reg), installed);
    // The registered file is a working provider.
    HMODULE m = ::LoadLibraryW(installed.c_str());
    // Loaded under its installed path, so this is a module of its own beside the one from dll().
    // It is freed again before the removal below, because Windows does not delete a DLL that is
    // still loaded.
    ASSERT_TRUE(m);
    auto get = reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(::GetProcAddress(m, "DllGetClassObject")));
    ASSERT_TRUE(get);
    void* f = nullptr;
    EXPECT_EQ(get(providerClsid(), IID_IClassFactory, &f), S_OK);
    ::FreeLibrary(m);
    // Removed only once the service's helper is up: a helper ended while it starts leaves Wine's
    // desktop process for its desktop running, and with it the prefix's services.
    EXPECT_TRUE(wintest::waitFor([] { return ::WaitNamedPipeW(L"\\\\.\\pipe\\OrvalescaLogon", 200) != 0; }, 20s));
    // A set-up's files go with the provider: the owner's record without its store is no use. The
    // set-up finds the data folder from the system, not from this test's environment.
    PWSTR known = nullptr;
    ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known)));
    std::wstring real = std::wstring(known) + L"\\" + widen(logonDirName);
    ::CoTaskMemFree(known);
    // The content does not matter. The files stand for a finished set-up, so that their absence
    // after --logon-remove shows that the removal deleted them.
    for (const wchar_t* name : {L"unlock.dat", L"unlock.sid"})
        std::ofstream(std::filesystem::path(real + L"\\" + name), std::ios::binary) << "sealed";
    EXPECT_EQ(runProduct(L"--logon-remove"), 0u);
    for (const wchar_t* name : {L"unlock.dat", L"unlock.sid"})
        EXPECT_EQ(::GetFileAttributesW((real + L"\\" + name).c_str()), INVALID_FILE_ATTRIBUTES) << narrow(name);
}

} // namespace
} // namespace orv
