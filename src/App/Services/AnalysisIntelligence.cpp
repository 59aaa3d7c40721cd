/*
 * Assembles an analysis engine together with the services it borrows and forwards a small set of
 * controls to it. The constructor first builds the parts, then the engine over references to them,
 * so the parts must stay at a fixed address and outlive it. Status reports travel the other way,
 * converted from the engine's type to the program's own before the callback sees them.
 */
#include "App/Services/AnalysisIntelligence.h"

#include "PelorinCatalog/Analysis/AnalysisEngine.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"
#include "PelorinMedia/Vision/LocalVision.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Geocoding/Gazetteer.h"

#include <algorithm>
#include <thread>

namespace pelorin {

namespace {

/// The gazetteer, read on the first look-up rather than when a library
/// opens: reading it takes a moment the main thread should not wait.
class SystemGazetteer final : public ReverseGeocoder {
public:
    std::vector<Placemark> placemarks(double latitude, double longitude) override {
        return Gazetteer::system()->placemarks(latitude, longitude);
    }
};

} // namespace

struct AnalysisIntelligence::Parts {
    // Declaration order matters: the thumbnailer made in the constructor takes the file system and
    // identifier source, so both must be built before it and destroyed after it.
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    std::shared_ptr<ThumbnailProvider> thumbnails;
    std::optional<LocalLLM> llm;
    std::unique_ptr<AnalysisEngine> engine;

    Parts(const LibraryLayout& layout, std::shared_ptr<ThumbnailProvider> storedCopies)
        : thumbnails(storedCopies ? std::move(storedCopies)
                                  : std::make_shared<Thumbnailer>(layout, files, identifiers)) {}
};

AnalysisIntelligence::AnalysisIntelligence(const LibraryLayout& layout, std::shared_ptr<Catalog> catalog,
                                           std::shared_ptr<ThumbnailProvider> storedCopies, StatusCallback onStatus)
    : parts_(std::make_unique<Parts>(layout, storedCopies)) {
    parts_->engine = std::make_unique<AnalysisEngine>(AnalysisEngine::Configuration{
        .layout = layout,
        .catalog = std::move(catalog),
        .thumbnails = *parts_->thumbnails,
        .files = parts_->files,
        .identifiers = parts_->identifiers,
        .makeVision = [] { return std::make_unique<LocalVision>(); },
        .geocoder = std::make_shared<SystemGazetteer>(),
        .workers = workersFor(std::thread::hardware_concurrency()),
        .folderCopy = storedCopies == nullptr,
        .onStatus =
            [onStatus = std::move(onStatus)](const AnalysisEngine::Status& status) {
                // An empty callback is allowed; reports are then dropped.
                if (onStatus) onStatus(AnalysisStatus{status.running, status.analyzed, status.total, status.lastError});
            },
    });
}

AnalysisIntelligence::~AnalysisIntelligence() {
    // The engine goes first: it borrows the parts beside it.
    parts_->engine.reset();
}

void AnalysisIntelligence::setLlm(std::optional<LocalLLM> llm) { parts_->llm = std::move(llm); }

void AnalysisIntelligence::setLookUpPlaces(bool lookUp) { parts_->engine->setLookUpPlaces(lookUp); }

void AnalysisIntelligence::start() { parts_->engine->start(); }

// The division rounds down before the clamp: 6 cores give 3 workers, 16 give 8 and are cut to 4,
// and 1 core gives 0 and is raised to 1. The lower bound also covers hardware_concurrency
// returning 0 when the count is unknown.
int AnalysisIntelligence::workersFor(unsigned cores) { return std::clamp(static_cast<int>(cores / 2), 1, 4); }

} // namespace pelorin
