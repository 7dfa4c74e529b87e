#include "core/config.h"
#include "link/server.h"

namespace orv {

Status startServer() {
    ServerOptions o;
    o.certDir = configDir();
    o.pcId = [] {
        std::lock_guard lk(cfgMu);
        return cfg.ID;
    };
    auto s = LinkServer::start(std::move(o));
    if (!s) return fail(s.error());
    // Lives as long as the process and is never stopped, not even by static destruction.
    (void)s->release();
    return {};
}

} // namespace orv
