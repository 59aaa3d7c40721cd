#include "App/Model/AppModel.h"

#include "Platform/Foundation/BaseError.h"

#include <utility>

namespace pelorin {

namespace {

/// Stores `value` in `field`; true when it differed, so the caller emits.
template <typename T>
bool assignChanged(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

bool sameLayout(const std::optional<LibraryLayout>& a, const std::optional<LibraryLayout>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->root() == b->root();
}

struct SectionTexts {
    AppModel::Section section;
    const char* id;
    const char* title;
    const char* symbol;
};

constexpr SectionTexts kSectionTexts[] = {
    {AppModel::Section::backup, "backup", "Backup", "arrow.down.circle"},
    {AppModel::Section::cleanup, "cleanup", "Free Up iCloud Space", "icloud"},
    {AppModel::Section::library, "library", "Library", "photo.on.rectangle.angled"},
    {AppModel::Section::events, "events", "Events", "calendar"},
    {AppModel::Section::places, "places", "Places", "map"},
    {AppModel::Section::people, "people", "People", "person.2"},
    {AppModel::Section::duplicates, "duplicates", "Duplicates", "square.on.square"},
    {AppModel::Section::search, "search", "Search", "magnifyingglass"},
    {AppModel::Section::ai, "ai", "AI Connections", "sparkles.rectangle.stack"},
    {AppModel::Section::phone, "phone", "iPhone", "iphone"},
    {AppModel::Section::settings, "settings", "Settings", "gearshape"},
};

const SectionTexts& textsOf(AppModel::Section section) {
    return kSectionTexts[static_cast<std::size_t>(section)];
}

} // namespace

QString AppModel::sectionId(Section section) { return QString::fromLatin1(textsOf(section).id); }
QString AppModel::sectionTitle(Section section) { return QString::fromLatin1(textsOf(section).title); }
QString AppModel::sectionSymbol(Section section) { return QString::fromLatin1(textsOf(section).symbol); }

AppModel::AppModel(const AppEnvironment& environment, QObject* parent)
    : QObject(parent), environment_(environment), settings_(AppSettings::read(environment.settings)) {
    static_assert(std::size(kSectionTexts) == kAllSections.size());
}

AppModel::~AppModel() = default;

// ---- navigation and status ---------------------------------------------------

void AppModel::setSection(Section value) {
    if (assignChanged(section_, value)) Q_EMIT sectionChanged();
}

void AppModel::setDestination(std::optional<std::filesystem::path> value) {
    if (assignChanged(destination_, std::move(value))) Q_EMIT destinationChanged();
}

void AppModel::setLayout(std::optional<LibraryLayout> value) {
    if (sameLayout(layout_, value)) return;
    layout_ = std::move(value);
    Q_EMIT layoutChanged();
}

void AppModel::setCatalog(std::shared_ptr<Catalog> value) {
    if (assignChanged(catalog_, std::move(value))) Q_EMIT catalogChanged();
}

void AppModel::setPhotosAuthorized(bool value) {
    if (assignChanged(photosAuthorized_, value)) Q_EMIT photosAuthorizedChanged();
}

void AppModel::setExportStatus(FolderCopyStatus value) {
    if (assignChanged(exportStatus_, std::move(value))) Q_EMIT exportStatusChanged();
}

void AppModel::setAiStatus(AnalysisStatus value) {
    if (assignChanged(aiStatus_, std::move(value))) Q_EMIT aiStatusChanged();
}

void AppModel::setStats(std::optional<LibraryStats> value) {
    if (assignChanged(stats_, std::move(value))) Q_EMIT statsChanged();
}

void AppModel::setServerRunning(bool value) {
    if (assignChanged(serverRunning_, value)) Q_EMIT serverRunningChanged();
}

void AppModel::setCurrentInvite(std::shared_ptr<const PairingInvite> value) {
    if (assignChanged(currentInvite_, std::move(value))) Q_EMIT currentInviteChanged();
}

void AppModel::setPairedDevices(std::vector<Catalog::Device> value) {
    if (assignChanged(pairedDevices_, std::move(value))) Q_EMIT pairedDevicesChanged();
}

void AppModel::setLastPairedDeviceName(std::optional<QString> value) {
    if (assignChanged(lastPairedDeviceName_, std::move(value))) Q_EMIT lastPairedDeviceNameChanged();
}

void AppModel::setYearCounts(std::vector<YearCount> value) {
    if (assignChanged(yearCounts_, std::move(value))) Q_EMIT yearCountsChanged();
}

void AppModel::setShowingHowBackupWorks(bool value) {
    if (assignChanged(showingHowBackupWorks_, value)) Q_EMIT showingHowBackupWorksChanged();
}

void AppModel::setServerProblem(std::optional<QString> value) {
    if (assignChanged(serverProblem_, std::move(value))) Q_EMIT serverProblemChanged();
}

void AppModel::setLegacyFallbackMessage(std::optional<QString> value) {
    if (assignChanged(legacyFallbackMessage_, std::move(value))) Q_EMIT legacyFallbackMessageChanged();
}

void AppModel::setStartupError(std::optional<QString> value) {
    if (assignChanged(startupError_, std::move(value))) Q_EMIT startupErrorChanged();
}

// ---- settings -------------------------------------------------------------------
// Each stores the value, writes all seven behaviour settings (also for an
// unchanged value), and only then tells observers, so that an observer
// reading the store sees the new value.

void AppModel::setLlmEnabled(bool value) {
    const bool changed = assignChanged(settings_.llmEnabled, value);
    save();
    if (changed) Q_EMIT llmEnabledChanged();
}

void AppModel::setLlmProvider(LLMProvider value) {
    const bool changed = assignChanged(settings_.llmProvider, value);
    save();
    if (changed) Q_EMIT llmProviderChanged();
}

void AppModel::setLlmBaseURL(const QString& value) {
    const bool changed = assignChanged(settings_.llmBaseURL, value.toStdString());
    save();
    if (changed) Q_EMIT llmBaseURLChanged();
}

void AppModel::setLlmModel(const QString& value) {
    const bool changed = assignChanged(settings_.llmModel, value.toStdString());
    save();
    if (changed) Q_EMIT llmModelChanged();
}

void AppModel::setLookUpPlaces(bool value) {
    const bool changed = assignChanged(settings_.lookUpPlaces, value);
    save();
    if (changed) Q_EMIT lookUpPlacesChanged();
}

void AppModel::setServeToPhone(bool value) {
    const bool changed = assignChanged(settings_.serveToPhone, value);
    save();
    if (changed) Q_EMIT serveToPhoneChanged();
}

void AppModel::setAutoBackup(bool value) {
    const bool changed = assignChanged(settings_.autoBackup, value);
    save();
    if (changed) Q_EMIT autoBackupChanged();
}

std::optional<QString> AppModel::sourcePhotosLibraryPath() const {
    if (!settings_.sourcePhotosLibraryPath) return std::nullopt;
    return QString::fromStdString(*settings_.sourcePhotosLibraryPath);
}

void AppModel::setSourcePhotosLibraryPath(const std::optional<QString>& value) {
    std::optional<std::string> path;
    if (value) path = value->toStdString();
    const bool changed = assignChanged(settings_.sourcePhotosLibraryPath, path);
    try {
        if (path) {
            environment_.settings.setText(SettingKeys::sourcePhotosLibraryPath, *path);
        } else {
            environment_.settings.remove(SettingKeys::sourcePhotosLibraryPath);
        }
    } catch (const BaseError&) {
        // Fire-and-forget, as `save`.
    }
    if (changed) Q_EMIT sourcePhotosLibraryPathChanged();
}

QString AppModel::serverID() {
    try {
        return QString::fromStdString(readOrMakeServerID(environment_.settings, environment_.identifiers));
    } catch (const BaseError&) {
        // The new identifier is in the store's memory even though the file
        // was not written: this read and every later one agree on it.
        return QString::fromStdString(environment_.settings.text(SettingKeys::serverID).value_or(std::string()));
    }
}

void AppModel::save() {
    try {
        saveBehaviourSettings(environment_.settings, settings_);
    } catch (const BaseError&) {
        // Settings writes are fire-and-forget: the values stay in the
        // store's memory, and the next write that succeeds carries them.
    }
}

} // namespace pelorin
