/*
 * Maps the user's Windows interface language to one of uiLangs.
 */
#include "ui/i18n.h"

#include <windows.h>

namespace orv {

std::string systemUILang() {
    return langFromLangID(::GetUserDefaultUILanguage());
}

} // namespace orv
