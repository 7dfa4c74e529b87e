#pragma once
// The start-up diagnostics in the log and the problem report: a summary of this PC and the end of
// the log, to the Desktop, the clipboard and a prepared e-mail.
#include "base/error.h"
#include "base/port.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

inline constexpr std::string_view supportAddress = "support@orvalesca.com";
inline constexpr std::string_view reportFileName = "Orvalesca-report.txt";
inline constexpr std::size_t mailBodyLimit = 1600;

// What the report and the diagnostics reach outside this module; the composition root fills every
// member.
struct ReportPorts {
    Port<std::string()> hostname{"report.hostname"};
    Port<std::string()> windowsName{"report.windowsName"};
    Port<std::string()> webView2Version{"report.webView2Version"}; // "" when none
    Port<std::string()> btStatus{"report.btStatus"};               // "" until Bluetooth reported
    Port<std::int64_t()> phonesConnected{"report.phonesConnected"};
    Port<bool()> isPackaged{"report.isPackaged"};
    Port<bool()> firewallRuleExists{"report.firewallRuleExists"};
    // PowerShell's output (what there is, also on a failure) and how the run ended.
    Port<std::pair<std::string, Status>(const std::string& script)> runPowerShell{"report.runPowerShell"};
    // Kept out of the clipboard history and the cloud: the report holds dictated text.
    Port<bool(const std::string&)> writeClipboardPrivate{"report.writeClipboardPrivate"};
    Port<std::optional<std::filesystem::path>()> desktopDir{"report.desktopDir"};
    Port<Status(const std::string& link)> openMail{"report.openMail"};
    Port<void(const std::string& title, const std::string& text)> messageBox{"report.messageBox"};
    Port<void()> openLogFolder{"report.openLogFolder"};
    Port<void(const std::filesystem::path&)> showInExplorer{"report.showInExplorer"};
};
ReportPorts& reportPorts();

// "Windows 11 (build 22631.4460, x64)": 11 from build 22000 on, the update revision when known.
std::string windowsNameFor(std::uint32_t build, std::optional<std::uint32_t> revision);
inline bool isWindows11Build(std::uint32_t build) {
    return build > 21999;
}

std::string systemSummary();
// The last n lines of a log file, read from its end; trailing line breaks are dropped. "(no log)"
// when it cannot be read.
std::string logTailOf(const std::filesystem::path& file, std::size_t n);
// The same of this run's log in the configuration folder.
std::string logTail(std::size_t n);

// A query component with every byte but the unreserved ones escaped, spaces as "%20".
std::string mailEscape(std::string_view s);
// The prepared mail's body, cut to 1600 bytes on a character boundary.
std::string mailBody(const std::string& description, const std::string& summary, const std::string& tail);
std::string mailLink(const std::string& body);

// The report file; an empty path on failure.
std::filesystem::path saveReport(const std::string& description, const std::string& full);
void openBugReport(const std::string& description);
void showReport();

void logNetworkDiag();

// The system's facts and tools (outside Windows: empty answers and refusals).
bool isWindows11();
std::string windowsName();
// The runtime's version from its client key; "" when none is installed.
std::string webView2Version();
std::optional<std::filesystem::path> desktopFolder();
Status openMailLink(const std::string& link);
// Explorer by its full path, the file selected; not awaited.
void showInExplorer(const std::filesystem::path& file);
// PowerShell by its full path, hidden, its output read while it runs, ended after 30 s.
std::pair<std::string, Status> runPowerShell(const std::string& script);
// Test hook: forgets the report saved in this run.
void resetReportForTests();

} // namespace orv
