#pragma once
// The program's one central state object: the selected section, the status
// figures the screens show, the user's behaviour settings and the storage
// mode's objects. Screens read it and are told of every change through one
// NOTIFY signal per property.
//
// Change notification: a setter compares first and emits only when the new
// value differs (value equality; object identity for the catalog and the
// pairing invite). The settings properties (`llmEnabled`, `llmProvider`,
// `llmBaseURL`, `llmModel`, `lookUpPlaces`, `serveToPhone`, `autoBackup`)
// write all seven to the settings store on every assignment, an unchanged
// value included; `sourcePhotosLibraryPath` writes (or removes) its own key
// on every assignment. Writes are fire-and-forget: a failed write is dropped
// here, the value stays in the store's memory and the next write carries it.
// Construction reads the settings and writes nothing.
//
// Thread-safety: confined to the thread that made it (the Qt main thread);
// work done elsewhere reaches it only through queued calls. The environment's
// objects must outlive the model.

#include "App/Model/AppEnvironment.h"
#include "App/Model/AppSettings.h"
#include "App/Services/AnalysisStatus.h"
#include "App/Services/FolderCopyStatus.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Records/LibraryStats.h"
#include "PelorinCore/Records/YearCount.h"

#include <QObject>
#include <QString>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace pelorin {

/// The one-time pairing offer; defined by the phone-server subsystem. The
/// model only stores and clears it.
struct PairingInvite;

class AppModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(Section section READ section WRITE setSection NOTIFY sectionChanged)
    Q_PROPERTY(bool photosAuthorized READ photosAuthorized WRITE setPhotosAuthorized NOTIFY photosAuthorizedChanged)
    Q_PROPERTY(bool serverRunning READ serverRunning WRITE setServerRunning NOTIFY serverRunningChanged)
    Q_PROPERTY(bool showingHowBackupWorks READ showingHowBackupWorks WRITE setShowingHowBackupWorks
                   NOTIFY showingHowBackupWorksChanged)
    Q_PROPERTY(bool llmEnabled READ llmEnabled WRITE setLlmEnabled NOTIFY llmEnabledChanged)
    Q_PROPERTY(QString llmBaseURL READ llmBaseURL WRITE setLlmBaseURL NOTIFY llmBaseURLChanged)
    Q_PROPERTY(QString llmModel READ llmModel WRITE setLlmModel NOTIFY llmModelChanged)
    Q_PROPERTY(bool lookUpPlaces READ lookUpPlaces WRITE setLookUpPlaces NOTIFY lookUpPlacesChanged)
    Q_PROPERTY(bool serveToPhone READ serveToPhone WRITE setServeToPhone NOTIFY serveToPhoneChanged)
    Q_PROPERTY(bool autoBackup READ autoBackup WRITE setAutoBackup NOTIFY autoBackupChanged)

