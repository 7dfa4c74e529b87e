#include "core/logfile.h"

#include "base/file.h"
#include "base/log.h"

namespace orv {

bool openLog(const std::filesystem::path& dir) {
    auto current = dir / u8path(logFileName);
    // Nothing to keep on a first run, and a failed rename must not stop the new log.
    (void)moveFile(current, dir / u8path(previousLogFileName));
    LineWriter writer = openLogFile(current);
    if (!writer) return false;
    setLogFileSink(std::move(writer));
    return true;
}

void closeLog() { setLogFileSink(nullptr); }

} // namespace orv
