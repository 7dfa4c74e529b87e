#pragma once
// The file sender's and the speaker's world for tests: the media ports recorded, a signed-in phone
// on a fake connection, and a scripted phone that answers what the PC sends.
#include "link/client.h"
#include "link/msg.h"
#include "link/status.h"
#include "media/filesend.h"
#include "media/ports.h"
#include "unit/fakes/fake_conn.h"
#include "unit/fakes/log_capture.h"

#include "base/file.h"
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace orv::test {

// Tasks under way; the last one to end wakes a waiter.
class TaskCount {
public:
    void begin() {
        std::lock_guard lk(mu_);
        ++n_;
    }
    void end() {
        std::lock_guard lk(mu_);
        if (--n_ == 0) cv_.notify_all();
    }
    bool waitNone(std::chrono::milliseconds most) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, most, [&] { return n_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

class MediaWorld : public ::testing::Test {
protected:
    void SetUp() override {
        saved = mediaPorts();
        auto& m = mediaPorts();
        m.previewSet = [this](const std::string& t, bool sticky, int ms) {
            std::lock_guard lk(mu);
            lines.push_back(t + (sticky ? "|sticky" : "|" + std::to_string(ms)));
            if (onLine) onLine(t);
        };
        m.pushState = [this] { pushes++; };
        m.refreshStatus = [this] { refreshes++; };
        m.isBluetooth = [this](const ClientPtr&) { return bluetooth.load(); };
        m.volumeNow = [this] { return volume.load(); };
        m.setVolume = [this](int v) {
            volume = v;
            return true;
        };
        // Counted, so the ports are put back only once every task of the test has ended.
        m.startTask = [tasks = tasks](std::string label, std::function<void()> fn) {
            tasks->begin();
            startTask(std::move(label), [tasks, fn = std::move(fn)] {
                struct End {
                    TaskCount& t;
                    ~End() { t.end(); }
                } end{*tasks};
                fn();
            });
        };
        m.islandPoke = [this] { pokes++; };
        m.capture = [](const StopSignal&, const CaptureCallback&) -> Status { return fail("no device"); };
        std::tie(phone, conn) = fakeClient();
        phone->device = "Pixel";
        phone->proto = 7;
        phone->authed = true;
        {
            std::lock_guard lk(clientsMu);
            clients = {phone};
            lastActive = phone;
        }
        phoneLang.store("");
        // Far past any real wait: a loaded sanitizer run can take seconds over a few large chunks.
        // Tests of the time-outs set short ones of their own.
        setFxTimeouts({std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(20)});
        dir = std::filesystem::temp_directory_path() /
              ("orv-media-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        stopPhone();
        waitIdle();
        EXPECT_TRUE(tasks->waitNone(std::chrono::seconds(10))) << "a media task outlived its test";
        {
            std::lock_guard lk(clientsMu);
            clients.clear();
            lastActive = nullptr;
        }
        mediaPorts() = saved;
        std::filesystem::remove_all(dir);
    }

public:
    // The scripted phone: sees every "fx" the PC writes, answers through reply().
    void runPhone(std::function<void(const Msg&)> answer) {
        phoneRuns = true;
        phoneThread = std::thread([this, answer] {
            // After the stop, what was written before it is still read.
            for (bool last = false; !last;) {
                last = !phoneRuns;
                auto ls = conn->take();
                for (const auto& l : ls) {
                    auto m = decodeMsg(l);
                    if (!m) continue;
                    {
                        std::lock_guard lk(mu);
                        sent.push_back(*m);
                    }
                    answer(*m);
                }
                if (ls.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    void stopPhone() {
        phoneRuns = false;
        if (phoneThread.joinable()) phoneThread.join();
    }
    void reply(Msg m) {
        m.T = "fx";
        fxFromPhone(phone, m);
    }
    // An answer that acknowledges every chunk at once and saves at the end.
    void answerAll(const Msg& m) {
        if (m.Key == "start") reply({.Key = "ready", .ID = m.ID});
        if (m.Key == "data") reply({.Key = "ack", .N = m.N, .ID = m.ID});
        if (m.Key == "end") reply({.Text = "Download", .Key = "saved", .ID = m.ID});
    }
    void waitIdle() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fxBusyNow() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_FALSE(fxBusyNow());
    }
    std::vector<std::string> shown() {
        std::lock_guard lk(mu);
        return lines;
    }
    bool shows(const std::string& part) {
        for (const auto& l : shown())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<Msg> sentOf(const std::string& key) {
        std::lock_guard lk(mu);
        std::vector<Msg> out;
        for (const auto& m : sent)
            if (m.Key == key) out.push_back(m);
        return out;
    }
    std::filesystem::path file(const std::string& name, std::size_t size, char fill = 'x') {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << std::string(size, fill);
        return p;
    }

    MediaPorts saved;
    std::shared_ptr<TaskCount> tasks = std::make_shared<TaskCount>();
    ClientPtr phone;
    std::shared_ptr<FakeConn> conn;
    std::filesystem::path dir;
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<Msg> sent;
    std::function<void(const std::string&)> onLine;
    std::atomic<int> pushes{0}, refreshes{0}, pokes{0}, volume{50};
    std::atomic<bool> bluetooth{false}, phoneRuns{false};
    std::thread phoneThread;
    LogCapture log;
};

} // namespace orv::test
