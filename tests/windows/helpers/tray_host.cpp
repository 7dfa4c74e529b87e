// Runs the real tray facility and menu on its main thread, as the program does; exits with 7
// once the tray loop returns, so a test can tell that Quit ended it.
#include "base/win.h"
#include "ui/tray.h"
#include "windows/wired.h"

int main() {
    orv::test::wireForTest();
    int rc = orv::runTrayLoop([] { orv::onReady(); });
    return rc == 0 ? 7 : rc;
}
