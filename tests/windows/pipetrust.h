#pragma once
// The pipe tests' stand-in for LocalSystem (Wine has none): a server of this test's own account in
// this test's session.
#include "base/win.h"
#include "signin/pipe.h"

#include <cstdint>
#include <functional>

namespace orv::test {

inline std::uint32_t mySession() {
    DWORD s = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &s);
    return s;
}

inline std::function<Status(std::uintptr_t)> trustMe() {
    PipeTrust trust{.account = currentUserSid(), .session = mySession()};
    return [trust](std::uintptr_t h) { return checkLogonPipe(h, trust); };
}

} // namespace orv::test
