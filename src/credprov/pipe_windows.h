#pragma once
// The credential provider's side of the unlock pipe: one request per connection, every step
// bounded by the request's time budget, and the whole exchange ended at once by a stop event.
#ifndef _WIN32
#error "credprov/pipe_windows.h is for the Windows build only"
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace orv::credprov {

inline constexpr std::wstring_view unlockPipe = L"\\\\.\\pipe\\OrvalescaUnlock";

// Sends the request and returns the reply as read (up to and with its line end); empty on any
// failure, past the budget, once stop (may be null) is signalled, or when the pipe is not served
// by the sign-in service. The reply may be a credential line: the caller wipes it. Nothing read is
// left in any other buffer.
std::string unlockRequest(std::string_view request, DWORD budgetMs, HANDLE stop = nullptr);

} // namespace orv::credprov
