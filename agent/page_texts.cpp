/*
 * Translates notice texts with the dictionaries in the embedded language scripts. The first lookup
 * parses the four scripts and keeps the result. The English text is itself the key and also the
 * answer when the language or the entry is missing, so a script that can't be parsed merely leaves
 * its language in English.
 */
#include "page_texts.h"

#include <mutex>
#include <string_view>

#include "json.h"
#include "web/assets.h"

namespace vq {

namespace {

// The dictionary that a language file registers: the object literal after
// `i18n.register("xx", `, which is JSON but for its last comma.
Json dictionaryIn(std::string_view script, const std::string& language) {
  const std::string opening = "i18n.register(\"" + language + "\", ";
  const size_t start = script.find(opening);
  if (start == std::string_view::npos) return Json::object();
  const size_t from = start + opening.size();
  const size_t to = script.find("\n});", from);
  if (to == std::string_view::npos) return Json::object();
  // Stops before the closing brace so that the last comma can be dropped, and the brace is put
  // back for parsing: `{"a": "b",` becomes `{"a": "b"` and then a complete object.
  std::string body(script.substr(from, to - from));
  const size_t last = body.find_last_not_of(" \t\r\n");
  if (last != std::string::npos && body[last] == ',') body.erase(last);
  auto dict = parseJSON(body + "\n}");
  return dict && dict->is_object() ? std::move(*dict) : Json::object();
}

const std::map<std::string, Json>& dictionaries() {
  // Initialised once even when several threads arrive together, and never changed afterwards, so
  // readers need no lock.
  static const std::map<std::string, Json> all = [] {
    std::map<std::string, Json> out;
    const std::pair<const char*, std::string_view> files[] = {
        {"fr", web::i18nFrJS}, {"es", web::i18nEsJS}, {"de", web::i18nDeJS}, {"zh", web::i18nZhJS}};
    for (const auto& [code, script] : files) out[code] = dictionaryIn(script, code);
    return out;
  }();
  return all;
}

}  // namespace

std::string translatedText(const std::string& language, const std::string& english) {
  const auto& all = dictionaries();
  auto dict = all.find(language);
  if (dict == all.end()) return english;
  auto entry = dict->second.find(english);
  return entry != dict->second.end() && entry->is_string() ? entry->get<std::string>() : english;
}

std::string fillPlaceholders(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    // The search resumes behind the inserted value; a value containing its own mark would
    // otherwise be replaced endlessly.
    for (size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

std::string languageOfLocale(const std::string& locale) {
  // "fr_CA.UTF-8" gives "fr" and "DE" gives "de"; "C" is not two characters long and gives "".
  const std::string code = locale.substr(0, locale.find_first_of("_.@-:"));
  if (code.size() != 2) return "";
  std::string out;
  for (char c : code) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace vq
