/*
 * Sends queued files to the phone one at a time. Callers turn paths into jobs; a single worker
 * pops each job, gives it a fresh inbox and the current stop count, and takes it through start,
 * ready, data against acks, end and saved. The phone's answers reach the waiting worker through
 * that inbox. Queue and running transfer are shared under fxMu, while a cancel raises fxStops and
 * wakes the inbox. A file that fails by itself lets the next one go, but a cancel or a lost,
 * absent or outdated phone empties the queue.
 */
#include "media/filesend.h"

#include "base/file.h"
#include "base/log.h"
#include "base/quoted.h"
#include "link/status.h"
#include "media/base64.h"
#include "media/ports.h"
#include "media/walk.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The answers of the phone for one transfer, and the wake-up of a cancel. Its lock is a leaf.
class FxInbox {
public:
    // Drops the new message when fxInboxCap are already waiting, so the phone's reader never
    // blocks here and the queue cannot grow without bound.
    void push(Msg m) {
        {
            std::lock_guard lk(mu_);
            if (q_.size() >= fxInboxCap) return;
            q_.push_back(std::move(m));
        }
        cv_.notify_all();
    }
    // The stop count changes outside this lock. Taking the lock once, even with nothing to do,
    // means a waiter has either yet to test the count or is already asleep and gets the
    // notification; without it the wake-up could fall between the two.
    void wake() {
        { std::lock_guard lk(mu_); }
        cv_.notify_all();
    }
    enum class Got { msg, timeout, cancel };
    // One answer, the cancel (the stop count moved past gen), or the time-out.
    Got wait(std::chrono::milliseconds d, std::uint64_t gen, Msg& out);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Msg> q_;
};

// Every fxStop counts; a transfer or a packing remembers the count it began under.
std::atomic<std::uint64_t> fxStops{0};

// The cancel is tested first, so it wins over an answer already queued and over a time-out. Only
// Got::msg fills out.
FxInbox::Got FxInbox::wait(std::chrono::milliseconds d, std::uint64_t gen, Msg& out) {
    std::unique_lock lk(mu_);
    bool woke = cv_.wait_for(lk, d, [&] { return !q_.empty() || fxStops.load() != gen; });
    if (fxStops.load() != gen) return Got::cancel;
    if (!woke) return Got::timeout;
    out = std::move(q_.front());
    q_.pop_front();
    return Got::msg;
}

// The internal key of a phone that left; never sent, and never taken from a phone.
const char* const lostKey = "lost";

// Everything the worker shares with callers; fxMu guards each field. The inbox is a shared_ptr so
// that a thread which copied it under the lock can still push after the worker has moved on.
struct FxState {
    std::mutex fxMu;
    std::deque<FxJob> fxQueue;
    bool fxBusy = false;
    std::int64_t fxSeq = 0;
    std::shared_ptr<FxInbox> fxInbox;
    std::optional<fxView> fxCur;
    ClientPtr fxPhoneTo; // the running transfer's phone; none between transfers
    std::string fxLast;
    std::chrono::steady_clock::time_point fxLastAt{};
    FxTimeouts times;
};
// Never destroyed, so a sender task still running at program exit does not meet a dead mutex or
// queue.
FxState& st = *new FxState;

// Removes only files marked temp, such as packed folders; a job that points at the user's own file
// leaves it in place.
void deleteTemps(const std::deque<FxJob>& jobs) {
    for (const auto& j : jobs)
        if (j.temp) (void)removeFile(j.path);
}

// A line on the island or bubble, and as the page's result line when asked.
void show(std::string_view key, std::string_view arg, int ms, bool asResult) {
    // With asResult this goes through fxSetLine, which locks fxMu, so show must not be called with
    // that mutex held. A duration of 0 sets previewSet's flag, as the progress line does.
    std::string line = fxText(key, arg);
    mediaPorts().previewSet(line, ms == 0, ms);
    if (asResult) fxSetLine(line);
}

// Marks failures that would hit every waiting job as well; fxWorker compares against it to decide
// whether to drop the queue.
const Error errFxStop("stop the queue");

// What one transfer needs at each step. The job is a reference to fxWorker's local, so a Transfer
// must not outlive that round of its loop.
struct Transfer {
    const FxJob& job;
    ClientPtr phone;
    std::shared_ptr<FxInbox> inbox;
    std::uint64_t gen;
    FxTimeouts times;
};

