/*
 * Gives a credential provider test in-process counterparts for the COM objects and the pipe server
 * its subject talks to. The COM fakes share one counting base: they hand out plain interface
 * pointers, while the test keeps ownership and can read the counts and recorded calls. The pipe
 * service runs one accepting thread plus one thread per connection, and these meet the test in a
 * mutex-guarded credential queue and request log. The detour is separate from both and patches a
 * function in the running process until it is destroyed.
 */
#pragma once
// What the credential provider test plays for LogonUI and the sign-in service: the user array,
// the two event sinks, the unlock pipe's server, and a stand-in for the LSA package lookup that
// Wine cannot answer.
#include "credprov/credentialprovider_windows.h"

#include <windows.h>

#include <ntsecapi.h>
#include <sddl.h>
#include <shlwapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv::test {

using namespace std::chrono_literals;

// Polls every 20 ms on the calling thread. With a limit of zero the condition is still tested
// once, by the last line.
inline bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One more look after the deadline, so a condition that came true during the last sleep still
    // counts.
    return ok();
}

// A COM object of one interface with a real count, so a test sees what the DLL still holds.
template <class I> class Fake : public I {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        // Answers just IUnknown and the one interface given at construction; any other request
        // gets a null pointer, as COM requires.
        if (iid == IID_IUnknown || iid == iid_) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Never deletes: the object belongs to whoever created it, so it must outlive every pointer
    // handed out, whatever the count says.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Starts at 1 for the creator. After one GetAt it reads 2, and back at 1 every handed-out
    // reference has been released.
    std::atomic<long> refs{1};

protected:
    explicit Fake(const IID& iid) : iid_(iid) {}

private:
    IID iid_;
};

class FakeUser final : public Fake<ICredentialProviderUser> {
public:
    // Without a SID the user still exists in the array, but GetSid fails, which lets a test cover
    // an account that cannot be identified.
    explicit FakeUser(std::optional<std::wstring> sid) : Fake(IID_ICredentialProviderUser), sid_(std::move(sid)) {}
    HRESULT STDMETHODCALLTYPE GetSid(LPWSTR* sid) override {
        if (!sid_) return E_FAIL;
        // The copy is allocated with CoTaskMemAlloc, so the caller owns it and frees it with
        // CoTaskMemFree.
        return ::SHStrDupW(sid_->c_str(), sid);
    }
    HRESULT STDMETHODCALLTYPE GetProviderID(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStringValue(REFPROPERTYKEY, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY, PROPVARIANT*) override { return E_NOTIMPL; }

private:
    std::optional<std::wstring> sid_;
};

class FakeUsers final : public Fake<ICredentialProviderUserArray> {
public:
    explicit FakeUsers(const std::vector<std::optional<std::wstring>>& sids) : Fake(IID_ICredentialProviderUserArray) {
        for (const auto& s : sids)
            users.push_back(std::make_unique<FakeUser>(s));
    }
    HRESULT STDMETHODCALLTYPE SetProviderFilter(REFGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetAccountOptions(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS* o) override {
        *o = CPAO_NONE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* n) override {
        *n = static_cast<DWORD>(users.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD i, ICredentialProviderUser** out) override {
        if (i >= users.size()) return E_INVALIDARG;
        *out = users[i].get();
        // A returned interface pointer carries its own reference, which the caller releases.
        users[i]->AddRef();
        return S_OK;
    }
    std::vector<std::unique_ptr<FakeUser>> users;
};

class FakeProviderEvents final : public Fake<ICredentialProviderEvents> {
public:
    FakeProviderEvents() : Fake(IID_ICredentialProviderEvents) {}
    HRESULT STDMETHODCALLTYPE CredentialsChanged(UINT_PTR context) override {
        // Stored before the counter goes up, so a test that waits for the count to change then
        // reads the context of that call or a later one.
        lastContext = context;
        ++changed;
        return S_OK;
    }
    std::atomic<int> changed{0};
    std::atomic<UINT_PTR> lastContext{0};
};

class FakeTileEvents final : public Fake<ICredentialProviderCredentialEvents> {
public:
    FakeTileEvents() : Fake(IID_ICredentialProviderCredentialEvents) {}
    HRESULT STDMETHODCALLTYPE SetFieldState(ICredentialProviderCredential*, DWORD,
                                            CREDENTIAL_PROVIDER_FIELD_STATE) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFieldInteractiveState(ICredentialProviderCredential*, DWORD,
                                                       CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFieldString(ICredentialProviderCredential* c, DWORD id, LPCWSTR s) override {
        std::lock_guard lk(mu);
        // A null string is recorded as an empty one, since a wstring cannot be built from null.
        strings.emplace_back(id, s ? s : L"");
        // Kept without AddRef, so it is good for comparing identity and does not disturb the
        // credential's count. Like the strings, it is written under mu, and a reader on another
        // thread must hold mu too.
        from = c;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFieldCheckbox(ICredentialProviderCredential*, DWORD, BOOL, LPCWSTR) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFieldBitmap(ICredentialProviderCredential*, DWORD, HBITMAP) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD, DWORD) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD, DWORD) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD, LPCWSTR) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFieldSubmitButton(ICredentialProviderCredential*, DWORD, DWORD) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnCreatingWindow(HWND* w) override {
        *w = nullptr;
        return S_OK;
    }
    std::mutex mu;
    std::vector<std::pair<DWORD, std::wstring>> strings;
    ICredentialProviderCredential* from = nullptr;
};

// The unlock pipe's server as the sign-in service runs it: one request line per connection; "wait"
// gets a queued credential line within the hold, else "none"; "want" gets "ok".
class FakeUnlockService {
public:
    // If the SDDL does not parse or the pipe cannot be created, no thread starts and ready() stays
    // false.
    FakeUnlockService(std::wstring name, std::string sddl, std::chrono::milliseconds hold)
        : name_(std::move(name)), hold_(hold) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            return;
        sd_ = sd;
        // Made here and not on the thread, so the pipe name exists by the time the constructor
        // returns and a client can connect at once.
        first_ = makeInstance(true);
        if (first_ == INVALID_HANDLE_VALUE) return;
        accept_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters. The flag is set under the mutex so that a waiting answer() cannot miss
    // the wake-up. The accepting thread is joined first because it alone appends to serving_, and
    // the descriptor is freed last because new pipe instances use it.
    ~FakeUnlockService() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (accept_.joinable()) accept_.join();
        for (auto& t : serving_)
            t.join();
        if (sd_) ::LocalFree(sd_);
    }
    bool ready() const { return accept_.joinable(); }

