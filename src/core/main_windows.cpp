#include "base/log.h"
#include "base/win.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    orv::logLine("orvalesca: starting");
    return 0;
}
