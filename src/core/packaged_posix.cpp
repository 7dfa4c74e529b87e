/*
 * Outside Windows nothing is packaged, so the data folder is configDir().
 */
#include "core/config.h"
#include "core/packaged.h"

namespace orv {

bool isPackaged() {
    return false;
}
std::filesystem::path packageDataDir() {
    return configDir();
}

} // namespace orv