// Turns a reason word into the result line. Only a cancel or a lost phone returns errFxStop; after
// other reasons, such as "read" or "timeout", success is returned and the worker takes the next
// job.
Status failWith(const Transfer& t, const std::string& reason) {
    logf("send to phone: {} failed: {}", t.job.name, phoneText(reason));
    show("err_" + reason, t.job.name, 7000, true);
    if (reason == "cancelled" || reason == "lost") return fail(errFxStop);
    return {};
}

// One answer of the phone to this transfer: a message, or the reason the wait ended.
std::optional<Msg> await(Transfer& t, std::chrono::milliseconds d, const char* timeoutReason, std::string& reason) {
    // Loops past answers meant for another transfer. Each one skipped starts a new wait of d, so d
    // limits the silence between messages and not the whole call.
    for (;;) {
        Msg m;
        switch (t.inbox->wait(d, t.gen, m)) {
        case FxInbox::Got::cancel:
            t.phone->send(Msg{.T = "fx", .Key = "cancel", .ID = t.job.id});
            reason = "cancelled";
            return std::nullopt;
        case FxInbox::Got::timeout: reason = timeoutReason; return std::nullopt;
        case FxInbox::Got::msg: break;
        }
        if (m.Key == lostKey && m.ID.empty()) {
            reason = "lost";
            return std::nullopt;
        }
        // Phones send their answers without an id; one that names a transfer may only answer
        // that one, so a late answer of an earlier transfer does not feed this one.
        if (!m.ID.empty() && m.ID != t.job.id) continue;
        if (m.Key == "error") {
            reason = m.Error.empty() ? "error" : m.Error;
            return std::nullopt;
        }
        return m;
    }
}

// Reads up to n bytes, as many as the file gives.
std::size_t readSome(std::ifstream& in, char* buf, std::size_t n) {
    std::size_t got = 0;
    // A stream may give less than asked, so reading goes on until n bytes are there or the stream
    // stops. A result below n therefore means the end of the file or a read error.
    while (got < n && in) {
        in.read(buf + got, static_cast<std::streamsize>(n - got));
        got += static_cast<std::size_t>(in.gcount());
    }
    return got;
}

// Why a transfer ended early: the reason word of its "err_" line; nothing when it went through.
using Reason = std::optional<std::string>;

// Sends the file as numbered chunks and keeps a limited number unacknowledged. An empty file skips
// the loop and leaves chunks at 0, so "end" follows directly.
Reason sendChunks(Transfer& t, std::ifstream& in, std::int64_t size, std::int64_t& chunks) {
    auto win = fxWindowFor(mediaPorts().isBluetooth(t.phone));
    std::string buf(win.chunk, '\0');
    std::int64_t offset = 0, idx = 0, acked = -1;
    auto lastProgress = std::chrono::steady_clock::time_point{};
    bool first = true;
    Msg data{.T = "fx", .Key = "data", .ID = t.job.id};
    while (offset < size) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(win.chunk), size - offset));
        std::size_t got = readSome(in, buf.data(), want);
        if (got == 0) {
            logf("send to phone: read {}: {}", pathText(t.job.path), in.bad() ? "read error" : "unexpected EOF");
            t.phone->send(Msg{.T = "fx", .Key = "cancel", .ID = t.job.id});
            return "read";
        }
        data.N = idx;
        data.Au.clear();
        appendBase64(data.Au, std::string_view(buf.data(), got));
        t.phone->send(data);
        bool atEnd = offset + static_cast<std::int64_t>(got) >= size || got < want;
        // With a window of 2, chunk 0 gives 0 - (-1) = 1 and sending goes on; chunk 1 gives 2 and
        // waits until chunk 0 is acknowledged. After the last chunk the second condition waits for
        // every ack up to idx, so "end" is not sent early.
        while (idx - acked >= win.window || (atEnd && acked < idx)) {
            std::string reason;
            auto m = await(t, t.times.chunk, "timeout", reason);
            if (!m) return reason;
            // An ack for chunk N covers the ones before it as well, and the maximum keeps a late,
            // lower ack from moving the window back.
            if (m->Key == "ack") acked = std::max(acked, m->N);
        }
        offset += static_cast<std::int64_t>(got);
        auto now = std::chrono::steady_clock::now();
        // The first chunk reports at once, later ones at most every 400 ms, so a fast link does
        // not flood the page. With 131072 of 1,000,000 bytes sent, the integer division gives 13%.
        if (first || now - lastProgress > 400ms) {
            first = false;
            lastProgress = now;
            std::int64_t pct = offset * 100 / std::max<std::int64_t>(size, 1);
            {
                std::lock_guard lk(st.fxMu);
                if (st.fxCur) {
                    st.fxCur->sent = offset;
                    st.fxCur->pct = pct;
                    st.fxCur->queued = static_cast<std::int64_t>(st.fxQueue.size());
                }
            }
            mediaPorts().previewSet(fxText("progress", fmt::format("{}  {}%", t.job.name, pct)), true, 0);
            mediaPorts().pushState();
        }
        ++idx;
        // The file ended early: the short chunk went, "end" follows.
        if (got < want) break;
    }
    chunks = idx;
    return std::nullopt;
}

