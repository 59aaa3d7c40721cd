#pragma once
// A lease on a destination archive root, and every file operation beneath it.
//
// A lease holds the root folder open and locked without ever waiting:
// exclusive for a writer, shared for readers. Two leases on one root conflict
// within one process and across processes alike: an exclusive lease excludes
// every other, shared leases coexist, and a conflict is `writerBusy` at once.
// The lock is a flock on the open root; on network shares (NFS, SMB and
// friends, where flock is emulated or local to one client) it is an
// open-file-description record lock on ".pelorin/lease.lock" instead, which a
// writer creates and a reader only opens for reading (a reader on a read-only
// share without one takes no lock: nobody can write there). Leases
// of this process are also kept in a registry keyed by the root's device and
// inode, so conflicts inside the process never depend on what the file
// system's locks promise.
//
// Every access beneath the root is relative to the held folder, never follows
// a link and never touches a ".pelorin-" name (see ArchivePath), and every
// operation first proves again that the held folder is the registered root
// (ArchiveRoot::resolve, then the same device and inode as the folder now at
// the resolved path). Files are published whole: written to a
// ".pelorin-write-<UUID>" file beside the target (0600), hashed with SHA-256
// while written, synced, then linked to their name, which is never replaced
// (on vfat and exFAT an exclusive rename takes the link's place); folders on
// the way are created 0700. Leftover temporary files of a crashed publish are
// swept from a folder the first time an exclusive lease publishes into it,
// from the root when an exclusive lease opens, and from a whole subtree on
// request (`sweepLeftovers`).
//
// Errors: ArchiveIdentityError (`rootChanged` once the lease has ended or the
// root moved, `writerBusy`, `invalidIdentity`, `readOnlyLease`); FileSystemError
// with the failed call's errno (EEXIST for a name that is taken); a full drive
// (ENOSPC or EDQUOT at any write, sync or folder creation of a publish) is
// NativeStorageError `insufficientSpace` with the destination's name, never a
// plain file error; CancellationError when the lease's stop token is
// requested, a publish then leaving no temporary file.
//
// Ownership and threads: one object per lease, neither copied nor moved. An
// internal mutex serialises the operations of one lease (a publish holds it
// for its whole length, calls to `next` included), except the writing of a
// prepared file, the making, opening and sweeping of a batch's folders, and
// the syncs and naming of a commit, which run outside it (a commit holds a
// second mutex that the end of a batch or of the lease waits for). A batch's
// publishes may be cut off on one thread and committed on another while the
// first goes on publishing (see `cutBatch`). A batch's
// folder is made or opened by one thread while those that need it wait for
// it, and only for it; a publish in a batch lets go of the mutex while it
// waits for or makes its folder. Any thread may call. The
// file system, identifier source and bookmarks in `access` must outlive the
// lease. A verified resource handle's lock is always taken before this
// lease's mutex, never after.

#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Archives/VerifiedArchiveResource.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Records/ResourceFile.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelorin {

struct ArchivePath;

class ArchiveWriter {
    struct Pending; // a publish waiting for its commit

public:
    enum class ExistingFilePolicy {
        refuse,           ///< an existing name fails with EEXIST
        reuseIfIdentical, ///< accepted when its size and SHA-256 equal the new bytes'
    };
    struct Published {
        int64_t byteSize = 0;
        std::string sha256; ///< 64 lower-case hexadecimal digits
        friend bool operator==(const Published&, const Published&) = default;
    };
    struct Options {
        /// The destination's registered name, for the drive-full error.
        std::string destinationName;
        /// The running task's token, tested before every read and write call.
        std::stop_token stop;
    };
    /// Yields the next bytes to publish, or nothing at the end. The span must
    /// stay valid until the next call.
    using NextBytes = std::function<std::optional<std::span<const uint8_t>>()>;

