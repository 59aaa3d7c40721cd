#pragma once
// An SQLite file layer over the system's default one that gathers the frames a
// transaction appends to its write-ahead log and hands them to the system in a
// few large writes, rather than two small ones per page.
//
// SQLite writes each changed page to the log as a 24-byte frame header and the
// page, each with its own pwrite. A catalog transaction storing a hundred
// items changes thousands of pages, and on a machine where a system call is
// expensive those writes cost more than the work they carry. The frames are
// appended in order, so they are kept in memory while they run on from one
// another and written together.
//
// What SQLite relies on still holds:
// - Every byte kept back is written before the log is synced, read, sized,
//   truncated or closed, before any file control, and before the connection
//   publishes a commit to other connections (its wal-index barrier). So a
//   commit never becomes visible, or durable, ahead of its frames, at any
//   `synchronous` level.
// - A write that does not run on from the kept bytes writes them first, so
//   bytes reach the file in the order SQLite wrote them.
// - A process killed mid-transaction loses only frames no commit counted on;
//   the log's own checksums make a reader stop before them, as after a crash
//   without this layer.
// - A write that fails while the kept bytes are written is reported by the
//   call that wrote them: the sync of a commit fails, and the commit with it.
//   A barrier cannot report one, so a log whose barrier write failed fails
//   every later call.
// Only logs are kept back; the database, its journals and the shared-memory
// index are written through as before. Each log keeps at most 1 MiB.
//
// Thread-safety: registration is once per process and safe from any thread.
// A file belongs to its connection, which SQLite calls from one thread at a
// time; the table linking a database to its log has its own lock.

namespace pelorin {

/// The name to pass to `sqlite3_open_v2` for a connection whose log writes
/// are gathered; registers the layer on first use. Never null.
const char* bufferedWalVfs();

} // namespace pelorin
