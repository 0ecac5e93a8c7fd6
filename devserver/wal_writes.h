// A SQLite file layer over the system's default one that gathers the
// writes of a write-ahead log: SQLite writes each frame of a commit in two
// calls (its header, then its page), so a commit of ten pages costs twenty
// system calls; here the frames wait in memory and reach the file in one
// call once the commit's last frame is written.
//
// Nothing becomes visible later than before: SQLite publishes a commit to
// other connections only after writing its last frame, and any read, sync,
// size or truncation of the log first passes on what waits. A process that
// dies with frames waiting leaves the log as a crash in the middle of the
// commit would, which SQLite's recovery already ignores. Files other than
// write-ahead logs are the default layer's own, with nothing in between.
#pragma once

namespace vqd {

// The layer's name for `sqlite3_open_v2`; registers it on first use.
const char* walWritesVfs();

}  // namespace vqd
