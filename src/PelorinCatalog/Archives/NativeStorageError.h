#pragma once
// The one error type of the storage, backup and cleanup features. Every case
// carries its user sentence as what(); the first six splice a payload into it
// (a destination's name, or for `sourceUnavailable` and `cannotContinue` a
// complete sentence of the raiser, shown unchanged). Immutable.

#include "PelorinCore/Foundation/Error.h"

#include <exception>
#include <string>

namespace pelorin {

class NativeStorageError : public Error {
public:
    enum class Code {
        nestedDestination,
        destinationOffline,
        notWritable,
        insufficientSpace,
        sourceUnavailable,
        cannotContinue,
        legacyBackupFolder,
        foreignArchive,
        unknownDestination,
        invalidName,
        nothingToBackUp,
        busy,
        notLegacyBackup,
        destinationInUse,
    };

    static NativeStorageError nestedDestination(std::string name) { return {Code::nestedDestination, std::move(name)}; }
    static NativeStorageError destinationOffline(std::string name) { return {Code::destinationOffline, std::move(name)}; }
    static NativeStorageError notWritable(std::string name) { return {Code::notWritable, std::move(name)}; }
    static NativeStorageError insufficientSpace(std::string name) { return {Code::insufficientSpace, std::move(name)}; }
    static NativeStorageError sourceUnavailable(std::string sentence) {
        return {Code::sourceUnavailable, std::move(sentence)};
    }
    static NativeStorageError cannotContinue(std::string sentence) { return {Code::cannotContinue, std::move(sentence)}; }
    /// One of the cases without payload (std::invalid_argument for the others).
    explicit NativeStorageError(Code code);

    Code code() const { return code_; }
    /// The name or sentence of the first six cases; empty for the others.
    const std::string& payload() const { return payload_; }

    /// The sentence the storage, backup and cleanup screens show for any
    /// error, and that a plan or slot stores as its last error: this error's
    /// own sentence; fixed sentences for a foreign archive, a changed root, a
    /// busy destination, each cause of an invalid identity, and a link or
    /// special file where a file of the destination's belongs; a backup
    /// chunk's user sentence where it has one; otherwise the error's own
    /// description.
    static std::string describe(const std::exception& error);

    /// What the work that failed had written to the destination, as far as
    /// its caller knows: the ending of the sentence that names the drive.
    enum class Changes {
        notKnown,    // no ending
        none,        // "Nothing on it was changed."
        copiesKept,  // what was copied and verified so far stays
    };
    /// `describe` for a failure met working with the destination named
    /// `destinationName`: one that says something on the destination cannot
    /// be read (a link or special file where a file of ours belongs, a
    /// damaged identity marker or record, a record over its size limit,
    /// larger than any this program writes or than this computer's memory
    /// can hold, a record naming a path no file of ours has) is told as "The backup on “name”
    /// can't be used: …" with what is wrong and the ending `changes` gives;
    /// every other failure as `describe` tells it. A file error counts as the
    /// destination's only for a path inside it (archive paths are relative).
    static std::string describe(const std::exception& error, const std::string& destinationName,
                                Changes changes = Changes::notKnown);

    /// Same case and equal payload.
    friend bool operator==(const NativeStorageError& a, const NativeStorageError& b) {
        return a.code_ == b.code_ && a.payload_ == b.payload_;
    }

private:
    NativeStorageError(Code code, std::string payload);
    static std::string sentenceFor(Code code, const std::string& payload);

    Code code_;
    std::string payload_;
};

} // namespace pelorin
