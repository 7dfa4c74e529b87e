#include "core/config.h"
#include "ui/hotkey.h"

namespace orv {

HotkeyTexts hotkeyTexts() {
    std::lock_guard lock(cfgMu);
    return {cfg.Hotkey, cfg.LangHotkey, cfg.TargetsHotkey, cfg.SpeakerHotkey, cfg.RemoteHotkey, cfg.VoiceHotkey};
}

void rebuildHotkeys() {
    // cfgMu is released before hotkeyMu is taken.
    HotkeyTable t = buildHotkeyDefs(hotkeyTexts());
    setHotkeyTable(t);
}

} // namespace orv
