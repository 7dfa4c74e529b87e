#include "core/logfile.h"

#include "base/win.h"

#include <memory>

namespace orv {

LineWriter openLogFile(const std::filesystem::path& file) {
    // Readers (the problem report, a user's editor) may open the log while it is written.
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    auto f = std::make_shared<FileHandle>(h);
    return [f](std::string_view line) {
        while (!line.empty()) {
            DWORD n = 0;
            if (!::WriteFile(f->get(), line.data(), static_cast<DWORD>(line.size()), &n, nullptr) || n == 0) return;
            line.remove_prefix(n);
        }
    };
}

} // namespace orv
