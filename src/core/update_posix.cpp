/*
 * Stands in for the Windows update calls elsewhere: every open yields no request, and the
 * signature check and installer start both report failure.
 */
#include "core/update.h"

namespace orv {

std::shared_ptr<UpdateRequest> systemOpenRequest(const std::string&, const std::string&, const UpdateHeaders&, int) {
    return nullptr;
}
Result<HeldFile> verifyAuthenticode(const std::filesystem::path&, const std::string&) {
    return fail("signatures cannot be checked on this system");
}
Status shellRunInstaller(const std::filesystem::path&) {
    return fail("couldn't open the installer: not on Windows");
}

} // namespace orv