public:
    /// The sidebar sections, in their order.
    enum class Section { backup, cleanup, library, events, places, people, duplicates, search, ai, phone, settings };
    Q_ENUM(Section)

    static constexpr std::array<Section, 11> kAllSections{
        Section::backup, Section::cleanup, Section::library, Section::events,
        Section::places, Section::people,  Section::duplicates, Section::search,
        Section::ai,     Section::phone,   Section::settings};
    /// The section's text value, which also identifies it ("backup", ...).
    static QString sectionId(Section section);
    static QString sectionTitle(Section section);
    /// The symbol name the sidebar shows for the section.
    static QString sectionSymbol(Section section);

    /// Every property at its initial value; the settings properties read
    /// from `environment.settings` (nothing is written).
    explicit AppModel(const AppEnvironment& environment, QObject* parent = nullptr);
    ~AppModel() override;

    const AppEnvironment& environment() const { return environment_; }
    SettingsStore& settings() const { return environment_.settings; }

    // ---- navigation and status ----------------------------------------------
    Section section() const { return section_; }
    void setSection(Section value);
    /// Root of the open folder library copy; none in native storage mode.
    const std::optional<std::filesystem::path>& destination() const { return destination_; }
    void setDestination(std::optional<std::filesystem::path> value);
    const std::optional<LibraryLayout>& layout() const { return layout_; }
    void setLayout(std::optional<LibraryLayout> value);
    /// The library the screens browse (shared with whoever opened it).
    const std::shared_ptr<Catalog>& catalog() const { return catalog_; }
    void setCatalog(std::shared_ptr<Catalog> value);
    bool photosAuthorized() const { return photosAuthorized_; }
    void setPhotosAuthorized(bool value);
    const FolderCopyStatus& exportStatus() const { return exportStatus_; }
    void setExportStatus(FolderCopyStatus value);
    const AnalysisStatus& aiStatus() const { return aiStatus_; }
    void setAiStatus(AnalysisStatus value);
    const std::optional<LibraryStats>& stats() const { return stats_; }
    void setStats(std::optional<LibraryStats> value);
    bool serverRunning() const { return serverRunning_; }
    void setServerRunning(bool value);
    const std::shared_ptr<const PairingInvite>& currentInvite() const { return currentInvite_; }
    void setCurrentInvite(std::shared_ptr<const PairingInvite> value);
    const std::vector<Catalog::Device>& pairedDevices() const { return pairedDevices_; }
    void setPairedDevices(std::vector<Catalog::Device> value);
    const std::optional<QString>& lastPairedDeviceName() const { return lastPairedDeviceName_; }
    void setLastPairedDeviceName(std::optional<QString> value);
    const std::vector<YearCount>& yearCounts() const { return yearCounts_; }
    void setYearCounts(std::vector<YearCount> value);
    bool showingHowBackupWorks() const { return showingHowBackupWorks_; }
    void setShowingHowBackupWorks(bool value);
    const std::optional<QString>& serverProblem() const { return serverProblem_; }
    void setServerProblem(std::optional<QString> value);
    /// Shown by the folder-copy dashboard after an older backup could not be
    /// adopted.
    const std::optional<QString>& legacyFallbackMessage() const { return legacyFallbackMessage_; }
    void setLegacyFallbackMessage(std::optional<QString> value);
    /// Why the library hub could not be opened at start-up.
    const std::optional<QString>& startupError() const { return startupError_; }
    void setStartupError(std::optional<QString> value);

    // ---- settings ---------------------------------------------------------
    bool llmEnabled() const { return settings_.llmEnabled; }
    void setLlmEnabled(bool value);
    LLMProvider llmProvider() const { return settings_.llmProvider; }
    void setLlmProvider(LLMProvider value);
    QString llmBaseURL() const { return QString::fromStdString(settings_.llmBaseURL); }
    void setLlmBaseURL(const QString& value);
    QString llmModel() const { return QString::fromStdString(settings_.llmModel); }
    void setLlmModel(const QString& value);
    bool lookUpPlaces() const { return settings_.lookUpPlaces; }
    void setLookUpPlaces(bool value);
    bool serveToPhone() const { return settings_.serveToPhone; }
    void setServeToPhone(bool value);
    bool autoBackup() const { return settings_.autoBackup; }
    void setAutoBackup(bool value);
    /// File path of the photo library whose database is read for titles,
    /// captions, keywords and people; none removes the setting.
    std::optional<QString> sourcePhotosLibraryPath() const;
    void setSourcePhotosLibraryPath(const std::optional<QString>& value);

    /// This computer's server identifier: made and stored on the first read
    /// from a store without one, the same text on every later read.
    QString serverID();

Q_SIGNALS:
    void sectionChanged();
    void destinationChanged();
    void layoutChanged();
    void catalogChanged();
    void photosAuthorizedChanged();
    void exportStatusChanged();
    void aiStatusChanged();
    void statsChanged();
    void serverRunningChanged();
    void currentInviteChanged();
    void pairedDevicesChanged();
    void lastPairedDeviceNameChanged();
    void yearCountsChanged();
    void showingHowBackupWorksChanged();
    void serverProblemChanged();
    void legacyFallbackMessageChanged();
    void startupErrorChanged();
    void llmEnabledChanged();
    void llmProviderChanged();
    void llmBaseURLChanged();
    void llmModelChanged();
    void lookUpPlacesChanged();
    void serveToPhoneChanged();
    void autoBackupChanged();
    void sourcePhotosLibraryPathChanged();

private:
    /// Writes the seven behaviour settings; a failure is dropped.
    void save();

    AppEnvironment environment_;
    Section section_ = Section::backup;
    std::optional<std::filesystem::path> destination_;
    std::optional<LibraryLayout> layout_;
    std::shared_ptr<Catalog> catalog_;
    bool photosAuthorized_ = false;
    FolderCopyStatus exportStatus_;
    AnalysisStatus aiStatus_;
    std::optional<LibraryStats> stats_;
    bool serverRunning_ = false;
    std::shared_ptr<const PairingInvite> currentInvite_;
    std::vector<Catalog::Device> pairedDevices_;
    std::optional<QString> lastPairedDeviceName_;
    std::vector<YearCount> yearCounts_;
    bool showingHowBackupWorks_ = false;
    std::optional<QString> serverProblem_;
    std::optional<QString> legacyFallbackMessage_;
    std::optional<QString> startupError_;
    /// The settings' stored values (`destination` is read at start-up for
    /// adopting an older backup and not kept as a property).
    AppSettings settings_;
};

} // namespace pelorin
