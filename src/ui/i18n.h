#pragma once
// The interface languages of the page, the tray and the sign-in boxes: the language setting, how
// the shown language is chosen, and the program's lookup in the embedded translation table.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

inline constexpr std::array<std::string_view, 5> uiLangs{"en", "he", "es", "ru", "ar"};

bool knownUILang(std::string_view l);

struct UILanguage {
    std::string shown; // the language the interface is in
    std::string set;   // the stored setting when it names a known language, else empty (automatic)
};

// The setting wins when it names a known language; automatic follows Windows, where a language
// without a table gives English.
UILanguage chooseUILanguage(std::string_view stored, std::string_view system);
// The interface language of a Windows language id, by its primary language (low 10 bits).
std::string langFromLangID(std::uint16_t langid);
// The user's Windows interface language as one of uiLangs.
std::string systemUILang();

// Reads the setting under cfgMu: never call it with cfgMu held.
UILanguage uiLanguage();
// The page's "uilang": the empty text (automatic) or a known language is stored; anything else
// is ignored.
void setUILanguage(const std::string& l);

// The English text s in the shown language; s itself when the table has no entry for it.
// Regular-expression entries ("~...") are the page's own and never used here.
std::string tr(std::string_view s);
// The same for a given language (tests, and callers that already know the language).
std::string trIn(std::string_view lang, std::string_view s);

// The embedded page and translation table.
std::string_view uiHTML();
std::string_view uiI18N();

inline constexpr std::string_view i18nMarker = "/*I18N*/{}";
// html with its first i18nMarker replaced by table; html unchanged when it has no marker.
std::string localizeUI(std::string_view html, std::string_view table);
// The page the main window loads: localizeUI(uiHTML(), uiI18N()).
std::string localizedUI();

} // namespace orv
