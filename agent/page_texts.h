// The control page's translations, read by the agent for the texts it shows
// itself (notices): the page's language files are the one place where a
// text is translated. A text is looked up by its English form, as the page
// does.
#pragma once

#include <map>
#include <string>

namespace vq {

// `english` in `language` ("fr", "es", "de", "zh"); `english` itself for
// English, another language or a text without an entry.
std::string translatedText(const std::string& language, const std::string& english);

// `text` with each "{name}" of `values` replaced by its value.
std::string fillPlaceholders(std::string text, const std::map<std::string, std::string>& values);

// The two letters of a locale name ("fr_CA.UTF-8" → "fr"); "" for "C" and
// "POSIX".
std::string languageOfLocale(const std::string& locale);

}  // namespace vq
