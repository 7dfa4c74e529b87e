/*
 * Builds a problem report, hands it to the user's mail program, and writes start-up diagnostics to
 * the log. openBugReport joins the description, the system summary and the end of the log, puts
 * the full text on the clipboard, saves it as a file and opens a mailto link with a shorter
 * version. The clipboard, mail program, Explorer and PowerShell are reached through reportPorts(),
 * whose members must be filled before use. The last saved path is kept under reportMu for
 * showReport.
 */
#include "core/report.h"

#include "base/file.h"
#include "base/log.h"
#include "base/utf.h"
#include "core/config.h"
#include "core/logfile.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>

namespace orv {

namespace {

const std::string programVersion = ORV_VERSION;
constexpr std::int64_t protocolVersion = 7;
// The end of the log read for a tail: lines are short, and the page thread waits for it.
constexpr std::uint64_t tailReadLimit = 4u << 20;

std::mutex reportMu;
std::filesystem::path lastReport;

std::string crlf(std::string_view s) {
    std::string out;
    // Guesses one line break per 32 characters: 3200 characters reserve 3300.
    out.reserve(s.size() + s.size() / 32);
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

} // namespace

ReportPorts& reportPorts() {
    // Built on the first call, so it is ready whenever it is asked for, and all callers share the
    // one set.
    static ReportPorts p;
    return p;
}

// Build 19045 with revision 3803 is shown as 19045.3803, and without a revision as 19045.
std::string windowsNameFor(std::uint32_t build, std::optional<std::uint32_t> revision) {
    // fmt, not string concatenation: GCC 12's optimiser gives a false -Wrestrict on the latter.
    std::string b = revision ? fmt::format("{}.{}", build, *revision) : std::to_string(build);
    return fmt::format("{} (build {}, x64)", isWindows11Build(build) ? "Windows 11" : "Windows 10", b);
}

std::string systemSummary() {
    auto& p = reportPorts();
    std::string wv = p.webView2Version();
    std::string bt = p.btStatus();
    return fmt::format("PC: {}, {}, WebView2 {}, typing method: {}, protocol {}, phones connected: {}, {}",
                       p.hostname(), p.windowsName(), wv.empty() ? "missing" : wv, getMode(), protocolVersion,
                       p.phonesConnected(), bt.empty() ? "Bluetooth: starting…" : bt);
}

std::string logTailOf(const std::filesystem::path& file, std::size_t n) {
    // Opening at the end makes tellg give the file's size; binary mode keeps offsets equal to byte
    // counts.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return "(no log)";
    std::streamoff size = in.tellg();
    if (size < 0) return "(no log)";
    std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), tailReadLimit);
    std::string buf;
    // Read backwards in blocks until n lines (after the trailing breaks) are in hand.
    std::uint64_t have = 0;
    const std::uint64_t block = 65536;
    while (have < take) {
        // A file of 150000 bytes is read at offset 84464, then at 18928, and last its first 18928
        // bytes.
        std::uint64_t step = std::min(block, take - have);
        std::uint64_t at = static_cast<std::uint64_t>(size) - have - step;
        std::string piece(step, '\0');
        in.seekg(static_cast<std::streamoff>(at));
        in.read(piece.data(), static_cast<std::streamsize>(step));
        // A short read, as when the file shrinks meanwhile, sets the stream's fail state; no
        // partial text is returned.
        if (!in) return "(no log)";
        buf.insert(0, piece);
        have += step;
        std::string_view body(buf);
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
            body.remove_suffix(1);
        // n lines hold only n - 1 breaks between them; the nth break proves that the earliest of
        // them is complete and not cut by the block's edge.
        if (static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) >= n) break;
    }
    std::string_view body(buf);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.remove_suffix(1);
    if (n == 0) return "";
    std::size_t start = body.size();
    std::size_t lines = 0;
    // Steps back from break to break; the nth one sits just before the wanted text. For "a\nb\nc"
    // and n = 2 the breaks are found at 3 and 1, so start is 2 and "b\nc" is returned. With fewer
    // than n breaks the text is taken from its beginning.
    while (start > 0) {
        std::size_t nl = body.rfind('\n', start - 1);
        if (nl == std::string_view::npos) {
            start = 0;
            break;
        }
        if (++lines == n) {
            start = nl + 1;
            break;
        }
        start = nl;
    }
    // A read that stopped at the limit starts inside a line: that part line goes.
    if (start == 0 && take < static_cast<std::uint64_t>(size)) {
        std::size_t nl = body.find('\n');
        start = nl == std::string_view::npos ? body.size() : nl + 1;
    }
    return std::string(body.substr(start));
}

std::string logTail(std::size_t n) {
    return logTailOf(configDir() / std::string(logFileName), n);
}

