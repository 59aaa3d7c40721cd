#pragma once
// The environment of a program a test launches: its home, data, settings,
// cache and temporary folders inside the test's own folder, on the offscreen
// platform, so that a launch touches nothing of the user's and leaves
// nothing behind (a test launch's throw-away settings go to the temporary
// folder).

#include <QProcessEnvironment>
#include <QString>

#include <filesystem>

namespace pelorin::test {

/// The environment of this process with those folders under `root`, which
/// must exist.
inline QProcessEnvironment programEnvironment(const std::filesystem::path& root) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString folder = QString::fromStdString(root.string());
    environment.insert(QStringLiteral("HOME"), folder);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), folder + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), folder + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("TMPDIR"), folder);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

} // namespace pelorin::test
