/*
 * Builds small folder trees on disk, packs them with zipFolder and reads the archives back through
 * libzip and, where it is installed, through unzip. Each test works in a directory of its own,
 * which put fills and TearDown removes. The tests of a refusal expect an exact error text and an
 * output folder left empty, so a half-written archive would fail them too. Tests that need an
 * unreadable entry drop the overriding capabilities first, and skip when the process can read it
 * all the same.
 */
#include "base/file.h"
#include "media/filesend.h"
#include "media/walk.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;

bool haveUnzip() {
    return std::system("command -v unzip >/dev/null 2>&1") == 0;
}
const char* const noUnzip = "unzip is not installed (scripts/setup installs it): only libzip read the archive back";

// Root reads a file of mode 0 only through its capabilities that override file permissions. This
// thread's effective set loses them (they stay permitted) until the guard ends.
class NoPermissionOverride {
public:
    // Version 3 of the capability structure spreads 64 bits over two words; both capabilities have
    // numbers below 32, so only the first word changes. The 0 in the header means the calling
    // thread. If either call fails, dropped_ stays false and the destructor restores nothing.
    NoPermissionOverride() {
        if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
        __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
        less[0].effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH));
        dropped_ = ::syscall(SYS_capset, &hdr_, less) == 0;
    }
    ~NoPermissionOverride() {
        if (dropped_) (void)::syscall(SYS_capset, &hdr_, saved_);
    }
    // A copy would give the capabilities back when it ended, while the first guard is still meant
    // to hold them off.
    NoPermissionOverride(const NoPermissionOverride&) = delete;
    NoPermissionOverride& operator=(const NoPermissionOverride&) = delete;

private:
    __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

class ZipFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs apart; remove_all clears what an
        // earlier run with the same id may have left.
        dir = fs::temp_directory_path() / ("orv-zip-" + std::to_string(::getpid()) + "-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
    }
    void TearDown() override {
        // Only dir itself gets its rights back here. A test that locks a folder below it must
        // unlock that folder before it ends, or remove_all cannot empty it.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir);
    }
    void put(const std::string& rel, const std::string& bytes) {
        auto p = dir / u8path(rel);
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the test goes on.
        std::ofstream(p, std::ios::binary) << bytes;
    }
    struct Entry {
        std::string bytes;
        zip_uint64_t size;
        time_t mtime;
        bool utf8;
    };
    // Every entry in archive order, read back with libzip.
    std::vector<std::pair<std::string, Entry>> readBack(const fs::path& zipPath) {
        int err = 0;
        zip_t* za = zip_open(pathText(zipPath).c_str(), ZIP_RDONLY, &err);
        EXPECT_NE(za, nullptr);
        std::vector<std::pair<std::string, Entry>> out;
        if (!za) return out;
        for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
            zip_stat_t st;
            zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
            Entry e{{}, st.size, st.mtime, false};
            zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
            std::array<char, 8192> buf;
            for (zip_int64_t n; f && (n = zip_fread(f, buf.data(), buf.size())) > 0;)
                e.bytes.append(buf.data(), static_cast<std::size_t>(n));
            if (f) zip_fclose(f);
            // st.name points into memory of the open archive, so it is copied into the pair before
            // zip_close.
            out.emplace_back(st.name, e);
        }
        zip_close(za);
        return out;
    }
    fs::path dir;
};

