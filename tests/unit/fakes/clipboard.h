/*
 * Keeps the clipboard as an ordered list of entries behind one mutex. A successful open() starts a
 * session and remembers its thread; the calls that read or change the contents through the port
 * then run check(), which counts a violation instead of failing the call, so a test has to look at
 * violations itself. The test's own userCopy, snapshot and has need no session.
 */
#pragma once
// A clipboard with formats in order, registered formats, a sequence number, other programs
// holding it open, and a check that every session stays on the thread that opened it.
#include "typing/ports.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orv::fake {

class FakeClipboard final : public ClipboardPort {
public:
    struct Entry {
        std::uint32_t format = 0;
        std::vector<std::uint8_t> bytes;
        std::optional<std::size_t> reported; // a size larger than the bytes held, for huge clipboards
    };

    bool open() override {
        std::lock_guard lk(mu);
        ++openCalls;
        // A refused open uses up one of heldElsewhere: with 2 and no session running, two opens
        // fail and the third succeeds.
        if (isOpen || heldElsewhere > 0) {
            if (heldElsewhere > 0) --heldElsewhere;
            return false;
        }
        isOpen = true;
        opener = std::this_thread::get_id();
        ++sessions;
        return true;
    }
    void close() override {
        std::lock_guard lk(mu);
        check();
        isOpen = false;
    }
    bool empty() override {
        std::lock_guard lk(mu);
        check();
        items.clear();
        ++seq;
        return true;
    }
    std::vector<std::uint32_t> formats() override {
        std::lock_guard lk(mu);
        check();
        std::vector<std::uint32_t> out;
        for (const auto& e : items)
            out.push_back(e.format);
        return out;
    }
    std::optional<std::size_t> dataSize(std::uint32_t f) override {
        std::lock_guard lk(mu);
        check();
        // A reported size wins over the real one, so a test can claim a huge item without
        // allocating it; data() still returns the bytes held.
        for (const auto& e : items)
            if (e.format == f) return e.reported ? *e.reported : e.bytes.size();
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> data(std::uint32_t f) override {
        std::lock_guard lk(mu);
        check();
        for (const auto& e : items)
            if (e.format == f) return e.bytes;
        return std::nullopt;
    }
    bool setData(std::uint32_t f, std::span<const std::uint8_t> bytes) override {
        std::lock_guard lk(mu);
        check();
        // A refused format returns before the items or seq change.
        if (refuse.count(f)) return false;
        // A format already present is overwritten in place, so it keeps its position in formats().
        for (auto& e : items)
            if (e.format == f) {
                e.bytes.assign(bytes.begin(), bytes.end());
                ++seq;
                return true;
            }
        items.push_back({f, {bytes.begin(), bytes.end()}, std::nullopt});
        ++seq;
        return true;
    }
    std::uint32_t registerFormat(std::string_view name) override {
        std::lock_guard lk(mu);
        ++registerCalls;
        // A known name gets its old number back, and only a new one advances nextFormat: the first
        // name gets 0xC000, the second 0xC001.
        auto [it, fresh] = registered.try_emplace(std::string(name), nextFormat);
        if (fresh) ++nextFormat;
        return it->second;
    }
    std::uint32_t sequence() override {
        std::lock_guard lk(mu);
        return seq;
    }
    void sleep(Duration) override { ++sleeps; }

    // Another program replaces the clipboard.
    void userCopy(std::vector<Entry> e) {
        std::lock_guard lk(mu);
        items = std::move(e);
        // Moves seq without a session, so code that remembered the old number can tell that the
        // contents changed.
        seq += 2;
    }
    std::vector<Entry> snapshot() {
        std::lock_guard lk(mu);
        return items;
    }
    bool has(std::uint32_t f) {
        std::lock_guard lk(mu);
        for (const auto& e : items)
            if (e.format == f) return true;
        return false;
    }

    std::mutex mu;
    std::vector<Entry> items;
    std::uint32_t seq = 1;
    bool isOpen = false;
    std::thread::id opener;
    int heldElsewhere = 0; // the next opens that fail
    std::set<std::uint32_t> refuse;
    std::map<std::string, std::uint32_t> registered;
    std::uint32_t nextFormat = 0xC000;
    int registerCalls = 0;
    int openCalls = 0;
    int sessions = 0;
    int sleeps = 0;
    int violations = 0; // calls outside a session or from another thread

private:
    void check() {
        // Callers already hold mu, which is not recursive, so this must not lock. The opener
        // outlives close(), hence the separate isOpen test.
        if (!isOpen || opener != std::this_thread::get_id()) ++violations;
    }
};

} // namespace orv::fake
