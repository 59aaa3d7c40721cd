#pragma once
// The names of temporary files, in one place, so that a sweep of leftovers
// after a crash removes exactly what a write of ours could have left and
// nothing a user or another program put beside it.
//
// Two forms exist:
//   ".pelorin-write-<UUID>"  a file being published or replaced by us;
//   ".<UUID>.partial"        a download from the photo library on its way to
//                            the name it must not replace.
// <UUID> is the canonical 36-character text of an identifier from the
// injected IdentifierSource (upper-case when we write it; either case is
// recognised).
//
// Stateless; any thread.

#include "Platform/Foundation/IdentifierSource.h"

#include <string>
#include <string_view>

namespace pelorin {

class TemporaryNames {
public:
    static constexpr std::string_view writePrefix = ".pelorin-write-";
    static constexpr std::string_view partialSuffix = ".partial";

    /// A fresh ".pelorin-write-<UUID>".
    static std::string forWrite(IdentifierSource& identifiers);
    /// A fresh ".<UUID>.partial".
    static std::string forDownload(IdentifierSource& identifiers);
    /// True exactly for names of the two forms above.
    static bool isTemporary(std::string_view name);
    /// The canonical text of an identifier's bytes, upper-case.
    static std::string uuidText(const IdentifierBytes& bytes);
};

} // namespace pelorin