    static constexpr int64_t maxReadBytes = 16 * 1024 * 1024;
    /// The ceiling of `readLarge`: records that grow with a chunk's size,
    /// never past the ceiling every writer of them keeps.
    static constexpr int64_t maxLargeReadBytes = BackupChunk::maximumRecordBytes;
    static constexpr int64_t readBufferBytes = 64 * 1024;
    static constexpr int64_t copyBufferBytes = 1024 * 1024;
    static constexpr mode_t folderMode = 0700;
    /// Lock file of leases on network shares.
    static constexpr const char* networkLockPath = ".pelorin/lease.lock";

    /// Opens a lease: the root proven, its folder opened without following a
    /// link, locked without waiting, proven again. Errors: `rootChanged`,
    /// `writerBusy`, the root proof's own errors unchanged, and
    /// FileSystemError when a network share refuses its lock file.
    ArchiveWriter(const ArchiveRoot& root, bool shared, const ArchiveRoot::Access& access, Options options = {});
    /// Ends the lease.
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    bool isReadOnly() const { return shared_; }
    const ArchiveRoot& root() const { return root_; }
    /// The destination's registered name, as the options gave it.
    const std::string& destinationName() const { return options_.destinationName; }
    /// Where the root was found when the lease was opened.
    const std::filesystem::path& location() const { return location_; }

    /// Releases the lock and closes the root; later operations fail with
    /// `rootChanged`. Harmless when repeated.
    void end();
    /// Proves the root again.
    void validate();
    /// Proves the root in full now and lets the reads, sizes and digests
    /// that follow rely on that proof, each only checking that the held
    /// root still answers, until `endProvenReads`: a check of thousands of
    /// stored files is then not dominated by proofs. Publishes and
    /// `validate` still prove in full. Whatever was read meanwhile may be
    /// trusted only once `endProvenReads` has returned.
    void beginProvenReads();
    /// Ends `beginProvenReads` (also when it throws) with a full proof: a
    /// drive swapped, renamed or moved meanwhile fails here (`rootChanged`),
    /// and nothing read since the beginning may be trusted then.
    void endProvenReads();

    /// Publishes the bytes `next` yields at `relativePath`; returns their size
    /// and SHA-256. `readOnlyLease` first on a shared lease; then
    /// cancellation; the root proof; the path check (`invalidIdentity`,
    /// nothing touched); then the write. Folders created on the way stay when
    /// the publish fails; errors of `next` pass on unchanged.
    Published publish(std::string_view relativePath, ExistingFilePolicy policy, const NextBytes& next);
    void write(std::span<const uint8_t> bytes, std::string_view relativePath);
    Published write(std::span<const uint8_t> bytes, std::string_view relativePath, ExistingFilePolicy policy);
    /// Streams the local file at `source` (absolute; its last component not a
    /// link) into the archive through one buffer. `invalidIdentity` for a
    /// relative path or anything but a regular file (before `readOnlyLease`);
    /// `rootChanged` when it changes while copied, nothing then published.
    Published copyFile(const std::filesystem::path& source, std::string_view relativePath, ExistingFilePolicy policy);
    /// Publishing in batches, so that many small files cost a few syncs
    /// rather than two each. Between `beginBatch` and `endBatch` a publish
    /// to a name that is free writes and hashes its temporary file and
    /// gives its size and SHA-256 at once, but the file is made durable and
    /// named only by the next `commitBatch`, together with every other
    /// publish since the last commit (a publish to a name already taken runs
    /// whole at once, as outside a batch). Folders on the way are created
    /// and opened once per batch (the ones a path shares with the path made
    /// before it are not looked at again) and their descriptors reused by its
    /// publishes, reads and digests. The root is proven in full at the
    /// batch's first operation and at each commit, before it names anything
    /// and after; the operations between only check that the held root
    /// still answers. A batch without publishes shares proofs and folders
    /// between many reads.
    /// `logic_error` when a batch is already open.
    void beginBatch();
    /// What a commit made of the publishes since the last one.
    struct Committed {
        /// How many of them, in publish order, stand durable under their names.
        std::size_t named = 0;
        /// Why the rest do not (none when all do): the first failure, a
        /// publish's EEXIST under `refuse` or with other bytes under
        /// `reuseIfIdentical`, a sync, a moved folder, the root proof.
        std::exception_ptr error;
    };
    /// The publishes of a batch taken out of it for one commit (see
    /// `cutBatch`): owned by the caller, who commits it, on any thread, or
    /// lets it go. Letting it go uncommitted removes its temporary files and
    /// names nothing. Movable, not copyable; it must not outlive its lease.
    class Cut {
    public:
        Cut(Cut&& other) noexcept;
        Cut& operator=(Cut&& other) noexcept;
        ~Cut();
        /// How many publishes it holds, in publish order.
        std::size_t size() const { return pending_.size(); }

