#pragma once
// The program's analysis of a backed-up library: `AnalysisEngine` with this
// computer's vision stand-ins (one per pool thread), the offline gazetteer
// (loaded on the first look-up) and the pictures of the stored copies (a
// folder library's own thumbnail cache, or those made from the drives'
// verified copies), its reports handed on as `AnalysisStatus`.
//
// Threading: as `Intelligence`; the engine's reports arrive on its threads.
// Ownership: owns the engine and the system services it borrows; the catalog
// is shared. Dropping it stops a run and waits for it, and a stopped run
// reports nothing more.

#include "App/Services/Intelligence.h"
#include "PelorinCore/Layout/LibraryLayout.h"

#include <memory>

namespace pelorin {

class Catalog;
class ThumbnailProvider;

class AnalysisIntelligence final : public Intelligence {
public:
    /// `storedCopies` null: the folder library at `layout`, its thumbnails
    /// made from its files. Otherwise the drive backups' catalog, whose
    /// pictures `storedCopies` gives.
    AnalysisIntelligence(const LibraryLayout& layout, std::shared_ptr<Catalog> catalog,
                         std::shared_ptr<ThumbnailProvider> storedCopies, StatusCallback onStatus);
    ~AnalysisIntelligence() override;

    void setLlm(std::optional<LocalLLM> llm) override;
    void setLookUpPlaces(bool lookUp) override;
    void start() override;

    /// Pool threads for a machine with `cores` cores: half of them, 1 to 4.
    static int workersFor(unsigned cores);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace pelorin
