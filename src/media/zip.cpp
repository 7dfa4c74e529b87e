// Packing a folder for the phone: one ZIP file in the outbox, deflate, Zip64 where sizes need it.
#include "base/file.h"
#include "base/random.h"
#include "media/filesend.h"
#include "media/walk.h"

#include "core/config.h"

#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>

namespace orv {
namespace {

namespace fs = std::filesystem;

// State shared by the whole recursion: one archive handle and one sum of sizes, so the limit holds
// for the folder as a whole and not per subfolder.
struct Walk {
    zip_t* za;
    std::int64_t total = 0;
};

std::string zipError(zip_t* za) { return zip_strerror(za); }

// A time that can't be read becomes 0 and does not stop the packing.
std::time_t mtimeOf(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return 0;
    return std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t)));
}

Status addFile(Walk& w, const fs::path& path, const std::string& name) {
    const fs::path p = longPath(path);
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec) return fail(fmt::format("cannot read {}: {}", name, ec.message()));
    // Counted before compression and before the entry is added: the file that takes the sum past
    // fxMaxSize ends the walk, while a sum equal to it still passes.
    w.total += static_cast<std::int64_t>(size);
    if (w.total > fxMaxSize) return fail(fmt::format("folder over {} bytes", fxMaxSize));
    // An entry that could not be read would reach the phone empty, and the folder be called saved.
    if (!std::ifstream(p, std::ios::binary)) return fail(fmt::format("cannot read {}", name));
    // libzip reads the file's data only when zip_close writes the archive, so the file must stay
    // in place until then. Offset 0 with length -1 means the whole file.
    zip_source_t* src = zip_source_file(w.za, pathText(p).c_str(), 0, -1);
    if (!src) return fail(fmt::format("add {}: {}", name, zipError(w.za)));
    zip_int64_t idx = zip_file_add(w.za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        // The archive owns the source only once zip_file_add succeeds; on failure it is still ours
        // to free.
        zip_source_free(src);
        return fail(fmt::format("add {}: {}", name, zipError(w.za)));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    zip_set_file_compression(w.za, i, ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(w.za, i, mtimeOf(p), 0);
#ifndef _WIN32
    // The Unix mode goes in the upper 16 bits: permissions 0644 with the regular-file bit make
    // 0100644, shifted to 0x81A40000.
    auto perms = static_cast<zip_uint32_t>(fs::status(p, ec).permissions()) & 07777;
    if (!ec) zip_file_set_external_attributes(w.za, i, 0, ZIP_OPSYS_UNIX, (0100000u | perms) << 16);
#endif
    return {};
}

// Adds the folder's own entry first, so an empty folder is kept too, then its contents depth
// first. The name must end in "/": "Trip/" with a leaf "a" gives "Trip/a" for a file and "Trip/a/"
// for a subfolder. The first failure stops the whole walk.
Status addFolder(Walk& w, const fs::path& dir, const std::string& name) {
    zip_int64_t idx = zip_dir_add(w.za, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (idx < 0) return fail(fmt::format("add {}: {}", name, zipError(w.za)));
    zip_file_set_mtime(w.za, static_cast<zip_uint64_t>(idx), mtimeOf(longPath(dir)), 0);

    auto listed = folderEntries(dir);
    if (!listed) return fail(fmt::format("cannot read {}: {}", name, listed.error().message()));
    std::vector<std::pair<std::string, fs::path>> entries;
    for (const auto& leaf : *listed)
        entries.emplace_back(pathText(leaf), dir / leaf);
    // Listings come in no set order; sorting makes the entry order depend on the names alone.
    std::sort(entries.begin(), entries.end());

    for (const auto& [leaf, p] : entries) {
        std::string entry = name + leaf;
        switch (entryKind(p)) {
        case EntryKind::folder:
            if (auto s = addFolder(w, p, entry + "/"); !s) return s;
            break;
        case EntryKind::file:
            if (auto s = addFile(w, p, entry); !s) return s;
            break;
        // Gone since the listing, or a link, junction or special file: never followed.
        case EntryKind::missing:
        case EntryKind::other: break;
        // Left out, it would make a smaller folder that the phone reports saved.
        case EntryKind::unreadable: return fail(fmt::format("cannot read {}", entry));
        }
    }
    return {};
}

} // namespace

fs::path outboxDir() { return configDir() / "outbox"; }

Result<fs::path> zipFolder(const fs::path& folder, const fs::path& outbox) {
    if (auto s = makeDirs(outbox); !s) return fail(s.error());
    fs::path out = outbox / ("folder-" + randomHex(8) + ".zip");
    int code = 0;
    // ZIP_EXCL makes an existing file of that name an error instead of opening it for changes.
    zip_t* za = zip_open(pathText(out).c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (!za) {
        zip_error_t e;
        zip_error_init_with_code(&e, code);
        Error err(fmt::format("create {}: {}", pathText(out.filename()), zip_error_strerror(&e)));
        zip_error_fini(&e);
        return fail(err);
    }
    Walk w{za};
    // The base is the folder's parent: every name begins with the folder's own.
    Status s = addFolder(w, folder, folderName(folder) + "/");
    if (!s) {
        zip_discard(za);
        removeFile(out);
        return fail(s.error());
    }
    // Compressing and writing happen here, so a file that vanished since the walk fails now. A
    // failed close leaves the handle open: its error text must be taken before zip_discard frees
    // it.
    if (zip_close(za) != 0) {
        Error err(fmt::format("write {}: {}", pathText(out.filename()), zipError(za)));
        zip_discard(za);
        removeFile(out);
        return fail(err);
    }
    return out;
}

void cleanOutbox(const fs::path& outbox) {
    std::error_code ec;
    auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Removal waits until the listing is over, so the folder doesn't change under the iterator.
    std::vector<fs::path> old;
    for (fs::directory_iterator it(outbox, ec), end; !ec && it != end; it.increment(ec)) {
        auto t = fs::last_write_time(it->path(), ec);
        if (!ec && t < cutoff) old.push_back(it->path());
        ec.clear();
    }
    // A folder goes only when it is empty: remove, never remove_all.
    for (const auto& p : old)
        fs::remove(p, ec);
}

} // namespace orv