    // The line is sent exactly as given, so it must bring its own newline if the client reads up
    // to one.
    void queue(std::string line) {
        {
            std::lock_guard lk(mu_);
            creds_.push_back(std::move(line));
        }
        cv_.notify_all();
    }
    // Compares whole lines with their line ending already removed: "wait", not "wait\n".
    int count(std::string_view request) {
        std::lock_guard lk(mu_);
        int n = 0;
        for (const auto& l : lines_)
            n += l == request;
        return n;
    }
    int connections() const { return connections_.load(); }
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }

private:
    // The first instance fails if the name is already in use, so the test cannot end up sharing a
    // pipe with another server. Overlapped mode is what lets finish() give up a pending operation.
    HANDLE makeInstance(bool first) {
        SECURITY_ATTRIBUTES sa{sizeof sa, sd_, FALSE};
        return ::CreateNamedPipeW(
            name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 255, 0x10000, 0x10000, 0,
            &sa);
    }
    // Takes the mutex, so it must not be called with mu_ held.
    bool stopping() {
        std::lock_guard lk(mu_);
        return stop_;
    }
    // One overlapped operation, waited for in slices so a stop ends it.
    bool finish(HANDLE h, OVERLAPPED& ov, DWORD& done) {
        while (::WaitForSingleObject(ov.hEvent, 50) == WAIT_TIMEOUT) {
            // After the cancel, the blocking GetOverlappedResult waits until the system is done
            // with the OVERLAPPED and the buffer, both of which live on the caller's stack.
            if (stopping()) {
                ::CancelIoEx(h, &ov);
                ::GetOverlappedResult(h, &ov, &done, TRUE);
                return false;
            }
        }
        return ::GetOverlappedResult(h, &ov, &done, FALSE) != 0;
    }
    void acceptLoop() {
        HANDLE h = first_;
        HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        while (h != INVALID_HANDLE_VALUE) {
            OVERLAPPED ov{};
            ov.hEvent = ev;
            ::ResetEvent(ev);
            DWORD done = 0;
            // ERROR_PIPE_CONNECTED means the client arrived between the pipe's creation and this
            // call. That is a success with nothing pending, so finish() is skipped.
            bool ok = ::ConnectNamedPipe(h, &ov) != 0 || ::GetLastError() == ERROR_PIPE_CONNECTED ||
                      (::GetLastError() == ERROR_IO_PENDING && finish(h, ov, done));
            if (!ok) {
                ::CloseHandle(h);
                if (stopping()) break;
            } else {
                ++connections_;
                serving_.emplace_back([this, h] { serve(h); });
            }
            // An instance serves one client, so the next client needs a new one.
            h = makeInstance(false);
        }
        ::CloseHandle(ev);
    }
    void serve(HANDLE h) {
        HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::string line;
        char buf[512];
        // The pipe carries bytes, not messages, so a request may arrive in pieces: "wa" then
        // "it\n" is joined to one line.
        while (line.find('\n') == std::string::npos) {
            OVERLAPPED ov{};
            ov.hEvent = ev;
            ::ResetEvent(ev);
            DWORD got = 0;
            if (!::ReadFile(h, buf, sizeof buf, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) break;
            if (!finish(h, ov, got) || got == 0) break;
            line.append(buf, got);
        }
        // A client that left before the newline gets no reply, nor does one whose data runs on
        // past it, such as "want\nx".
        if (line.ends_with('\n')) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            std::string reply = answer(line);
            OVERLAPPED ov{};
            ov.hEvent = ev;
            ::ResetEvent(ev);
            DWORD put = 0;
            if (::WriteFile(h, reply.data(), static_cast<DWORD>(reply.size()), nullptr, &ov) ||
                ::GetLastError() == ERROR_IO_PENDING)
                finish(h, ov, put);
            // Until the client has read the reply and gone.
            ov = OVERLAPPED{};
            ov.hEvent = ev;
            ::ResetEvent(ev);
            DWORD got = 0;
            if (::ReadFile(h, buf, sizeof buf, nullptr, &ov) || ::GetLastError() == ERROR_IO_PENDING)
                finish(h, ov, got);
        }
        ::CloseHandle(ev);
        ::CloseHandle(h);
    }
    std::string answer(const std::string& line) {
        std::unique_lock lk(mu_);
        // Logged before the wait, so a test can see a held "wait" request through count() and only
        // then queue a credential.
        lines_.push_back(line);
        if (line == "want") return "ok\n";
        if (line != "wait") return "no\n";
        // The wait releases the mutex, so queue() and other connections go on. With two clients
        // waiting and one line queued, both wake; one takes the line, and the other finds the
        // queue empty and waits out its hold.
        cv_.wait_for(lk, hold_, [this] { return stop_ || !creds_.empty(); });
        if (creds_.empty()) return "none\n";
        std::string cred = std::move(creds_.front());
        creds_.pop_front();
        return cred;
    }

