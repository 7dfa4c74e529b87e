// Phone control's and the notices' adapters against Wine's own desktop: the layout list, a key
// turned into text with a built keyboard state, the cursor moved and read back, the Downloads
// known folder and its listing, and the power status.
#include "base/utf.h"
#include "media/notices.h"
#include "media/remote.h"
#include "media/sendto.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>

namespace orv {
namespace {

TEST(RemoteDesk, KeysBecomeTextInTheUSLayout) {
    auto list = desk::layoutList();
    ASSERT_FALSE(list.empty());
    std::uintptr_t us = 0;
    for (auto l : list)
        if ((l & 0xFFFF) == 0x0409) us = l;
    ASSERT_NE(us, 0u) << "the prefix has a US layout";
    RemoteKeyState state{};
    char16_t buf[8];
    auto scanA = static_cast<std::uint32_t>(::MapVirtualKeyExW('A', MAPVK_VK_TO_VSC, reinterpret_cast<HKL>(us)));
    ASSERT_EQ(desk::toUnicode('A', scanA, state, buf, 8, us), 1);
    EXPECT_EQ(buf[0], u'a');
    state[16] = state[160] = 0x80;
    ASSERT_EQ(desk::toUnicode('A', scanA, state, buf, 8, us), 1);
    EXPECT_EQ(buf[0], u'A');
    state = {};
    state[20] = 1;
    ASSERT_EQ(desk::toUnicode('A', scanA, state, buf, 8, us), 1);
    EXPECT_EQ(buf[0], u'A') << "Caps Lock";
    // Ctrl alone makes a control character, which phone control does not send as text.
    state = {};
    state[17] = state[162] = 0x80;
    int n = desk::toUnicode('A', scanA, state, buf, 8, us);
    EXPECT_TRUE(n <= 0 || buf[0] < 0x20) << n;
}

TEST(RemoteDesk, TheCursorMovesAndIsReadBack) {
    RemotePoint was = desk::cursorPos();
    RemotePoint c = desk::screenCentre();
    EXPECT_GT(c.x, 0);
    EXPECT_GT(c.y, 0);
    desk::setCursor({c.x - 7, c.y + 5});
    EXPECT_EQ(desk::cursorPos(), (RemotePoint{c.x - 7, c.y + 5}));
    desk::setCursor(was);
}

TEST(NoticesDesk, TheDownloadsFolderIsListed) {
    auto dir = downloadsFolder();
    ASSERT_TRUE(dir) << dir.error().message();
    std::filesystem::create_directories(*dir);
    auto name = L"orv-notices-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-\u05e9.bin";
    auto path = *dir / name;
    std::ofstream(path, std::ios::binary) << "12345";
    auto files = listFolderFiles(*dir);
    std::filesystem::remove(path);
    ASSERT_TRUE(files);
    auto it = files->find(narrow(name));
    ASSERT_NE(it, files->end());
    EXPECT_EQ(it->second, 5u);
}

TEST(NoticesDesk, ThePowerStatusReads) {
    auto s = systemPowerStatus();
    ASSERT_TRUE(s);
    // Wine reports no battery: never a reading that would send a notice.
    PowerNow p = powerNow(s);
    EXPECT_TRUE(p.percent < 0 || !p.onBattery) << int(s->acLineStatus) << " " << int(s->batteryFlag);
}

} // namespace
} // namespace orv