TEST_F(ZipFolder, NamesOrderSizesAndTimesRoundTrip) {
    put("Fotos/b.txt", "bee");
    put("Fotos/A.txt", "upper");
    put("Fotos/a.txt", std::string(100000, 'a'));
    put("Fotos/ünïcødé שלום.txt", "utf8");
    // The length is given because the text starts with a zero byte; without it the string would
    // end there and be empty.
    put("Fotos/sub/deep/x.bin", std::string("\0\1\2", 3));
    fs::create_directories(dir / "Fotos/empty");
    // Fifty hours back is far outside the tolerance of two seconds below, so an archive stamped
    // with the time of packing would fail.
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(50);
    fs::last_write_time(dir / "Fotos/b.txt", when);

    auto z = zipFolder(dir / "Fotos", dir / "out");
    ASSERT_TRUE(z) << z.error().message();
    EXPECT_EQ(z->parent_path(), dir / "out");
    EXPECT_TRUE(z->filename().string().starts_with("folder-"));
    auto entries = readBack(*z);
    std::vector<std::string> names;
    for (const auto& [n, e] : entries)
        names.push_back(n);
    // The order expected is that of the bytes: 'A' (0x41) comes before 'a' (0x61), and the 'ü',
    // which starts with 0xC3 in UTF-8, after every ASCII name. Each folder has an entry of its own
    // ending in a slash, ahead of its contents, which is how the empty one survives.
    EXPECT_EQ(names, (std::vector<std::string>{"Fotos/", "Fotos/A.txt", "Fotos/a.txt", "Fotos/b.txt", "Fotos/empty/",
                                               "Fotos/sub/", "Fotos/sub/deep/", "Fotos/sub/deep/x.bin",
                                               "Fotos/ünïcødé שלום.txt"}));
    std::map<std::string, Entry> by(entries.begin(), entries.end());
    EXPECT_EQ(by["Fotos/a.txt"].bytes, std::string(100000, 'a'));
    EXPECT_EQ(by["Fotos/a.txt"].size, 100000u);
    EXPECT_EQ(by["Fotos/sub/deep/x.bin"].bytes, std::string("\0\1\2", 3));
    EXPECT_EQ(by["Fotos/ünïcødé שלום.txt"].bytes, "utf8");
    auto want = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(when)));
    // ZIP times have two-second steps.
    EXPECT_NEAR(static_cast<double>(by["Fotos/b.txt"].mtime), static_cast<double>(want), 2.0);

    // Debian's unzip agrees, and extracts the same tree.
    if (!haveUnzip()) GTEST_SKIP() << noUnzip;
    auto to = dir / "unzipped";
    // The -o makes unzip overwrite without asking; a question would leave the test waiting for
    // input.
    std::string cmd = "unzip -q -o " + z->string() + " -d " + to.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(*readFile(to / "Fotos/a.txt"), std::string(100000, 'a'));
    EXPECT_EQ(*readFile(to / u8path("Fotos/ünïcødé שלום.txt")), "utf8");
    EXPECT_TRUE(fs::is_directory(to / "Fotos/empty"));
    cmd = "unzip -tq " + z->string() + " >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Links are never followed: neither a loop back to the folder nor files outside it.
TEST_F(ZipFolder, LinksAreNotFollowed) {
    put("Docs/real.txt", "in");
    put("outside/secret.txt", "out");
    fs::create_directory_symlink(dir / "Docs", dir / "Docs/loop");
    fs::create_directory_symlink(dir / "outside", dir / "Docs/away");
    fs::create_symlink(dir / "outside/secret.txt", dir / "Docs/secret-link.txt");
    // Opening a named pipe for reading blocks until a writer comes, so packing it like a file
    // would hang the test.
    ASSERT_EQ(::mkfifo((dir / "Docs/pipe").c_str(), 0600), 0);
    auto z = zipFolder(dir / "Docs", dir / "out");
    ASSERT_TRUE(z) << z.error().message();
    std::vector<std::string> names;
    for (const auto& [n, e] : readBack(*z))
        names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"Docs/", "Docs/real.txt"}));
}

// A file that cannot be read fails the folder instead of reaching the phone empty.
TEST_F(ZipFolder, AnUnreadableFileFailsTheFolder) {
    put("Box/ok.txt", "ok");
    put("Box/locked.txt", "no");
    fs::permissions(dir / "Box/locked.txt", fs::perms::none);
    NoPermissionOverride asAUser;
    // The open is tried after the guard took effect: if it still succeeds, the folder would pack
    // normally and the expected error could not appear.
    if (std::ifstream(dir / "Box/locked.txt")) GTEST_SKIP() << "this process reads a file of mode 0 and cannot stop";
    auto z = zipFolder(dir / "Box", dir / "out");
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().message(), "cannot read Box/locked.txt");
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// An entry the system will not describe (here: in a folder that may be listed but not searched)
// fails the folder, instead of a smaller ZIP that the phone then reports saved.
TEST_F(ZipFolder, AnEntryThatCannotBeExaminedFailsTheFolder) {
    put("Box/ok.txt", "ok");
    put("Box/sub/hidden.txt", "no");
    // Without the execute bit the names in sub can still be listed, but looking up anything inside
    // it fails.
    fs::permissions(dir / "Box/sub", fs::perms::owner_read | fs::perms::owner_write);
    Result<fs::path> z = fail("not run");
    bool examinable = false;
    {
        NoPermissionOverride asAUser;
        std::error_code ec;
        (void)fs::symlink_status(dir / "Box/sub/hidden.txt", ec);
        examinable = !ec;
        if (!examinable) {
            EXPECT_EQ(entryKind(dir / "Box/sub/hidden.txt"), EntryKind::unreadable);
            z = zipFolder(dir / "Box", dir / "out");
        }
    }
    // The rights come back before the first statement that can leave the test, so TearDown can
    // remove the tree on each path. The guard has ended by then as well.
    fs::permissions(dir / "Box/sub", fs::perms::owner_all);
    if (examinable) GTEST_SKIP() << "this process examines a folder it may not search and cannot stop";
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().message(), "cannot read Box/sub/hidden.txt");
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    EXPECT_EQ(entryKind(dir / "Box/none.txt"), EntryKind::missing);
    // A path that goes on below a plain file counts as missing, not as unreadable: nothing can
    // exist there.
    EXPECT_EQ(entryKind(dir / "Box/ok.txt/below"), EntryKind::missing);
}