    private:
        friend class ArchiveWriter;
        Cut() = default;
        void discard() noexcept;
        FileSystem* files_ = nullptr;
        std::vector<Pending> pending_;
        bool wholeVolume_ = false;
        std::uint64_t batch_ = 0;
        std::uint64_t number_ = 0; // counts the lease's cuts
    };
    /// Takes every publish made since the last cut or commit out of the
    /// batch: the next publishes wait for the next cut, while these are
    /// named only by `commit` of this cut. So one thread goes on publishing
    /// while another makes the files published so far durable. A cut taken
    /// outside a batch holds nothing.
    Cut cutBatch();
    /// Syncs the contents of the cut's files (one sync of the whole drive
    /// where the drive promises that, else one per file), names them in
    /// publish order, then syncs the folders (the drive once, else each
    /// folder once). Not cut short by the lease's stop token: what was
    /// written is kept. The lease's other operations go on beside it (their
    /// publishes wait for a later cut); a second commit waits for this one.
    /// Cuts are committed in the order they were taken: an earlier one
    /// committed after a later one, or one whose batch has ended, names
    /// nothing and is `logic_error` (`rootChanged` once the lease ended);
    /// its files are removed. An empty cut commits at once.
    Committed commit(Cut cut);
    /// `commit` of a cut of everything published so far.
    Committed commitBatch();
    /// Ends the batch, once a commit running meanwhile has ended: temporary
    /// files of publishes not cut off are removed, the folders it held are
    /// closed. A cut not committed yet stays its owner's (committing it now
    /// names nothing; letting it go removes its files). Harmless outside a
    /// batch.
    void endBatch() noexcept;
    /// Publishes waiting for the next cut or commit.
    std::size_t uncommitted() const;

    /// The bytes of one publish written ahead into a temporary file beside
    /// their name and hashed, not yet published: `publishPrepared` makes
    /// them part of the batch, in the order it is called; destroying one
    /// that was not published removes its temporary file. Movable, not
    /// copyable; it may outlive the batch (it then only removes its file).
    class Prepared {
    public:
        Prepared(Prepared&& other) noexcept;
        Prepared& operator=(Prepared&& other) noexcept;
        ~Prepared();
        const std::string& relativePath() const { return relativePath_; }
        const Published& published() const { return published_; }