    std::wstring name_;
    std::chrono::milliseconds hold_;
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    HANDLE first_ = INVALID_HANDLE_VALUE;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::deque<std::string> creds_;
    std::vector<std::string> lines_;
    // Atomic because the accepting thread writes it and connections() reads it without mu_.
    std::atomic<int> connections_{0};
    std::thread accept_;
    std::vector<std::thread> serving_;
};

// Sends every call of a function to another one while it lives: an absolute jump written over the
// function's first 12 bytes (x86-64), for the one call Wine cannot answer.
class Detour {
public:
    // The replacement must have the target's signature and calling convention, since it receives
    // the arguments untouched. A null target leaves the object inert and false.
    Detour(void* target, void* replacement) : at_(static_cast<std::uint8_t*>(target)) {
        if (!at_) return;
        std::uint8_t jump[size] = {0x48, 0xB8}; // mov rax, replacement; jmp rax
        // The address fills bytes 2 to 9, between the two opcode bytes and the two-byte jump: 2 +
        // 8 + 2 = 12.
        std::memcpy(jump + 2, &replacement, sizeof replacement);
        jump[10] = 0xFF;
        jump[11] = 0xE0;
        std::memcpy(saved_, at_, size);
        write(jump);
    }
    ~Detour() {
        if (at_) write(saved_);
    }
    Detour(const Detour&) = delete;
    Detour& operator=(const Detour&) = delete;
    explicit operator bool() const { return at_ != nullptr; }

private:
    static constexpr std::size_t size = 12;
    // Code pages are normally not writable, so the protection is lifted for the copy and then put
    // back; the flush keeps the processor from running stale instructions. The copy is not atomic,
    // so no other thread may be entering the function meanwhile.
    void write(const std::uint8_t* bytes) {
        DWORD prot = 0;
        ::VirtualProtect(at_, size, PAGE_EXECUTE_READWRITE, &prot);
        std::memcpy(at_, bytes, size);
        ::VirtualProtect(at_, size, prot, &prot);
        ::FlushInstructionCache(::GetCurrentProcess(), at_, size);
    }
    std::uint8_t* at_;
    std::uint8_t saved_[size] = {};
};

} // namespace orv::test
