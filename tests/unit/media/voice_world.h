/*
 * Lets voice-message tests run without real pauses, the real clipboard or the user's own folders.
 * SetUp replaces the timing and clipboard ports with recorders and points HOME and APPDATA into
 * the test's folder; TearDown undoes this. What the recorders store is guarded by one mutex, so
 * they may be called from other threads, and clip and pauses return copies. jobsOf groups the
 * messages that written decodes into one record per job.
 */
#pragma once
// The voice messages' world for tests: a virtual clock, the pauses recorded instead of slept, the
// clipboard, Documents and the configuration folder under the test's own folder.
#include "base/clock.h"
#include "core/config.h"
#include "media/base64.h"
#include "media/voice.h"
#include "unit/media/media_world.h"

#include <cstdlib>
#include <optional>

namespace orv::test {

class VoiceWorld : public MediaWorld {
protected:
    void SetUp() override {
        MediaWorld::SetUp();
        keepEnv("HOME", dir / "home");
        keepEnv("APPDATA", dir / "AppData");
        // The pause is only noted and the clock does not move; a test that needs time to pass
        // advances it in onSleep, which gets the number of pauses so far. The hook is copied under
        // mu and called after unlocking, so it may use clip or pauses itself.
        setVoiceTiming({.clock = &clock, .sleep = [this](std::chrono::milliseconds d) {
                            std::function<void(int)> hook;
                            {
                                std::lock_guard lk(mu);
                                sleeps.push_back(static_cast<int>(d.count()));
                                hook = onSleep;
                            }
                            if (hook) hook(static_cast<int>(sleeps.size()));
                        }});
        mediaPorts().writeClipboard = [this](const std::string& t) {
            std::function<void()> hook;
            {
                std::lock_guard lk(mu);
                clipboard.push_back(t);
                hook = onClipboard;
            }
            if (hook) hook();
            return true;
        };
        std::lock_guard lk(cfgMu);
        savedSave = cfg.SaveVoiceText;
        cfg.SaveVoiceText = false;
    }
    void TearDown() override {
        vnForgetJobs();
        MediaWorld::TearDown();
        // The installed sleep port captures this, so it has to go before the fixture does.
        setVoiceTiming({});
        for (auto& [name, old] : env) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::lock_guard lk(cfgMu);
        cfg.SaveVoiceText = savedSave;
    }
    void keepEnv(const std::string& name, const std::filesystem::path& value) {
        const char* v = std::getenv(name.c_str());
        // The old value is copied because setenv may invalidate the pointer that getenv returned;
        // nullopt marks a variable that was not set and has to be unset again.
        env.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void noPhone() {
        std::lock_guard lk(clientsMu);
        clients.clear();
        lastActive = nullptr;
    }
    // What the PC wrote to the phone, decoded.
    std::vector<Msg> written() {
        std::vector<Msg> out;
        for (const auto& l : conn->take())
            if (auto m = decodeMsg(l)) out.push_back(*m);
        return out;
    }
    // The bytes of each job sent, in order, rebuilt from its pieces; with the job's name.
    struct Sent {
        std::string id, name, bytes;
        std::int64_t pieces = 0, endN = -1;
    };
    static std::vector<Sent> jobsOf(const std::vector<Msg>& ms) {
        std::vector<Sent> out;
        for (const auto& m : ms) {
            if (m.T != "vn") continue;
            // A change of ID opens a new record, so messages with the IDs a, a, b, a give three
            // records, not two.
            if (out.empty() || out.back().id != m.ID) out.push_back({.id = m.ID, .name = m.Name});
            if (m.Key == "data") {
                // Text that is not base64 becomes a marker, so a comparison of bytes fails instead
                // of the piece vanishing.
                out.back().bytes += m.Au.empty() ? std::string() : unbase64(m.Au).value_or("<bad>");
                out.back().pieces++;
            }
            if (m.Key == "end") out.back().endN = m.N;
        }
        return out;
    }
    std::vector<std::string> clip() {
        std::lock_guard lk(mu);
        return clipboard;
    }
    std::vector<int> pauses() {
        std::lock_guard lk(mu);
        return sleeps;
    }

    VirtualClock clock;
    std::vector<std::string> clipboard;
    std::vector<int> sleeps;
    std::function<void(int)> onSleep;
    std::function<void()> onClipboard;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool savedSave = false;
};

} // namespace orv::test