    private:
        friend class ArchiveWriter;
        Prepared() = default;
        void discard() noexcept;
        FileSystem* files_ = nullptr;
        std::shared_ptr<FileDescriptor> folder_;
        std::string relativePath_;
        std::string folderPath_;
        std::string name_;
        std::string temporary_; // empty once published or removed
        FileDescriptor file_;   // kept open only where each file is synced on its own
        Published published_;
        std::uint64_t batch_ = 0;
        /// The name was free once the bytes were written: asked then, on the
        /// preparing thread, rather than in the publishes' order.
        bool nameFree_ = false;
    };
    /// Inside a batch, from any thread and beside the lease's other
    /// operations (it holds the lease's lock only to prove the root and find
    /// the folder, created on the way): writes and hashes what `next` yields
    /// into a temporary file beside `relativePath`, so that the copies of
    /// many files run on many threads while their publishes stay in order.
    /// Stops for the lease's token and for `stop`. Errors as `publish`
    /// (a full drive is `insufficientSpace`); `logic_error` outside a batch.
    Prepared prepare(std::string_view relativePath, const NextBytes& next, std::stop_token stop = {});
    /// `prepare` of the local file at `source`, as `copyFile` reads it.
    Prepared prepareCopy(const std::filesystem::path& source, std::string_view relativePath,
                         std::stop_token stop = {});
    /// The same for the file `name` directly in the open folder
    /// `sourceFolder` (a name with a slash, "." or ".." is `invalidIdentity`),
    /// so a caller holding the folder open does not open it again per file.
    Prepared prepareCopy(const FileDescriptor& sourceFolder, std::string_view name, std::string_view relativePath,
                         std::stop_token stop = {});
    /// The same, read through `opened`: that file already open for reading
    /// (taken over, read from its current offset), so that it is not opened
    /// again. It must still be the file `name` names when its end is read,
    /// unchanged since this call, as a file opened here must be.
    Prepared prepareCopy(const FileDescriptor& sourceFolder, std::string_view name, FileDescriptor opened,
                         std::string_view relativePath, std::stop_token stop = {});
    /// Publishes prepared bytes at their path in this batch as `publish`
    /// would have published them there and then: to a free name, waiting
    /// for the next commit; to a taken name, at once under `policy` (EEXIST,
    /// or the existing file reused when identical). A name free when the
    /// bytes were prepared counts as free: had a commit of this batch named
    /// another file there since, the next commit decides it under the same
    /// policy. `logic_error` for bytes prepared in another batch.
    Published publishPrepared(Prepared prepared, ExistingFilePolicy policy);
    /// While true, the lease's operations no longer stop for its stop token:
    /// for the short work of keeping what a stopped run already stored.
    void ignoreStop(bool ignore);
    /// While set, the operations the thread `keeping` calls no longer stop
    /// for the stop token (the others still do): for the thread that records
    /// what commits already made durable while the lease's owner goes on.
    /// A default id clears it.
    void ignoreStopOn(std::thread::id keeping);

    /// Creates what is missing of the folder `relativeFolder` (0700, links
    /// never followed) and syncs the folder above each one it made, so the
    /// new folders survive a power cut under their names: a publish syncs
    /// only the folder it names its file in. An existing folder costs no
    /// sync. Errors as a publish's (`readOnlyLease` on a shared lease,
    /// `invalidIdentity` for a refused path, ENOTDIR for a link or file on
    /// the way, `insufficientSpace`); returns how many folders were made.
    std::size_t makeFolderDurable(std::string_view relativeFolder);

    /// Removes the temporary files killed publishes left in the folder
    /// `relativeFolder` and in every folder beneath it (links never
    /// followed); a folder that is not there holds none. `readOnlyLease` on
    /// a shared lease, `invalidIdentity` for a refused path; returns how many
    /// were removed.
    std::size_t sweepLeftovers(std::string_view relativeFolder);
    /// Removes every file beneath the folder `relativeFolder` whose
    /// archive-relative path `keep` does not name (temporary files included;
    /// a link is removed, never followed), then every folder there left
    /// empty, `relativeFolder` itself included; a folder that is not there
    /// holds nothing. For the folder of a chunk that will never complete,
    /// which only its own runs wrote into. Errors as `sweepLeftovers`;
    /// returns how many files went.
    std::size_t removeAllBut(std::string_view relativeFolder, const std::set<std::string>& keep);
    /// Removes the file or link at `relativePath`; false when nothing is
    /// there. Errors as `sweepLeftovers`.
    bool removeStored(std::string_view relativePath);

