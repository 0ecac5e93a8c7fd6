#pragma once
// The control page, its translation scripts, the scripts of the restore
// sheet and the leave-out dialog, and the formatting script, built into the
// program from the files beside this header (see cmake/embed.cmake).

#include <string_view>

namespace vq::web {

extern const std::string_view uiPage, i18nJS, i18nFrJS, i18nEsJS, i18nDeJS, i18nZhJS,
    restoreSheetJS, leaveOutJS, formatJS, recentJS;

}  // namespace vq::web