Reason transferOpen(Transfer& t, std::ifstream& in, std::int64_t size) {
    const FxJob& job = t.job;
    // Taken before the phone is asked, so the logged time and speed include the wait for its
    // "ready".
    auto started = std::chrono::steady_clock::now();
    mediaPorts().pushState();
    logf("send to phone: {} ({} bytes) to {}", job.name, size, phoneText(t.phone->device));
    show("sending", job.name, 0, false);

    t.phone->send(Msg{.T = "fx", .Key = "start", .Name = job.name, .ID = job.id, .Size = size});
    std::string reason;
    auto ready = await(t, t.times.ready, "noanswer", reason);
    if (!ready) return reason;
    if (ready->Key != "ready") return "noanswer";

    std::int64_t chunks = 0;
    if (auto r = sendChunks(t, in, size, chunks)) return r;

    t.phone->send(Msg{.T = "fx", .Key = "end", .N = chunks, .ID = job.id});
    for (;;) {
        // Other answers, such as a repeated ack, are passed over until "saved" arrives. The phone
        // may have stored the file under another name, and then that name is the one shown.
        auto m = await(t, t.times.saved, "noanswer", reason);
        if (!m) return reason;
        if (m->Key != "saved") continue;
        std::string saved = m->Name.empty() ? job.name : m->Name;
        // The lower bound of one millisecond keeps the speed below from dividing by zero.
        double secs = std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0.001);
        logf("send to phone: {} saved as {} in {} ({:.1f} s, {:.1f} MB/s)", job.name, orv::quoted(saved), phoneText(m->Text),
             secs, static_cast<double>(size) / 1e6 / secs);
        show("saved", saved, 6000, true);
        return std::nullopt;
    }
}

// Checks phone and file, then runs the transfer. Without a usable phone it returns errFxStop,
// since the other jobs would fail the same way; a file that is unreadable or too big returns
// success, so the queue goes on.
Status fxSendOne(const FxJob& job, std::uint64_t gen, const std::shared_ptr<FxInbox>& inbox) {
    ClientPtr phone = vnPhone();
    if (!phone) {
        show("nophone", "", 6000, true);
        return fail(errFxStop);
    }
    if (phone->proto.load() < fxMinProto) {
        show("old", "", 8000, true);
        return fail(errFxStop);
    }
    std::ifstream in(job.path, std::ios::binary);
    if (!in) {
        logf("send to phone: open {}: cannot be read", pathText(job.path));
        show("open", job.name, 6000, true);
        return {};
    }
    std::error_code ec;
    auto kind = entryKind(job.path);
    auto size = fs::file_size(job.path, ec);
    if (ec || kind == EntryKind::folder) {
        show("open", job.name, 6000, false);
        return {};
    }
    if (static_cast<std::int64_t>(size) > fxMaxSize) {
        show("big", job.name, 6000, true);
        return {};
    }
    FxTimeouts times;
    {
        // Published before "start" is sent: fxFromPhone drops answers until both the phone and the
        // view are set, so a quick "ready" would otherwise be lost. The time-outs are copied here
        // and stay fixed for this transfer.
        std::lock_guard lk(st.fxMu);
        st.fxPhoneTo = phone;
        st.fxCur = fxView{.name = job.name, .size = static_cast<std::int64_t>(size),
                          .queued = static_cast<std::int64_t>(st.fxQueue.size())};
        times = st.times;
    }
    Transfer t{job, phone, inbox, gen, times};
    // A cancel given while this transfer was being prepared stops it here.
    Reason r = fxStops.load() != gen ? Reason("cancelled") : transferOpen(t, in, static_cast<std::int64_t>(size));
    Status s = r ? failWith(t, *r) : Status{};
    {
        // With the view gone, fxState falls back to the result line just set.
        std::lock_guard lk(st.fxMu);
        st.fxCur.reset();
    }
    return s;
}