    /// The whole content of a stored regular file of at most `maximumBytes`
    /// (1 to `maxReadBytes`, else `invalidIdentity`). `invalidIdentity` for a
    /// larger or non-regular file; `rootChanged` when it changed while read.
    std::vector<uint8_t> read(std::string_view relativePath, int64_t maximumBytes);
    /// `read` for records whose limit grows with what they describe: the
    /// same checks with `maximumBytes` allowed up to `maxLargeReadBytes`.
    std::vector<uint8_t> readLarge(std::string_view relativePath, int64_t maximumBytes);
    /// The size of a stored regular file: `invalidIdentity` for anything else
    /// (a link included), ENOENT when there is nothing. Between
    /// `beginProvenReads` and `endProvenReads` the folders walked to are held
    /// open, so sizing many files of one folder walks to it once, and the
    /// stat itself runs outside the lease's lock, so that several threads
    /// size files at once; the closing proof then also walks to each held
    /// folder again and refuses (`rootChanged`) one that is no longer the
    /// folder at its path.
    int64_t fileSize(std::string_view relativePath);
    /// Size and SHA-256 of a stored regular file, read whole; `rootChanged`
    /// when it changed meanwhile. The reading and hashing run outside the
    /// lease's lock, so digests from several threads overlap; between
    /// `beginProvenReads` and `endProvenReads` so do the opening and the
    /// checks around it, in folders held and proven as `fileSize`'s are.
    Published digest(std::string_view relativePath);
    /// A new descriptor of the proven root; the caller owns it.
    FileDescriptor duplicateRootDescriptor();

    /// Opens the stored file of `resource` as a verified handle whose root
    /// check is this lease's `validate()`, runs `body` with it, validates the
    /// handle once more (a failure replaces the result) and finishes it.
    template <class Body>
    auto withVerifiedResource(const ResourceFile& resource, Body&& body)
        -> std::invoke_result_t<Body, VerifiedArchiveResource&> {
        const FileDescriptor root = duplicateRootDescriptor();
        VerifiedArchiveResource handle(files_, root, resource, [this] { validate(); }, options_.stop);
        if constexpr (std::is_void_v<std::invoke_result_t<Body, VerifiedArchiveResource&>>) {
            body(handle);
            handle.validate();
        } else {
            auto result = body(handle);
            handle.validate();
            return result;
        }
    }

private:
    // The writer's sources are compiled in batches with others, so their
    // shared helpers are named with their namespace, never pulled in by a
    // using-directive that would reach the sources after them; these two
    // keep the many refusals short.
    using Kind = ArchiveIdentityError::Kind;
    [[noreturn]] static void fail(Kind kind);

