/*
 * Registers an SQLite VFS whose files wrap the system's files and pass calls on to them, except
 * that writes to a linked log are first gathered in memory. Opening a database enters it in a
 * table, and opening its log looks it up there and links the two. From then on the log's own calls
 * write out the kept bytes when they must, and the database's barrier does so through the link.
 * Links are changed under one process-wide mutex, while the kept bytes are touched without it,
 * relying on SQLite to use a connection from one thread at a time.
 */
#include "PelorinCore/Foundation/BufferedWalVfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace pelorin {

namespace {

constexpr char kName[] = "pelorin-buffered-wal";
// Tested after a write has been appended, so the buffer can pass this size for a moment before it
// is written out.
constexpr std::size_t kMostKept = std::size_t(1) << 20;
// The system's layer writes at most 128 KiB less one byte in one call (it
// masks the length), so the kept bytes go in pieces of 124 KiB.
constexpr std::size_t kMostPerWrite = 124 * 1024;

struct BufferedFile;

/// A database file and the log opened for it by the same connection, linked
/// by the name SQLite gave both (a log's name leads back to its database's).
std::mutex& linksMutex() {
    static std::mutex mutex;
    return mutex;
}
// Keyed by the pointer itself, not by the text it points to. Two connections to one path therefore
// have an entry each, and a log finds the database of its own connection. An entry must go before
// SQLite frees the name, which closeFile sees to.
std::unordered_map<const char*, BufferedFile*>& openDatabases() {
    static std::unordered_map<const char*, BufferedFile*> databases;
    return databases;
}

// Lives in memory that SQLite allocates, with the system's own file object behind it in the same
// block. openFile constructs it in place and closeFile destroys it by hand, since SQLite knows
// nothing of its vector.
struct BufferedFile {
    sqlite3_file base; // first: SQLite sees this object as an sqlite3_file
    sqlite3_file* real = nullptr;
    const char* name = nullptr;  // a database's, for the link table
    bool log = false;
    BufferedFile* database = nullptr; // a log's; guarded by linksMutex()
    BufferedFile* openLog = nullptr;  // a database's; guarded by linksMutex()
    std::vector<unsigned char> kept;  // a log's bytes not yet written
    sqlite3_int64 keptAt = 0;         // where `kept` starts in the log
    int failed = SQLITE_OK;           // a write error no call could report

