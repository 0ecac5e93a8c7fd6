/*
 * Decides which files and folders of a watched folder are left out of its backup, from text rules,
 * a size limit and cache folder tags. Each rule text is parsed once into a pattern with flags and
 * one of three ways to match, so that plain names and endings skip the general glob matcher. A
 * path is tested against the rules from last to first, and the first hit settles it. These tests
 * look at the one path they are given, so a walk has to carry a left-out folder's state down to
 * what lies below, as the counting walk at the end does.
 */
#include "rules.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "config.h"

namespace vq {

namespace {

// Characters with a meaning in a pattern; a rule without them is a name.
constexpr std::string_view globChars = "*?[\\";

const Error errEmptyRule = Error::make("Type a rule, such as *.tmp or node_modules/.");
const Error errCommentRule = Error::make(
    "A rule can't start with #: that makes it a comment. Write \\# for a name that starts with #.");
const Error errOnlyNegation = Error::make("Add a name after the !, such as !keep.tmp.");
const Error errOnlySlash = Error::make("A rule needs a name, not only /.");
const Error errOpenBracket = Error::make("This rule opens a [ that it never closes.");
const Error errTrailingBackslash = Error::make("This rule ends with a \\ that escapes nothing.");
const Error errTwoLines = Error::make("A rule is one line.");

// The end of a character class starting at `at` (just after "["), or npos
// when it is not closed. A "]" first in the class is one of its characters.
size_t classEnd(std::string_view p, size_t at) {
  if (at < p.size() && (p[at] == '!' || p[at] == '^')) ++at;
  if (at < p.size() && p[at] == ']') ++at;
  for (; at < p.size(); ++at) {
    if (p[at] == '\\') {
      ++at;
    } else if (p[at] == ']') {
      return at;
    }
  }
  return std::string_view::npos;
}

// Whether `c` is in the class `cls` (its text between "[" and "]"): single
// characters and ranges such as a-z, the whole negated by a leading ! or ^.
bool inClass(std::string_view cls, char c) {
  bool negated = false;
  if (!cls.empty() && (cls[0] == '!' || cls[0] == '^')) {
    negated = true;
    cls.remove_prefix(1);
  }
  size_t i = 0;
  // Takes one character, dropping a "\" before it. Both ends of a range go through here, so either
  // may be escaped, and in "[a\-z]" the "-" is a plain character. Bytes are compared unsigned, so
  // that those above 127 sort after ASCII in a range.
  const auto next = [&] {
    if (cls[i] == '\\' && i + 1 < cls.size()) ++i;
    return static_cast<unsigned char>(cls[i++]);
  };
  const auto u = static_cast<unsigned char>(c);
  bool found = false;
  while (i < cls.size()) {
    const unsigned char lo = next();
    unsigned char hi = lo;
    // A "-" last in the class is itself.
    if (i + 1 < cls.size() && cls[i] == '-') {
      ++i;
      hi = next();
    }
    found = found || (u >= lo && u <= hi);
  }
  return found != negated;
}

// Glob matching over a path: "*" and "?" stay within one element, "[...]"
// is one character of a class, "\" takes the next character as it is, and
// "**" as a whole element matches any number of elements ("**/" at the
// start or "/**/" inside: none or more folders; "/**" at the end:
// everything below).
bool glob(std::string_view p, std::string_view t) {
  // Expects a pattern that passed patternProblem: the steps below rely on closed classes and on a
  // "\" having a character after it. The whole text must be used up, not only a part of it.
  size_t pi = 0, ti = 0;
  while (pi < p.size()) {
    const char c = p[pi];
    if (c == '*') {
      size_t after = pi;
      while (after < p.size() && p[after] == '*') ++after;
      // "**" counts as a whole element only between slashes or the pattern's ends. In "a**b" the
      // run of stars acts as a single "*".
      const bool wholeElement = after - pi >= 2 && (pi == 0 || p[pi - 1] == '/') &&
                                (after == p.size() || p[after] == '/');
      if (wholeElement) {
        if (after == p.size()) return true;
        const std::string_view rest = p.substr(after + 1);
        for (size_t k = ti;;) {
          if (glob(rest, t.substr(k))) return true;
          k = t.find('/', k);
          if (k == std::string_view::npos) return false;
          ++k;
        }
      }
      const std::string_view rest = p.substr(after);
      if (rest.empty()) return t.find('/', ti) == std::string_view::npos;
      for (size_t k = ti; k <= t.size(); ++k) {
        if (glob(rest, t.substr(k))) return true;
        if (k < t.size() && t[k] == '/') return false;
      }
      return false;
    }
    if (ti == t.size()) return false;
    // Only a "/" of the pattern matches a "/".
    if (t[ti] == '/' && (c == '?' || c == '[')) return false;
    if (c == '?') {
      ++pi;
      ++ti;
      continue;
    }
    if (c == '[') {
      const size_t end = classEnd(p, pi + 1);
      if (!inClass(p.substr(pi + 1, end - pi - 1), t[ti])) return false;
      pi = end + 1;
      ++ti;
      continue;
    }
    const char want = c == '\\' ? p[++pi] : c;
    if (t[ti] != want) return false;
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

// The rule's own problem, looked for once its "!" and slashes are off.
Error patternProblem(std::string_view p) {
  // Steps over escapes and classes just as glob does, so a "[" after a "\" opens nothing and a "\"
  // inside a class is judged with its class.
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (i + 1 == p.size()) return errTrailingBackslash;
      ++i;
    } else if (p[i] == '[') {
      const size_t end = classEnd(p, i + 1);
      if (end == std::string_view::npos) return errOpenBracket;
      i = end;
    }
  }
  return {};
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Peels the text from the outside in, and the order matters: blanks, the # check, "!", one
// trailing slash, one leading slash, then the pattern itself. "!/build/" becomes the pattern
// "build", negated, for folders only and anchored. As # is checked before the "!" comes off, "!#x"
// is a rule for the name "#x".
Result<LeaveOutRule> LeaveOutRule::parse(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return errTwoLines;
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  // Trailing blanks go unless a "\" keeps the last one.
  while (!text.empty() && isBlank(text.back()) &&
         !(text.size() >= 2 && text[text.size() - 2] == '\\')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return errEmptyRule;
  if (text.front() == '#') return errCommentRule;
  LeaveOutRule rule;
  if (text.front() == '!') {
    rule.negated_ = true;
    text.remove_prefix(1);
    if (text.empty()) return errOnlyNegation;
  }
  if (text.back() == '/' && !(text.size() >= 2 && text[text.size() - 2] == '\\')) {
    rule.foldersOnly_ = true;
    text.remove_suffix(1);
  }
  if (!text.empty() && text.front() == '/') {
    rule.anchored_ = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of('/') == std::string_view::npos) return errOnlySlash;
  if (Error problem = patternProblem(text)) return problem;
  // A slash inside the pattern ties it to the top of the watched folder too. The trailing slash is
  // already gone, so "build/" still matches at any depth.
  rule.anchored_ = rule.anchored_ || text.find('/') != std::string_view::npos;
  rule.pattern_ = std::string(text);
  const bool plain = text.find_first_of(globChars) == std::string_view::npos;
  if (plain && !rule.anchored_) {
    rule.kind_ = Kind::name;
  } else if (!rule.anchored_ && text.size() > 1 && text[0] == '*' &&
             text.substr(1).find_first_of(globChars) == std::string_view::npos) {
    rule.kind_ = Kind::ending;
    rule.pattern_.erase(0, 1);
  } else {
    rule.kind_ = Kind::glob;
  }
  return rule;
}

bool LeaveOutRule::matches(std::string_view rel, std::string_view name, bool isFolder) const {
  if (foldersOnly_ && !isFolder) return false;
  switch (kind_) {
    case Kind::name:
      return name == pattern_;
    case Kind::ending:
      return name.size() >= pattern_.size() && name.ends_with(pattern_);
    case Kind::glob:
      return glob(pattern_, anchored_ ? rel : name);
  }
  return false;
}

// All or nothing: the first text that fails to parse ends it with that error, and no rules are
// returned.
Result<std::vector<LeaveOutRule>> parseLeaveOutRules(const std::vector<std::string>& texts) {
  std::vector<LeaveOutRule> rules;
  rules.reserve(texts.size());
  for (const auto& text : texts) {
    auto rule = LeaveOutRule::parse(text);
    if (!rule) return rule.error();
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// Unlike parseLeaveOutRules, carries on past a text that doesn't parse, so one bad rule doesn't
// disable the others. Such texts are appended to `unusable` when the caller passes it.
LeaveOut LeaveOut::of(const WatchedFolder& folder, std::vector<std::string>* unusable) {
  std::vector<LeaveOutRule> rules;
  for (const auto& text : folder.LeaveOut) {
    if (auto rule = LeaveOutRule::parse(text)) {
      rules.push_back(std::move(*rule));
    } else if (unusable != nullptr) {
      unusable->push_back(text);
    }
  }
  return of(rules, folder.LeaveOutCaches, folder.LeaveOutLargerThanMB);
}

LeaveOut LeaveOut::of(const std::vector<LeaveOutRule>& rules, bool caches, int64_t largerThanMB) {
  LeaveOut l;
  l.rules_ = rules;
  l.caches_ = caches;
  // Zero or less means no size limit. A value of 5 gives 5242880 bytes, and a file of exactly that
  // size is still within it.
  l.maxBytes_ = largerThanMB > 0 ? largerThanMB * 1048576 : 0;
  return l;
}

// With "*.tmp" followed by "!keep.tmp", "keep.tmp" hits the negated rule first and is kept, while
// "a.tmp" falls through to "*.tmp" and is left out. In the opposite order both would be left out.
// A path that no rule matches is kept.
bool LeaveOut::ruled(std::string_view rel, bool isFolder) const {
  const size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // The last rule that matches decides.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->matches(rel, name, isFolder)) return !it->takesBack();
  }
  return false;
}

bool LeaveOut::leavesOutFolder(std::string_view rel) const { return ruled(rel, true); }

// The size limit comes before the rules, so a "!" rule can't bring back a file that is too large.
// Folders above the file aren't considered: under "node_modules/", "node_modules/a.js" isn't
// matched here, and the caller has to have asked about the folder.
bool LeaveOut::leavesOutFile(std::string_view rel, int64_t size) const {
  return (maxBytes_ > 0 && size > maxBytes_) || ruled(rel, false);
}

// `listing` must be the listing of `path` sorted by name, as the lookup is a binary search. The
// name alone isn't enough: the file must begin with the whole signature, and one that is shorter
// or can't be opened doesn't count as a tag.
bool holdsCacheTag(const std::string& path, const std::vector<platform::DirEntry>& listing) {
  const auto it = std::lower_bound(
      listing.begin(), listing.end(), cacheTagName,
      [](const platform::DirEntry& e, std::string_view name) { return e.name < name; });
  if (it == listing.end() || it->name != cacheTagName || it->kind != platform::EntryKind::file) {
    return false;
  }
  auto file = platform::openRegularFile(platform::childPath(path, cacheTagName));
  if (!file) return false;
  std::string head(cacheTagSignature.size(), '\0');
  const size_t n = std::fread(head.data(), 1, head.size(), file->stream);
  std::fclose(file->stream);
  return n == head.size() && head == cacheTagSignature;
}

// Walks the tree with its own stack instead of recursion. Folders that are left out are entered
// too, as their files have to be counted. Listing errors are ignored, so the result covers what
// could be listed.
LeftOutCount countLeftOut(const std::string& folderPath, const LeaveOut& leaveOut) {
  struct Folder {
    std::string path, rel;
    bool leftOut = false;  // everything below is left out
  };
  LeftOutCount count;
  std::set<std::pair<uint64_t, uint64_t>> seen;  // a bind mount never leads in again
  std::vector<Folder> todo{{folderPath, "", false}};
  const auto ignore = [](const std::string&, const Error&) {};
  while (!todo.empty()) {
    // Moved out before the pop, as the pushes below may reallocate the stack.
    Folder folder = std::move(todo.back());
    todo.pop_back();
    auto listing = platform::listDirectory(folder.path, ignore);
    // The watched folder itself has an empty `rel` and is exempt, so a cache tag at its top
    // doesn't leave out everything.
    if (!folder.leftOut && !folder.rel.empty() && leaveOut.leavesOutCaches() &&
        holdsCacheTag(folder.path, listing)) {
      folder.leftOut = true;
    }
    for (const auto& entry : listing) {
      std::string rel = folder.rel.empty() ? entry.name : folder.rel + "/" + entry.name;
      if (entry.kind == platform::EntryKind::folder) {
        const auto& id = entry.identity;
        // A file ID of 0 isn't recorded; otherwise all folders with that ID on one device would
        // pass for the same one and be skipped after the first.
        if (id.fileID != 0 && !seen.emplace(id.device, id.fileID).second) continue;
        // Once a folder is left out, all below it is as well, and a "!" rule for something inside
        // isn't consulted.
        const bool leftOut = folder.leftOut || leaveOut.leavesOutFolder(rel);
        todo.push_back({platform::childPath(folder.path, entry.name), std::move(rel), leftOut});
      } else if (entry.kind == platform::EntryKind::file &&
                 (folder.leftOut || leaveOut.leavesOutFile(rel, entry.size))) {
        ++count.files;
        count.bytes += entry.size;
      }
    }
  }
  return count;
}

}  // namespace vq