void fxWorker() {
    for (;;) {
        FxJob job;
        std::uint64_t gen = 0;
        std::shared_ptr<FxInbox> inbox;
        {
            std::lock_guard lk(st.fxMu);
            // Finding the queue empty and clearing fxBusy happen under one lock. queueJobs
            // therefore either adds its jobs in time for this worker or sees it idle and starts
            // another; none is left waiting without a worker.
            if (st.fxQueue.empty()) {
                st.fxBusy = false;
                st.fxCur.reset();
                st.fxPhoneTo = nullptr;
                st.fxInbox = nullptr;
                break;
            }
            job = std::move(st.fxQueue.front());
            st.fxQueue.pop_front();
            // The inbox and the stop count of this job exist from the moment it leaves the queue,
            // so a cancel during its first steps is not lost.
            gen = fxStops.load();
            inbox = std::make_shared<FxInbox>();
            st.fxInbox = inbox;
        }
        Status s = fxSendOne(job, gen, inbox);
        {
            std::lock_guard lk(st.fxMu);
            st.fxInbox = nullptr;
            // Kept, it would let this phone's leaving fail the next transfer, to another phone,
            // as "lost" until that one names its own phone.
            st.fxPhoneTo = nullptr;
        }
        // Runs after fxSendOne has returned and closed its stream, because Windows does not
        // normally delete a file that is still open.
        if (job.temp) (void)removeFile(job.path);
        if (!s && s.error().is(errFxStop)) fxDropQueue();
    }
    mediaPorts().pushState();
}

// Gives the jobs ids and appends them as one batch. packedUnder is the stop count from before
// packing began; without it the jobs are queued whatever was cancelled earlier.
void queueJobs(std::vector<FxJob> jobs, std::optional<std::uint64_t> packedUnder) {
    if (jobs.empty()) return;
    bool wasBusy = false, stopped = false;
    {
        std::lock_guard lk(st.fxMu);
        // Compared under the lock that fxStop holds while it counts and empties the queue. A stop
        // thus either shows in the count here or finds these jobs already queued and drops them.
        stopped = packedUnder && fxStops.load() != *packedUnder;
        if (!stopped) {
            std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count();
            for (auto& j : jobs) {
                // The sequence number keeps ids distinct within a run, even in the same second: a
                // time ending in 123456 and the seventh job give "f123456-7".
                j.id = fmt::format("f{}-{}", secs % 1000000, ++st.fxSeq);
                st.fxQueue.push_back(std::move(j));
            }
            wasBusy = st.fxBusy;
            st.fxBusy = true;
        }
    }
    if (stopped) {
        // Cancelled while its folders were being packed.
        deleteTemps(std::deque<FxJob>(jobs.begin(), jobs.end()));
        show("err_cancelled", "", 7000, true);
        return;
    }
    mediaPorts().pushState();
    // Started outside the lock. fxBusy is already true by now, so a second caller arriving here
    // does not start a second sender.
    if (!wasBusy) mediaPorts().startTask("file sender", fxWorker);
}

} // namespace

// Called by show on both the worker and the callers' threads. The push comes after the lock is
// released, so it is free to read fxState, which takes the same mutex.
void fxSetLine(const std::string& line) {
    {
        std::lock_guard lk(st.fxMu);
        st.fxLast = line;
        st.fxLastAt = std::chrono::steady_clock::now();
    }
    mediaPorts().pushState();
}

// Before Base64, Bluetooth has at most 2 × 16 KiB = 32 KiB in flight, other links 6 × 128 KiB =
// 768 KiB.
FxWindow fxWindowFor(bool bluetooth) {
    return bluetooth ? FxWindow{16384, 2} : FxWindow{131072, 6};
}

ClientPtr vnPhone() {
    std::lock_guard lk(clientsMu);
    // lastActive may still hold a client that has left the list, so being signed in is not enough;
    // it must also be found among the current clients.
    if (lastActive && lastActive->authed.load() &&
        std::find(clients.begin(), clients.end(), lastActive) != clients.end())
        return lastActive;
    for (const auto& c : clients)
        if (c->authed.load()) return c;
    return nullptr;
}