    // Writes out the kept bytes in order and stops at the first piece that fails. A full 1 MiB
    // takes nine writes: eight of 126976 bytes and one of 32768. An error stored by the barrier is
    // returned before anything else, so nothing more is written to that log through here.
    int flush() {
        if (failed != SQLITE_OK) return failed;
        if (kept.empty()) return SQLITE_OK;
        int rc = SQLITE_OK;
        for (std::size_t done = 0; done < kept.size() && rc == SQLITE_OK; done += kMostPerWrite) {
            const std::size_t piece = std::min(kMostPerWrite, kept.size() - done);
            rc = real->pMethods->xWrite(real, kept.data() + done, static_cast<int>(piece),
                                        keptAt + static_cast<sqlite3_int64>(done));
        }
        // Emptied after a failure too, so the caller must pass on the code returned here: a later
        // flush has nothing left to write and would not report it again.
        kept.clear();
        return rc;
    }
};

// Rounds the wrapper's size up to the strictest ordinary alignment, so the system's object behind
// it is properly aligned. With an alignment of 16, a size of 104 gives (104 + 15) / 16 * 16 = 112.
// openFile and the registered szOsFile must both use this value.
constexpr std::size_t realOffset() {
    return (sizeof(BufferedFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
           alignof(std::max_align_t);
}

BufferedFile& self(sqlite3_file* file) { return *reinterpret_cast<BufferedFile*>(file); }
// The system's VFS must receive itself as first argument, not this layer, because it may look into
// its own pAppData.
sqlite3_vfs& system(sqlite3_vfs* vfs) { return *static_cast<sqlite3_vfs*>(vfs->pAppData); }

int closeFile(sqlite3_file* file) {
    BufferedFile& f = self(file);
    // Must come before xClose, while the system's file can still be written. An error here doesn't
    // stop the close; it is returned afterwards in preference to the close's own.
    int rc = f.log ? f.flush() : SQLITE_OK;
    {
        std::lock_guard lock(linksMutex());
        // Whichever of the two closes first clears the other's pointer, so neither is left
        // pointing at a destroyed object.
        if (f.log && f.database) f.database->openLog = nullptr;
        if (!f.log && f.name) {
            if (f.openLog) f.openLog->database = nullptr;
            // The entry is removed only if it is still this file's, as a later open under the same
            // pointer would have replaced it.
            if (const auto it = openDatabases().find(f.name); it != openDatabases().end() && it->second == &f)
                openDatabases().erase(it);
        }
    }
    const int closed = f.real->pMethods->xClose(f.real);
    if (rc == SQLITE_OK) rc = closed;
    f.~BufferedFile();
    return rc;
}

int readFile(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
    BufferedFile& f = self(file);
    // Flushes only when the range read overlaps the kept one. With 500 bytes kept from 1000, a
    // read of 100 at 900 or at 1500 goes straight to the file, but one at 901 needs byte 1000 and
    // forces the write first.
    if (f.log && !f.kept.empty() && offset < f.keptAt + static_cast<sqlite3_int64>(f.kept.size()) &&
        offset + amount > f.keptAt)
        if (const int rc = f.flush(); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xRead(f.real, into, amount, offset);
}

int writeFile(sqlite3_file* file, const void* bytes, int amount, sqlite3_int64 offset) {
    BufferedFile& f = self(file);
    if (!f.log) return f.real->pMethods->xWrite(f.real, bytes, amount, offset);
    if (f.failed != SQLITE_OK) return f.failed;
    // With bytes 1000 to 1499 kept, a write at 1500 is appended; one at 1400 or 1600 first writes
    // them out and starts a new run. An empty buffer never counts as running on, so that keptAt is
    // set afresh.
    const bool runsOn = !f.kept.empty() && offset == f.keptAt + static_cast<sqlite3_int64>(f.kept.size());
    if (!runsOn) {
        if (const int rc = f.flush(); rc != SQLITE_OK) return rc;
        f.keptAt = offset;
    }
    const auto* from = static_cast<const unsigned char*>(bytes);
    try {
        // An insert that runs out of memory leaves `kept` as it was. The older bytes can then be
        // written first and the new ones straight after them, which keeps the order without
        // needing more memory.
        f.kept.insert(f.kept.end(), from, from + amount);
    } catch (const std::bad_alloc&) {
        if (const int rc = f.flush(); rc != SQLITE_OK) return rc;
        return f.real->pMethods->xWrite(f.real, bytes, amount, offset);
    }
    return f.kept.size() >= kMostKept ? f.flush() : SQLITE_OK;
}

// Kept bytes written after the cut could make the log longer again, so they go first.
int truncateFile(sqlite3_file* file, sqlite3_int64 size) {
    BufferedFile& f = self(file);
    if (f.log)
        if (const int rc = f.flush(); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xTruncate(f.real, size);
}

// The system can sync only what it has been given, so a failed flush must end the call before
// xSync could report success.
int syncFile(sqlite3_file* file, int flags) {
    BufferedFile& f = self(file);
    if (f.log)
        if (const int rc = f.flush(); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xSync(f.real, flags);
}

int fileSize(sqlite3_file* file, sqlite3_int64* size) {
    BufferedFile& f = self(file);
    // The system's file doesn't count bytes still in memory, so its size would come out too small.
    if (f.log)
        if (const int rc = f.flush(); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xFileSize(f.real, size);
}

int lockFile(sqlite3_file* file, int level) { return self(file).real->pMethods->xLock(self(file).real, level); }
int unlockFile(sqlite3_file* file, int level) { return self(file).real->pMethods->xUnlock(self(file).real, level); }
int checkReservedLock(sqlite3_file* file, int* out) {
    return self(file).real->pMethods->xCheckReservedLock(self(file).real, out);
}

int fileControl(sqlite3_file* file, int op, void* argument) {
    BufferedFile& f = self(file);
    // Flushes for every operation, without asking which ones depend on the file's content.
    if (f.log)
        if (const int rc = f.flush(); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xFileControl(f.real, op, argument);
}

int sectorSize(sqlite3_file* file) { return self(file).real->pMethods->xSectorSize(self(file).real); }
int deviceCharacteristics(sqlite3_file* file) {
    return self(file).real->pMethods->xDeviceCharacteristics(self(file).real);
}

int shmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
    return self(file).real->pMethods->xShmMap(self(file).real, region, size, extend, memory);
}
int shmLock(sqlite3_file* file, int offset, int n, int flags) {
    return self(file).real->pMethods->xShmLock(self(file).real, offset, n, flags);
}

// A connection calls this on its database just before it publishes a new
// wal-index header, the moment other connections may read the frames: they
// must be in the log by then.
void shmBarrier(sqlite3_file* file) {
    BufferedFile& f = self(file);
    if (!f.log) {
        // The lock covers only the reading of the link. The flush runs outside it, so slow writes
        // don't hold up other connections; the log can't be closed meanwhile, as it belongs to the
        // connection making this call.
        BufferedFile* log = nullptr;
        {
            std::lock_guard lock(linksMutex());
            log = f.openLog;
        }
        if (log && !log->kept.empty())
            if (const int rc = log->flush(); rc != SQLITE_OK) log->failed = rc;
    }
    // Passed on only after the flush: the frames have to be in the file before the barrier lets
    // others see the new header.
    f.real->pMethods->xShmBarrier(f.real);
}

int shmUnmap(sqlite3_file* file, int deleteFlag) {
    return self(file).real->pMethods->xShmUnmap(self(file).real, deleteFlag);
}
int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pages) {
    return self(file).real->pMethods->xFetch(self(file).real, offset, amount, pages);
}
int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pages) {
    return self(file).real->pMethods->xUnfetch(self(file).real, offset, pages);
}

// One table serves every file, whether database, log or other; the methods that differ look at
// `log`. The entries are positional and must keep the order of sqlite3_io_methods.
const sqlite3_io_methods kMethods = {
    3,          closeFile, readFile, writeFile,       truncateFile,          syncFile,
    fileSize,   lockFile,  unlockFile, checkReservedLock, fileControl,       sectorSize,
    deviceCharacteristics, shmMap,   shmLock,         shmBarrier,            shmUnmap,
    fetch,      unfetch,
};

int openFile(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* f = new (file) BufferedFile();
    // SQLite calls xClose only on a file whose pMethods is set, so it stays null until the open
    // has fully succeeded.
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + realOffset());
    const int rc = system(vfs).xOpen(&system(vfs), name, f->real, flags, outFlags);
    // Every call is passed on to the system's file, so its methods must have
    // everything ours offer: shared memory and memory mapping (version 3).
    if (rc != SQLITE_OK || !f->real->pMethods || f->real->pMethods->iVersion < 3) {
        // A file that opened but lacks version 3 methods has to be closed here, since SQLite,
        // seeing null methods, won't call closeFile for it.
        if (f->real->pMethods) f->real->pMethods->xClose(f->real);
        f->~BufferedFile();
        file->pMethods = nullptr;
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    {
        std::lock_guard lock(linksMutex());
        if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
            f->name = name;
            openDatabases()[name] = f;
        } else if ((flags & SQLITE_OPEN_WAL) && name) {
            // Kept back only when its database can be told to write it at
            // the barrier: otherwise written through.
            if (const auto it = openDatabases().find(sqlite3_filename_database(name));
                it != openDatabases().end() && !it->second->openLog) {
                // Both directions are set under the one lock, so the barrier can find the log as
                // soon as it starts keeping bytes. A log that finds no database, or one that
                // already has a log, leaves this false and writeFile passes its writes on at once.
                f->log = true;
                f->database = it->second;
                it->second->openLog = f;
            }
        }
    }
    f->base.pMethods = &kMethods;
    return SQLITE_OK;
}

// This call and those below work without an open file, so there are no kept bytes to consider and
// each goes straight to the system's VFS.
int deleteFile(sqlite3_vfs* vfs, const char* name, int syncDir) { return system(vfs).xDelete(&system(vfs), name, syncDir); }
int access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return system(vfs).xAccess(&system(vfs), name, flags, out);
}
int fullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return system(vfs).xFullPathname(&system(vfs), name, size, out);
}
void* dlOpen(sqlite3_vfs* vfs, const char* name) { return system(vfs).xDlOpen(&system(vfs), name); }
void dlError(sqlite3_vfs* vfs, int size, char* out) { system(vfs).xDlError(&system(vfs), size, out); }
void (*dlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
    return system(vfs).xDlSym(&system(vfs), library, symbol);
}
void dlClose(sqlite3_vfs* vfs, void* library) { system(vfs).xDlClose(&system(vfs), library); }
int randomness(sqlite3_vfs* vfs, int size, char* out) { return system(vfs).xRandomness(&system(vfs), size, out); }
int sleepFor(sqlite3_vfs* vfs, int microseconds) { return system(vfs).xSleep(&system(vfs), microseconds); }
int currentTime(sqlite3_vfs* vfs, double* out) { return system(vfs).xCurrentTime(&system(vfs), out); }
int lastError(sqlite3_vfs* vfs, int size, char* out) { return system(vfs).xGetLastError(&system(vfs), size, out); }
int currentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return system(vfs).xCurrentTimeInt64(&system(vfs), out);
}

} // namespace

