#pragma once
// A drive, an older backup or the hub's own folder holds something this
// program will not read: a catalog it does not recognise, a file that is not
// a regular file, a file far larger than any it writes, or damaged records.
// what() is the sentence the screens show: it names the drive, older backup
// or hub and says what is wrong with it. Immutable; any thread.

#include "PelorinCore/Foundation/Error.h"

#include <cstdint>
#include <exception>
#include <string>

namespace pelorin {

class RefusedInputError : public Error {
public:
    enum class Subject { hub, drive, olderBackup };

    /// `name`: the drive's display name, or the older backup's or the hub's
    /// folder; `problem`: what is wrong, as the end of a sentence.
    RefusedInputError(Subject subject, const std::string& name, const std::string& problem);

    /// The refusal of an older backup whose adoption had begun to write into
    /// the folder: its registration (identity marker and catalog) and the
    /// records of `monthsAdopted` months stay, and the sentence says so.
    static RefusedInputError afterAdoptionBegan(const std::string& folder, const std::string& problem,
                                                int64_t monthsAdopted);
    /// The refusal of a drive being added whose registration had begun to
    /// write to it: the identity marker it added when `markerAdded` (the
    /// folder had none), its catalog once `catalogOpened`; the sentence says
    /// what stays instead of "Nothing on it was changed.".
    static RefusedInputError afterRegistrationBegan(const std::string& name, const std::string& problem,
                                                    bool markerAdded, bool catalogOpened);

    Subject subject() const { return subject_; }

    /// What `cause` (an error met while opening or reading the subject's
    /// catalog or files) says is wrong, in words a user can act on; empty
    /// for errors that are not about the subject's contents (cancellation,
    /// a busy destination, a refusal that already names its subject), which
    /// callers pass on unchanged.
    static std::string problemOf(const std::exception& cause);
    /// The problem of a drive or file Pelorin Photos may not write to (a
    /// drive mounted read-only, a folder of another user).
    static constexpr const char* notWritable = "Pelorin Photos can't write to it (it may be mounted read-only)";
    /// The problem of a folder so deep that its catalog's path is longer than
    /// the database opens.
    static constexpr const char* pathTooLong = "the path to its catalog is too long to open";

    /// Called in a catch block: throws the error being handled again as a
    /// refusal naming `subject` when `problemOf` finds it to be one, and
    /// otherwise unchanged.
    [[noreturn]] static void rethrowNaming(Subject subject, const std::string& name);

private:
    RefusedInputError(Subject subject, std::string sentence);

    Subject subject_;
};

} // namespace pelorin
