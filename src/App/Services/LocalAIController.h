#pragma once
// The local AI packs as the central state drives them: bound to each folder
// library that opens, and asked to index its items after a folder copy
// finishes. They arrive with their own subsystem; `UnavailableLocalAIController`
// stands in for them until then.
//
// Threading: the Qt main thread. Ownership: the model owns the one controller
// for the life of the process; catalogs are shared.

#include "PelorinCore/Layout/LibraryLayout.h"

#include <memory>
#include <optional>
#include <string>

namespace pelorin {

class Catalog;

class LocalAIController {
public:
    virtual ~LocalAIController() = default;
    /// Binds the controller to an opened folder library.
    virtual void configure(const LibraryLayout& layout) = 0;
    /// Starts indexing the catalog's items for that library.
    virtual void index(std::shared_ptr<Catalog> catalog, const LibraryLayout& layout) = 0;
    /// Why the packs cannot work, when they cannot.
    virtual std::optional<std::string> problem() const = 0;
    /// Stops the worker before the process ends; nothing to stop while the
    /// packs are unavailable.
    virtual void shutdown() {}
};

/// The local AI of this version: nothing is configured or indexed, and
/// `problem` says so.
class UnavailableLocalAIController final : public LocalAIController {
public:
    void configure(const LibraryLayout&) override {}
    void index(std::shared_ptr<Catalog>, const LibraryLayout&) override {}
    std::optional<std::string> problem() const override;
};

} // namespace pelorin
