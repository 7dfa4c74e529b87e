#include "ui/i18n.h"

namespace orv {

// The host has no Windows interface language: automatic is English.
std::string systemUILang() {
    return "en";
}

} // namespace orv
