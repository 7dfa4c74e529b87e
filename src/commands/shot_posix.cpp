/*
 * Answers every screenshot request with an error, for systems without a screen.
 */
#include "commands/shot.h"

namespace orv {

Result<std::string> screenshotPNG() {
    return fail("no screen on this system");
}

} // namespace orv
