#include "signin/unlock.h"

namespace orv {

// The host has no service and no pipe: the tray side finds no service, the service side nothing
// to serve.
Result<ulResp> ulCall(const ulReq&) {
    return fail("no unlock pipe on this system");
}
void runUnlockPipe() {}
bool credProvRegistered() {
    return false;
}

} // namespace orv
