#include "core/config.h"
#include "core/packaged.h"

namespace orv {

namespace {

class NoRuntime final : public WinRuntime {
public:
    static constexpr auto notImplemented = static_cast<std::int32_t>(0x80004001u); // E_NOTIMPL
    RtFactory<RtStartupTaskStatics> startupTaskStatics(std::string_view) override { return {notImplemented, {}}; }
    RtFactory<RtAppInstanceStatics> appInstanceStatics(std::string_view) override { return {notImplemented, {}}; }
    void openStartupSettings() override {}
};

} // namespace

bool isPackaged() {
    return false;
}
std::filesystem::path packageDataDir() {
    return configDir();
}
WinRuntime& systemRuntime() {
    static NoRuntime r;
    return r;
}

} // namespace orv
