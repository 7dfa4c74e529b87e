/*
 * Picks the interface language and translates the program's own texts, with English as the
 * fallback throughout. tr asks uiLanguage for the shown language on each call, so a changed
 * setting applies from the next lookup, and trIn then searches a dictionary parsed from the
 * embedded table on first need. The page takes another route: localizeUI pastes the raw table into
 * the HTML.
 */
#include "ui/i18n.h"

#include "base/log.h"
#include "core/config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace orv {

namespace {

using Dict = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Parsed once; a table that does not parse leaves every text English.
const Dict& uiDict() {
    static std::once_flag uiDictOnce;
    static Dict* dict = new Dict; // never destroyed: tr may run on a task at exit
    std::call_once(uiDictOnce, [] {
        // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object
        // test below.
        auto j = nlohmann::json::parse(uiI18N(), nullptr, false);
        if (!j.is_object()) {
            logLine("i18n: the translation table does not parse; texts stay English");
            return;
        }
        for (auto& [lang, entries] : j.items()) {
            if (!entries.is_object()) continue;
            auto& m = (*dict)[lang];
            for (auto& [k, v] : entries.items())
                if (v.is_string()) m.emplace(k, v.get<std::string>());
        }
    });
    return *dict;
}

} // namespace

bool knownUILang(std::string_view l) {
    return std::find(uiLangs.begin(), uiLangs.end(), l) != uiLangs.end();
}

UILanguage chooseUILanguage(std::string_view stored, std::string_view system) {
    UILanguage u;
    if (knownUILang(stored)) u.set = std::string(stored);
    if (!u.set.empty())
        u.shown = u.set;
    else if (knownUILang(system))
        u.shown = std::string(system);
    else
        u.shown = "en";
    return u;
}

std::string langFromLangID(std::uint16_t langid) {
    // The mask drops the sublanguage bits, so regional variants share a case: 0x0C0A becomes 0x0A,
    // "es".
    switch (langid & 0x3ff) {
    case 0x01: return "ar";
    case 0x0a: return "es";
    case 0x0d: return "he";
    case 0x19: return "ru";
    default: return "en";
    }
}

UILanguage uiLanguage() {
    std::string stored;
    {
        std::lock_guard lk(cfgMu);
        stored = cfg.UILang;
    }
    // Windows is asked only when the setting is automatic.
    return chooseUILanguage(stored, knownUILang(stored) ? std::string_view{} : std::string_view(systemUILang()));
}

void setUILanguage(const std::string& l) {
    if (!l.empty() && !knownUILang(l)) return;
    withConfig([&](Config& c) { c.UILang = l; });
}

std::string trIn(std::string_view lang, std::string_view s) {
    // English returns before uiDict is touched, so the table is not parsed for it.
    if (lang == "en" || s.starts_with('~')) return std::string(s);
    const Dict& d = uiDict();
    auto l = d.find(lang);
    if (l == d.end()) return std::string(s);
    auto e = l->second.find(s);
    return e == l->second.end() ? std::string(s) : e->second;
}

std::string tr(std::string_view s) {
    return trIn(uiLanguage().shown, s);
}

std::string localizeUI(std::string_view html, std::string_view table) {
    auto at = html.find(i18nMarker);
    if (at == std::string_view::npos) return std::string(html);
    std::string out;
    out.reserve(html.size() + table.size());
    // The marker's own "{}" goes with it, leaving the table as the value in that place.
    out.append(html.substr(0, at)).append(table).append(html.substr(at + i18nMarker.size()));
    return out;
}

std::string localizedUI() {
    return localizeUI(uiHTML(), uiI18N());
}

} // namespace orv