    /// `reading`: for a read, size or digest, which may rely on the proof
    /// of `beginProvenReads`.
    void validateLocked(bool reading = false);                     // requires mutex_
    /// The full proof of the held root, whatever the batch relies on.
    void proveInFull(const FileDescriptor& root) const;            // requires mutex_ or commitMutex_
    /// Size and SHA-256 of the regular file `name` in the open `folder`.
    Published digestLocked(int folder, const std::string& name); // requires mutex_
    /// Reads `file` (of `sizeAtOpen` bytes when opened) to its end and hashes
    /// it; needs no lock.
    Published hashOpenFile(const FileDescriptor& file, int64_t sizeAtOpen) const;
    std::vector<uint8_t> readLocked(std::unique_lock<std::mutex>& lock, std::string_view relativePath,
                                    int64_t maximumBytes); // requires mutex_ (in lock)
    /// Walks again to every folder `fileSize` holds, fails `rootChanged` for
    /// one that is no longer the same folder, and lets them all go.
    void proveSizedFoldersLocked();
    /// Whether `held` is still the folder at `path` beneath `root`, walked to
    /// again without following a link. Needs no lock.
    bool stillSizedFolder(const FileDescriptor& root, const std::string& path, const FileDescriptor& held);                                 // requires mutex_
    FileDescriptor openFolderLocked(const std::string& folder);    // requires mutex_
    /// During proven reads outside a batch, the folder beneath the root held
    /// for them (walked to and held the first time), returned with `lock`
    /// let go; none otherwise, `lock` still held.
    std::shared_ptr<const FileDescriptor> provenReadFolder(std::unique_lock<std::mutex>& lock,
                                                           const std::string& wanted); // requires mutex_ (in lock)
    Published publishLocked(std::unique_lock<std::mutex>& lock, std::string_view relativePath,
                            ExistingFilePolicy policy, const NextBytes& next);
    void endLocked() noexcept;                                     // requires mutex_
    /// The lock file of a network share, opened read-only for a reader;
    /// none for a reader on a read-only share that has none yet.
    FileDescriptor openNetworkLockLocked();                        // requires mutex_
    /// The checks of a change beneath the folder of `path`, then that
    /// folder, open; none when it is not there.
    std::optional<FileDescriptor> openTreeLocked(const ArchivePath& path); // requires mutex_
    std::size_t sweepTreeLocked(const FileDescriptor& folder);     // requires mutex_
    /// `removeAllBut` beneath the open `folder` at `relativeFolder`; sets
    /// `emptied` when nothing stays in it.
    std::size_t removeTreeLocked(const FileDescriptor& folder, const std::string& relativeFolder,
                                 const std::set<std::string>& keep, bool& emptied); // requires mutex_
    /// The folder beneath the root, created on the way when `create`: in a
    /// batch the batch's own (see `batchFolder`), else opened into `owned`.
    /// Swept of leftovers the first time it is written.
    std::shared_ptr<FileDescriptor> folderLocked(std::unique_lock<std::mutex>& lock, const std::string& folder,
                                                 bool create);                            // requires mutex_
    /// In a batch, the folder beneath the root, opened (created on the way
    /// when `create`, then swept of leftovers the first time) by this thread
    /// outside `lock`, or by another while this one waits for it, and kept
    /// for the batch's later calls. The walk starts at the deepest folder of
    /// the way the batch holds and each folder it makes is synced into the
    /// one above before anyone else may use it, unless the batch's commit
    /// syncs the whole drive. `logic_error` once the batch ended meanwhile.
    std::shared_ptr<FileDescriptor> batchFolder(std::unique_lock<std::mutex>& lock, const std::string& folder,
                                                bool create);                             // requires mutex_ (in lock)
    /// Creates the folder beneath the root (and those on the way) one name
    /// at a time, and opens it; `made` tells whether its last name was
    /// created now; `created`, when given, counts the folders created. The
    /// folder above each folder created is synced, unless the batch's commit
    /// syncs the whole drive.
    FileDescriptor makeFolderLocked(const std::string& folder, bool& made, std::size_t* created = nullptr);       // requires mutex_
    Published publishDeferredLocked(const std::string& folder, const std::shared_ptr<FileDescriptor>& descriptor,
                                    const std::string& name, ExistingFilePolicy policy,
                                    const NextBytes& next);                                // requires mutex_
    void stopCheck() const;                                        // any thread
    /// Removes the temporary files of the publishes not cut off yet.
    void discardPendingLocked() noexcept;                          // requires mutex_
    /// Takes `pending_` into a cut.
    Cut cutLocked();                                               // requires mutex_
    /// The one commit procedure of `commit` and `commitBatch`.
    Committed commitLocked(Cut& cut);                              // requires commitMutex_

    struct Pending {
        std::string folder;
        std::shared_ptr<FileDescriptor> descriptor; // of `folder`
        std::string name;
        std::string temporary;
        FileDescriptor file; // kept open only where each file is synced on its own
        ExistingFilePolicy policy;
        Published published;
    };

