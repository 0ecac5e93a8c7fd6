// Stand-in page until the control page is embedded.
#include "../web/assets.h"

namespace vq::web {

const std::string_view uiPage =
    "<!doctype html><title>Velquin Backup</title><script>const TOKEN = \"__TOKEN__\"; const "
    "SERVER = \"__DEFAULT_SERVER__\";</script>";
const std::string_view i18nJS = "", i18nFrJS = "", i18nEsJS = "", i18nDeJS = "", i18nZhJS = "";

}  // namespace vq::web