// Percent-encodes byte by byte, so a line break becomes %0A and a UTF-8 é becomes %C3%A9.
std::string mailEscape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        // Bytes above 127 can be negative as char, which would make u >> 4 a wrong index into hex.
        auto u = static_cast<unsigned char>(c);
        bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~';
        if (keep)
            out += c;
        else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

std::string mailBody(const std::string& description, const std::string& summary, const std::string& tail) {
    std::string body = fmt::format("What happened:\n{}\n\n(The full log is on your clipboard: paste it below with "
                                   "Ctrl+V, or attach {} from your Desktop.)\n\n---\nOrvalesca for Windows {}\n{}\n\n"
                                   "Log (last lines):\n{}",
                                   description, reportFileName, programVersion, summary, tail);
    // The log lines stand last in the body, so they are the first to be cut. The limit counts
    // bytes before mailEscape, which can triple them, so the finished link may be much longer.
    if (body.size() > mailBodyLimit) {
        body.resize(utf8Cut(body, mailBodyLimit));
        body += "\n…";
    }
    return body;
}

std::string mailLink(const std::string& body) {
    return "mailto:" + std::string(supportAddress) + "?subject=" + mailEscape("Orvalesca problem report") +
           "&body=" + mailEscape(body);
}

std::filesystem::path saveReport(const std::string& description, const std::string& full) {
    std::optional<std::filesystem::path> dir = reportPorts().desktopDir();
    if (!dir || dir->empty()) dir = configDir();
    std::filesystem::path file = *dir / std::string(reportFileName);
    std::string text = crlf(fmt::format("To: {}\nSubject: Orvalesca problem report\n\nWhat happened:\n{}\n\n---\n{}\n",
                                        supportAddress, description, full));
    // The empty path returned on failure is what later makes showReport open the log folder
    // instead.
    if (auto st = writeFileAtomic(file, text); !st) {
        logf("report file: {}", st.error().message());
        return {};
    }
    return file;
}

void openBugReport(const std::string& rawDescription) {
    auto& p = reportPorts();
    std::string description(trimAscii(rawDescription));
    std::string full = fmt::format("Orvalesca for Windows {}\n{}\n\n{}", programVersion, systemSummary(), logTail(400));
    if (!p.writeClipboardPrivate(full)) logf("report: couldn't put the report on the clipboard");
    std::filesystem::path saved = saveReport(description, full);
    {
        std::lock_guard lk(reportMu);
        // Stored even when the save failed, so that showReport does not point at an earlier
        // report.
        lastReport = saved;
    }
    // Only 25 log lines go into the mail, against 400 in the full report, because the body is
    // limited in size.
    std::string link = mailLink(mailBody(description, systemSummary(), logTail(25)));
    if (auto st = p.openMail(link); !st) {
        logf("report: {}", st.error().message());
        p.messageBox("Orvalesca", "Couldn't open your email app. The report is on the clipboard: paste it into an "
                                  "email to " +
                                      std::string(supportAddress));
    }
}

void showReport() {
    std::filesystem::path saved;
    {
        // The path is copied out so that the lock is not held while Explorer opens.
        std::lock_guard lk(reportMu);
        saved = lastReport;
    }
    if (saved.empty())
        reportPorts().openLogFolder();
    else
        reportPorts().showInExplorer(saved);
}

void logNetworkDiag() {
    auto& p = reportPorts();
    std::string wv = p.webView2Version();
    logf("diag: {}, WebView2 {}", p.windowsName(), wv.empty() ? "missing (the window can't open)" : wv);
    if (!p.isPackaged()) logf("diag: Windows Firewall rule for Orvalesca present: {}", p.firewallRuleExists());
    // The script sets its output to UTF-8 first, so that network adapter names with letters
    // outside ASCII survive.
    auto [out, st] = p.runPowerShell(
        "$ErrorActionPreference='SilentlyContinue';[Console]::OutputEncoding=[Text.Encoding]::UTF8;"
        "Get-NetConnectionProfile | ForEach-Object { 'network: ' + $_.InterfaceAlias + ' is ' + $_.NetworkCategory }");
    // A failure is logged but does not end the function: whatever output did arrive is still
    // logged below.
    if (!st) logf("diag: {}", st.error().message());
    std::string_view rest(out);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // Without a further break nl is npos and substr takes all that is left; trimming also
        // drops the \r of Windows line ends.
        std::string_view line = trimAscii(rest.substr(0, nl));
        if (!line.empty()) logf("diag: {}", line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
}

void resetReportForTests() {
    std::lock_guard lk(reportMu);
    // Back to the state of a fresh process, in which showReport opens the log folder.
    lastReport.clear();
}

} // namespace orv