// A folder is sent under its own name, also when the path ends in a separator.
TEST_F(ZipFolder, TheFolderIsNamedAfterItself) {
    put("Trail/a.txt", "a");
    EXPECT_EQ(folderName(dir / "Trail"), "Trail");
    EXPECT_EQ(folderName(fs::path(pathText(dir / "Trail") + "/")), "Trail");
    EXPECT_EQ(folderName("/"), "folder");
    auto z = zipFolder(fs::path(pathText(dir / "Trail") + "/"), dir / "out");
    ASSERT_TRUE(z) << z.error().message();
    std::vector<std::string> names;
    for (const auto& [n, e] : readBack(*z))
        names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"Trail/", "Trail/a.txt"}));
}

TEST_F(ZipFolder, MoreThanFourGiBInAllIsRefused) {
    put("Big/a.bin", "");
    put("Big/b.bin", "");
    fs::resize_file(dir / "Big/a.bin", fxMaxSize / 2);
    // The sizes are 2147483648 and 2147483649, together 4294967297: one byte over the limit,
    // though each file alone is well under it. Resizing makes sparse files, so hardly any disk is
    // used.
    fs::resize_file(dir / "Big/b.bin", fxMaxSize / 2 + 1);
    auto z = zipFolder(dir / "Big", dir / "out");
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().message(), "folder over 4294967296 bytes");
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// An entry of exactly 4 GiB needs Zip64 sizes: written by libzip, read back by it and by unzip.
TEST_F(ZipFolder, FourGiBEntryGoesAsZip64) {
    put("Huge/zero.bin", "");
    // The total may reach 4 GiB exactly: the entry after the big one is empty.
    put("Huge/tail.txt", "");
    std::error_code ec;
    fs::resize_file(dir / "Huge/zero.bin", fxMaxSize, ec);
    // The zeros take no room as a sparse file, but the archive is really written, so 64 MiB must
    // be free for it.
    if (ec || fs::space(dir).available < (64u << 20)) GTEST_SKIP() << "no room for a sparse 4 GiB file here";
    auto z = zipFolder(dir / "Huge", dir / "out");
    ASSERT_TRUE(z) << z.error().message();
    int err = 0;
    zip_t* za = zip_open(pathText(*z).c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    zip_stat_t st;
    ASSERT_EQ(zip_stat(za, "Huge/zero.bin", 0, &st), 0);
    // 4294967296 is one more than a 32-bit size field can hold, so a wrapped size would show up
    // here as 0.
    EXPECT_EQ(st.size, static_cast<zip_uint64_t>(fxMaxSize));
    ASSERT_EQ(zip_stat(za, "Huge/tail.txt", 0, &st), 0);
    EXPECT_EQ(st.size, 0u);
    zip_close(za);
    if (!haveUnzip()) GTEST_SKIP() << noUnzip;
    std::string cmd = "unzip -l " + z->string() + " | grep -q '4294967296 .*Huge/zero.bin'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    cmd = "unzip -l " + z->string() + " | grep -q ' 0 .*Huge/tail.txt'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(ZipFolder, OutboxCleanupTakesOnlyOldEntries) {
    auto box = dir / "outbox";
    fs::create_directories(box / "old-empty");
    fs::create_directories(box / "old-full");
    std::ofstream(box / "old-full" / "x") << "x";
    std::ofstream(box / "old.zip") << "x";
    std::ofstream(box / "new.zip") << "x";
    auto old = fs::file_time_type::clock::now() - std::chrono::minutes(61);
    // The times are set last, because creating x inside old-full gave that folder a new
    // modification time.
    for (auto n : {"old-empty", "old-full", "old.zip"})
        fs::last_write_time(box / n, old);
    cleanOutbox(box);
    EXPECT_FALSE(fs::exists(box / "old.zip"));
    EXPECT_FALSE(fs::exists(box / "old-empty"));
    // Age alone is not enough for a folder: this one is as old as old-empty but still holds a
    // file, so it stays.
    EXPECT_TRUE(fs::exists(box / "old-full"));
    EXPECT_TRUE(fs::exists(box / "new.zip"));
}

} // namespace
} // namespace orv::test
