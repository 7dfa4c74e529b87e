// The media adapters under Wine: folder packing with Windows names, links and a file another
// program holds open; loopback capture, which Wine has no device for, fails cleanly or stops.
#include "base/file.h"
#include "base/utf.h"
#include "base/win.h"
#include "media/capture.h"
#include "media/filesend.h"
#include "media/walk.h"

#include "windows/tempfolder.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

namespace orv {
namespace {

namespace fs = std::filesystem;

using test::tempFolder;

void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> namesIn(const fs::path& zipPath) {
    int err = 0;
    zip_t* za = zip_open(pathText(zipPath).c_str(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr) << err;
    std::vector<std::string> out;
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
        out.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    zip_close(za);
    return out;
}

TEST(MediaZip, WindowsNamesAndNoLinks) {
    auto dir = tempFolder(L"orv-media-zip");
    auto top = dir / widen("Fotos ünï שלום");
    put(top / L"a.txt", "a");
    put(top / widen("sub/ß.txt"), "ss");
    put(dir / L"outside" / L"secret.txt", "no");
    // A link to a folder outside, when the system lets us make one.
    bool linked = ::CreateSymbolicLinkW((top / L"away").c_str(), (dir / L"outside").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
    auto z = zipFolder(top, dir / L"out");
    ASSERT_TRUE(z) << z.error().message();
    EXPECT_EQ(namesIn(*z), (std::vector<std::string>{"Fotos ünï שלום/", "Fotos ünï שלום/a.txt", "Fotos ünï שלום/sub/",
                                                     "Fotos ünï שלום/sub/ß.txt"}))
        << (linked ? "with a link" : "no link could be made");
    fs::remove_all(dir);
}

// Another program holds a file open without sharing: the folder fails instead of carrying it empty.
TEST(MediaZip, AFileHeldOpenFailsTheFolder) {
    auto dir = tempFolder(L"orv-media-locked");
    put(dir / L"Box" / L"ok.txt", "ok");
    put(dir / L"Box" / L"locked.txt", "held");
    HANDLE h = ::CreateFileW((dir / L"Box" / L"locked.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto z = zipFolder(dir / L"Box", dir / L"out");
    ::CloseHandle(h);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().message(), "cannot read Box/locked.txt");
    EXPECT_TRUE(fs::is_empty(dir / L"out"));
    fs::remove_all(dir);
}

// A folder whose entries lie 260 characters and more deep goes whole: the walk reads the long
// form of every path, and a drive root is named after its drive.
TEST(MediaZip, DeepPathsGoWholeAndADriveRootHasAName) {
    auto dir = tempFolder(L"orv-media-deep");
    fs::path deep = dir / L"Deep";
    fs::create_directories(deep);
    std::wstring part(60, L'd');
    for (int i = 0; i < 5; ++i) {
        deep = longPath(deep / part);
        ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    }
    ASSERT_TRUE(deep.wstring().starts_with(L"\\\\?\\"));
    HANDLE h = ::CreateFileW((deep / L"far.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    ::WriteFile(h, "far", 3, &wrote, nullptr);
    ::CloseHandle(h);
    ASSERT_GE((deep / L"far.txt").wstring().size(), 4u + 260u) << "not deep enough to need the long form";
    EXPECT_EQ(entryKind(deep / L"far.txt"), EntryKind::file);
    auto z = zipFolder(dir / L"Deep", dir / L"out");
    ASSERT_TRUE(z) << z.error().message();
    std::string name = "Deep/";
    std::string p = narrow(part);
    for (int i = 0; i < 5; ++i) name += p + "/";
    auto names = namesIn(*z);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), name + "far.txt");
    EXPECT_EQ(names.size(), 7u);

    EXPECT_EQ(folderName(L"D:\\"), "D");
    EXPECT_EQ(folderName(L"D:\\Photos\\"), "Photos");
    EXPECT_EQ(folderName(L"\\\\server\\share\\"), "share");
    std::string leaf(250, 'f');
    EXPECT_EQ(pathText(longPath(u8path("C:\\a\\..\\b/" + leaf))), "\\\\?\\C:\\b\\" + leaf);
    EXPECT_EQ(pathText(longPath(u8path("\\\\server\\share\\" + leaf))), "\\\\?\\UNC\\server\\share\\" + leaf);
    EXPECT_EQ(pathText(longPath(L"C:\\short.txt")), "C:\\short.txt");
    // The library's own removal stops at the long paths: the deep end goes by hand.
    ::DeleteFileW((deep / L"far.txt").c_str());
    for (fs::path d = deep; d != dir / L"Deep" && d.has_relative_path(); d = d.parent_path())
        if (!::RemoveDirectoryW(d.c_str())) break;
    fs::remove_all(dir);
}

// Wine has no loopback device: the capture either fails at a named step with its HRESULT, or, where
// a device answers, runs until it is stopped.
TEST(MediaCapture, FailsAtANamedStepOrStops) {
    StopSignal stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.stop();
    });
    int packets = 0;
    auto s = loopbackCapture(stop, [&](const std::vector<float>&, int, int) { ++packets; });
    stopper.join();
    if (!s) {
        std::regex want("^(device enumerator|no playback device|audio client|mix format|initialize|capture client|start|"
                        "packet size|get buffer): 0x[0-9a-f]+$|^mix format not handled: .*$");
        EXPECT_TRUE(std::regex_match(s.error().message(), want)) << s.error().message();
    }
    std::printf("capture under this system: %s\n",
                (s ? "stopped after " + std::to_string(packets) + " packets" : s.error().message()).c_str());
}

} // namespace
} // namespace orv