const char* bufferedWalVfs() {
    // The initializer of a local static runs once, and other threads making the first call wait
    // for it, so the layer is complete and registered before anyone gets its name.
    static const char* const registered = [] {
        // Static because SQLite keeps the pointer after registration and doesn't copy the
        // structure.
        static sqlite3_vfs layer{};
        sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
        // Version 2 is what makes SQLite look at xCurrentTimeInt64; the system-call members of
        // version 3 are not offered.
        layer.iVersion = 2;
        // SQLite allocates this many bytes per file: the wrapper, its padding and the system's
        // object. An offset of 112 and a system size of 120 make 232.
        layer.szOsFile = static_cast<int>(realOffset()) + under->szOsFile;
        layer.mxPathname = under->mxPathname;
        layer.zName = kName;
        layer.pAppData = under;
        layer.xOpen = openFile;
        layer.xDelete = deleteFile;
        layer.xAccess = access;
        layer.xFullPathname = fullPathname;
        layer.xDlOpen = dlOpen;
        layer.xDlError = dlError;
        layer.xDlSym = dlSym;
        layer.xDlClose = dlClose;
        layer.xRandomness = randomness;
        layer.xSleep = sleepFor;
        layer.xCurrentTime = currentTime;
        layer.xGetLastError = lastError;
        layer.xCurrentTimeInt64 = currentTimeInt64;
        // The 0 keeps the system's VFS as the default, so only connections that ask for this one
        // by name use it.
        sqlite3_vfs_register(&layer, 0);
        return kName;
    }();
    return registered;
}

} // namespace pelorin
