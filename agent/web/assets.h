// The control page and its translation scripts, built into the program.
#pragma once

#include <string_view>

namespace vq::web {

extern const std::string_view uiPage, i18nJS, i18nFrJS, i18nEsJS, i18nDeJS, i18nZhJS;

}  // namespace vq::web
