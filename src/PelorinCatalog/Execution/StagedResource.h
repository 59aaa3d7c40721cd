#pragma once
// One resource of a chunk downloaded and accepted into a staging folder of
// its own on this computer, waiting for its proof and its publish. The
// coordinator proves several of them at once on other threads while it
// downloads the next, and publishes them strictly in the chunk's order, each
// only after its own proof passed.
//
// Ownership and threads: owned by the coordinator; destroying it removes the
// staging folder. `prove` and then `prepare` run once, on any one thread,
// never beside `publish` or the destructor (the owner waits for them).
// `byteSize`, `needsProof` and `publish` run on the thread that holds the
// archive lease.

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCore/Records/ResourceFile.h"

#include <cstdint>
#include <stop_token>
#include <string>

namespace pelorin {

class StagedResource {
public:
    virtual ~StagedResource() = default;

    /// The bytes it holds on this computer's disk.
    virtual std::int64_t byteSize() const = 0;
    /// Whether `prove` has work to do. One without is published as soon as
    /// every resource before it is.
    virtual bool needsProof() const = 0;
    /// Proves the staged file (for the archive exporter: reads its embedded
    /// metadata). Throws the proof's error, or CancellationError.
    virtual void prove(std::stop_token stop) = 0;
    /// Optional, after a successful `prove`, inside a batch of `writer`:
    /// writes the copy `publish` will publish at `relativePath` ahead (see
    /// ArchiveWriter::prepare), so that the copying and hashing of many
    /// resources runs beside the proofs. Throws as `publish`.
    virtual void prepare(const std::string& relativePath, ArchiveWriter& writer, std::stop_token stop) {
        (void)relativePath;
        (void)writer;
        (void)stop;
    }
    /// After a successful `prove` (when needed): publishes at `relativePath`
    /// through `writer` with `policy` and returns the resource completed with
    /// that path and the stored copy's size, SHA-256 and embedded metadata.
    virtual ResourceFile publish(const std::string& relativePath, ArchiveWriter& writer,
                                 ArchiveWriter::ExistingFilePolicy policy, std::stop_token stop) = 0;
};

} // namespace pelorin