    ArchiveRoot root_;
    ArchiveRoot::Access access_;
    FileSystem& files_;
    Options options_;
    bool shared_;
    std::filesystem::path location_;
    /// Held by a commit for its whole length, and by the end of a batch or
    /// lease; always taken before `mutex_`, never after.
    std::mutex commitMutex_;
    mutable std::mutex mutex_;
    FileDescriptor descriptor_;      // the root; read under mutex_ or commitMutex_, closed under both
    FileDescriptor networkLock_;     // guarded by mutex_
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool registered_ = false;        // guarded by mutex_
    std::set<std::string> swept_;    // folders swept by this lease; guarded by mutex_
    bool batch_ = false;             // guarded by mutex_
    bool wholeVolumeSync_ = false;   // for this batch; guarded by mutex_
    bool batchProven_ = false;       // the full root proof made in this batch; guarded by mutex_
    bool readsProven_ = false;       // between beginProvenReads and endProvenReads; guarded by mutex_
    /// The folders `fileSize` and `digest` walked to during proven reads, by
    /// path, held until they are proven still there; guarded by mutex_. A
    /// call reading in one holds a reference while it reads without the lock.
    std::map<std::string, std::shared_ptr<const FileDescriptor>> sizedFolders_;
    /// At most this many are held at once: then they are proven and let go,
    /// all but those a call is reading in, which stay to be proven again.
    static constexpr std::size_t maxSizedFolders = 64;
    /// The root proven by beginProvenReads, which the reads walk from to
    /// open and prove held folders without the lock; guarded by mutex_.
    std::shared_ptr<const FileDescriptor> provenRoot_;
    /// A proof of held folders failed since beginProvenReads: the closing
    /// proof fails too, whichever call the failure reached first; guarded
    /// by mutex_.
    bool sizedProofFailed_ = false;
    std::atomic<bool> ignoreStop_{false};
    std::atomic<std::thread::id> keepingThread_{};
    /// A folder of the batch, the root's ("") included.
    struct HeldFolder {
        std::shared_ptr<FileDescriptor> descriptor; // none while busy
        /// Being made, opened or swept by one thread: the others wait.
        bool busy = true;
        /// Opened for reading (a folder files are written in, or any folder
        /// where each made folder is synced into the one above), not only
        /// walked through.
        bool readable = false;
        std::uint64_t used = 0; // when last handed out, for letting go
    };
    /// The batch's folders by path, the deepest of a path the start of the
    /// next walk along it. Held by the batch, and by its prepared and
    /// pending files until they are gone. Guarded by mutex_.
    std::map<std::string, std::shared_ptr<HeldFolder>> folders_;
    /// At most about this many are held (besides those busy): a chunk of
    /// thousands of items, each in folders of its own, stays within the
    /// process's descriptors. The ones used least recently are let go.
    static constexpr std::size_t maxHeldFolders = 256;
    std::uint64_t folderUses_ = 0;        // guarded by mutex_
    /// Counts the ends of batches and of the lease, so a walk that outlived
    /// its batch leaves the next one's folders alone. Guarded by mutex_.
    std::uint64_t folderGeneration_ = 0;
    /// Signalled (under mutex_) whenever a folder stops being busy.
    std::condition_variable folderReady_;
    std::uint64_t batchNumber_ = 0;  // counts batches begun; guarded by mutex_
    std::uint64_t cuts_ = 0;         // counts cuts taken; guarded by mutex_
    std::uint64_t lastCommitted_ = 0; // the number of the last cut committed; guarded by commitMutex_
    std::vector<Pending> pending_;   // guarded by mutex_
};

namespace detail {
template <class Body>
auto withLease(const ArchiveRoot& root, bool shared, const ArchiveRoot::Access& access,
               ArchiveWriter::Options options, Body&& body) -> std::invoke_result_t<Body, ArchiveWriter&> {
    ArchiveWriter lease(root, shared, access, options);
    throwIfCancelled(options.stop);
    if constexpr (std::is_void_v<std::invoke_result_t<Body, ArchiveWriter&>>) {
        body(lease);
        throwIfCancelled(options.stop);
        lease.validate();
    } else {
        auto result = body(lease);
        throwIfCancelled(options.stop);
        lease.validate();
        return result;
    }
}
} // namespace detail

/// Runs `body` with an exclusive lease on `root` and ends the lease after it;
/// the root is proven once more after `body` (a failure, or a cancellation,
/// replaces the result).
template <class Body>
auto withArchiveWriter(const ArchiveRoot& root, const ArchiveRoot::Access& access, ArchiveWriter::Options options,
                       Body&& body) {
    return detail::withLease(root, false, access, std::move(options), std::forward<Body>(body));
}

/// The same with a shared lease.
template <class Body>
auto withArchiveReader(const ArchiveRoot& root, const ArchiveRoot::Access& access, ArchiveWriter::Options options,
                       Body&& body) {
    return detail::withLease(root, true, access, std::move(options), std::forward<Body>(body));
}

} // namespace pelorin
