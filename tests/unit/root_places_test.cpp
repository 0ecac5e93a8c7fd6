// Where a restore "where they were" puts each stored root: the folder the
// caller names, else the one watched folder of that name.
#include <gtest/gtest.h>

#include "restore.h"

namespace vq {
namespace {

CatalogueEntry entry(std::string path, EntryState state = EntryState::ok) {
  CatalogueEntry e;
  e.path = std::move(path);
  e.state = state;
  return e;
}

TEST(RootPlaces, StoredRootIsTheFirstPieceOfAPathWithMore) {
  const std::pair<std::string, std::string> cases[] = {
      {"Docs/a.txt", "Docs"},
      {"./Docs//sub/a.txt", "Docs"},
      {"/Docs/a.txt", "Docs"},
      {"a.txt", ""},
      {"", ""},
      {"Docs/", ""},
      {"back\\slash/x", "back\\slash"},
  };
  for (const auto& [path, root] : cases) EXPECT_EQ(storedRoot(path), root) << path;
}

TEST(RootPlaces, ANamedFolderThenTheOneWatchedFolderOfThatName) {
  const std::vector<std::string> watched = {"/home/u/Docs", "/home/u/Photos", "/mnt/a/Music",
                                            "/mnt/b/Music"};
  struct Case {
    std::vector<CatalogueEntry> entries;
    std::map<std::string, std::string> places, folders;
    std::vector<std::string> missing;
  } cases[] = {
      {{entry("Docs/a.txt"), entry("Docs/b/c.txt")}, {}, {{"Docs", "/home/u/Docs"}}, {}},
      {{entry("Docs/a.txt")}, {{"Docs", "/tmp/x"}}, {{"Docs", "/tmp/x"}}, {}},
      {{entry("Photos/p.jpg"), entry("Work/w.txt")}, {}, {{"Photos", "/home/u/Photos"}}, {"Work"}},
      // Two watched folders of one name: neither is chosen for it.
      {{entry("Music/m.mp3")}, {}, {}, {"Music"}},
      {{entry("Music/m.mp3")}, {{"Music", "/srv/m"}}, {{"Music", "/srv/m"}}, {}},
      // Case counts: "docs" is not "Docs".
      {{entry("docs/a.txt")}, {}, {}, {"docs"}},
      // Backups from before encryption were never anywhere known.
      {{entry("Older unencrypted backups/r.txt", EntryState::legacy)}, {}, {}, {}},
      {{entry("a.txt")}, {}, {}, {""}},
  };
  for (const auto& c : cases) {
    std::vector<const CatalogueEntry*> chosen;
    for (const auto& e : c.entries) chosen.push_back(&e);
    Selection s;
    s.whereTheyWere = true;
    s.places = c.places;
    const RootPlaces got = rootPlaces(chosen, s, watched);
    EXPECT_EQ(got.folders, c.folders) << c.entries.front().path;
    EXPECT_EQ(got.missing, c.missing) << c.entries.front().path;
  }
}

}  // namespace
}  // namespace vq