void sendFilesToPhone(const std::vector<std::string>& paths) {
    // Read before any folder is packed, which can take long; a cancel during packing changes the
    // count and queueJobs then discards the whole batch. A path that fails is skipped without
    // holding back the others.
    std::uint64_t gen = fxStops.load();
    std::vector<FxJob> jobs;
    for (const auto& text : paths) {
        fs::path p = u8path(text);
        std::string base = pathText(p.filename());
        switch (entryKind(p)) {
        case EntryKind::missing: logf("send to phone: {}: cannot be examined", text); continue;
        case EntryKind::unreadable:
            logf("send to phone: {}: cannot be read", text);
            show("open", base.empty() ? folderName(p) : base, 6000, true);
            continue;
        case EntryKind::folder: {
            base = folderName(p);
            show("zipping", base, 0, false);
            auto zipped = zipFolder(p);
            if (!zipped) {
                logf("send to phone: zip {}: {}", text, zipped.error().message());
                // On the page too: nothing reached the phone.
                show("zipfail", base, 6000, true);
                continue;
            }
            jobs.push_back(FxJob{.path = *zipped, .name = base + ".zip", .temp = true});
            break;
        }
        case EntryKind::file:
        case EntryKind::other: jobs.push_back(FxJob{.path = longPath(p), .name = base}); break;
        }
    }
    queueJobs(std::move(jobs), gen);
}

void queueFiles(std::vector<FxJob> jobs) { queueJobs(std::move(jobs), std::nullopt); }

void fxFromPhone(const ClientPtr& c, const Msg& m) {
    if (m.Key == lostKey) return; // only the disconnect clean-up says that
    std::shared_ptr<FxInbox> inbox;
    {
        std::lock_guard lk(st.fxMu);
        // Requires a running transfer with a published view and the very phone it goes to, so
        // answers from another phone or between transfers are ignored.
        if (!st.fxInbox || !st.fxCur || st.fxPhoneTo != c) return;
        inbox = st.fxInbox;
    }
    inbox->push(m);
}

// Wakes the transfer with the internal key instead of ending it here: await turns it into "lost",
// and the worker does its own clean-up.
void fxGone(const ClientPtr& c) {
    std::shared_ptr<FxInbox> inbox;
    {
        std::lock_guard lk(st.fxMu);
        if (!st.fxInbox || st.fxPhoneTo != c) return;
        inbox = st.fxInbox;
    }
    inbox->push(Msg{.T = "fx", .Key = lostKey});
}

void fxStop() {
    std::deque<FxJob> dropped;
    std::shared_ptr<FxInbox> inbox;
    {
        std::lock_guard lk(st.fxMu);
        // Counted before the wake-up below, since a waiter woken with the count unchanged would go
        // back to sleep. The running job's temporary file is left to the worker, which may still
        // be reading it.
        fxStops.fetch_add(1);
        dropped.swap(st.fxQueue);
        inbox = st.fxInbox;
    }
    deleteTemps(dropped);
    if (inbox) inbox->wake();
}

// Raises no stop count, so a transfer in progress and folders being packed carry on; only waiting
// jobs go.
void fxDropQueue() {
    std::deque<FxJob> dropped;
    {
        std::lock_guard lk(st.fxMu);
        dropped.swap(st.fxQueue);
    }
    deleteTemps(dropped);
}

std::optional<fxView> fxState() {
    std::lock_guard lk(st.fxMu);
    if (st.fxCur) {
        fxView v = *st.fxCur;
        // The stored number is refreshed only with the progress, so it is taken from the queue
        // again for each reader.
        v.queued = static_cast<std::int64_t>(st.fxQueue.size());
        return v;
    }
    if (!st.fxLast.empty() && std::chrono::steady_clock::now() - st.fxLastAt < 120s) return fxView{.line = st.fxLast};
    return std::nullopt;
}

std::size_t fxQueueLength() {
    std::lock_guard lk(st.fxMu);
    return st.fxQueue.size();
}

bool phoneFiles() {
    ClientPtr c = vnPhone();
    return c && c->proto.load() >= fxMinProto;
}

// Takes effect with the next transfer, because a running one works with its own copy.
void setFxTimeouts(const FxTimeouts& t) {
    std::lock_guard lk(st.fxMu);
    st.times = t;
}

bool fxBusyNow() {
    std::lock_guard lk(st.fxMu);
    return st.fxBusy;
}

} // namespace orv
