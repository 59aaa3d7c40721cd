#include "App/Views/Backup/Page/DestinationCard.h"
#include "App/Views/Backup/Page/HowBackupWorksView.h"
#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Components/FolderPicker.h"
#include "App/Views/Components/GlassCard.h"
#include "App/Views/Components/PlaceholderScreen.h"
#include "App/Views/Components/SymbolIcons.h"
#include "App/Model/AppModel.h"
#include "ScreenGrab.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDirIterator>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QPainter>
#include <QLabel>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

using namespace pelorin;

namespace {

/// True when the image has at least one pixel that is not fully transparent.
bool hasInk(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 0) return true;
        }
    }
    return false;
}

TEST(GlassCardTest, TakesTheFullWidthAndKeepsNarrowContentAtTheLeadingEdge) {
    QWidget container;
    container.resize(600, 300);
    auto* column = new QVBoxLayout(&container);
    column->setContentsMargins(0, 0, 0, 0);
    auto* card = new GlassCard(20);
    auto* label = new QLabel(QStringLiteral("Narrow"));
    card->addContent(label);
    column->addWidget(card);
    column->addStretch(1);
    container.show();
    QApplication::processEvents();

    EXPECT_EQ(card->width(), 600);
    EXPECT_EQ(label->x(), 20);
    EXPECT_EQ(label->y(), 20);
    EXPECT_EQ(card->height(), label->height() + 40) << "the card hugs its content";
    EXPECT_TRUE(label->alignment() & Qt::AlignLeft);

    // Rounded: the corner pixel is left unpainted, the middle of the edge is.
    const QImage image = card->grab().toImage();
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_GT(qAlpha(image.pixel(image.width() / 2, 0)), 0);
    test::grabScreens(container, QStringLiteral("glass-card"));
}

/// Answers the folder dialog the picker opens, once it is on screen.
void answerDialog(std::function<void(QFileDialog&)> answer) {
    QTimer::singleShot(0, [answer] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        answer(*dialog);
    });
}

TEST(FolderPickerTest, ConfirmingReturnsTheFolderAndAnythingElseReturnsNothing) {
    test::TempDir dir;
    const auto chosen = dir.path() / "Pictures";
    std::filesystem::create_directory(chosen);
    DialogFolderPicker picker;

    QString prompt;
    QString title;
    QString opensIn;
    QStringList shownTexts;
    answerDialog([&](QFileDialog& dialog) {
        prompt = dialog.labelText(QFileDialog::Accept);
        title = dialog.windowTitle();
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            if (label->isVisible()) shownTexts << label->text();
        opensIn = dialog.directory().absolutePath();
        EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
        EXPECT_EQ(dialog.objectName(), QLatin1String(DialogFolderPicker::kDialogName));
        dialog.setDirectory(QString::fromStdString(dir.path().string()));
        dialog.selectFile(QString::fromStdString(chosen.string()));
        static_cast<QDialog&>(dialog).accept(); // QFileDialog hides it; the virtual runs
    });
    EXPECT_EQ(picker.chooseFolder(QStringLiteral("Choose"), QStringLiteral("Where should backups go?")), chosen);
    EXPECT_EQ(prompt, QStringLiteral("Choose"));
    EXPECT_EQ(title, QStringLiteral("Choose")) << "a short title bar, not the sentence";
    EXPECT_TRUE(shownTexts.contains(QStringLiteral("Where should backups go?"))) << shownTexts.join(" | ").toStdString();
    EXPECT_EQ(opensIn, QDir(QDir::homePath()).absolutePath()) << "the home folder, not the working one";

    answerDialog([](QFileDialog& dialog) { dialog.reject(); });
    EXPECT_EQ(picker.chooseFolder(QStringLiteral("Choose"), QStringLiteral("Pick")), std::nullopt);
    answerDialog([](QFileDialog& dialog) { dialog.close(); });
    EXPECT_EQ(picker.chooseFolder(QStringLiteral("Choose"), QStringLiteral("Pick")), std::nullopt);
}

TEST(SymbolIconsTest, EveryMappedSymbolHasADrawnBundledIcon) {
    for (const auto& entry : SymbolIcons::entries()) {
        const QIcon icon = SymbolIcons::bundledIcon(QString::fromLatin1(entry.symbol));
        ASSERT_FALSE(icon.isNull()) << entry.symbol;
        EXPECT_TRUE(hasInk(icon.pixmap(24, 24).toImage())) << entry.symbol << " " << entry.resource;
        // Null where no theme icon fits; never an empty name the theme would miss.
        EXPECT_TRUE(!entry.themeName || *entry.themeName != '\0') << entry.symbol;
    }
}

/// The WCAG contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/// The icon drawn on `ground`, and the colour of its strongest ink there.
QColor inkOn(const QIcon& icon, QIcon::Mode mode, const QColor& ground) {
    QImage drawn(24, 24, QImage::Format_ARGB32);
    drawn.fill(ground);
    {
        QPainter painter(&drawn);
        painter.drawPixmap(0, 0, icon.pixmap(24, 24, mode));
    }
    QColor strongest = ground;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x)
            if (const QColor c = drawn.pixelColor(x, y); contrast(c, ground) > contrast(strongest, ground))
                strongest = c;
    return strongest;
}

/// Runs `check` under the light and then the dark palette, each set as the
/// application's, and puts the application's own palette back afterwards.
void inBothLooks(const std::function<void(const char* look, const QPalette& palette)>& check) {
    struct Restore {
        QPalette palette;
        ~Restore() { QApplication::setPalette(palette); }
    } restore{QApplication::palette()};
    const std::pair<const char*, QPalette> looks[] = {{"light", test::lightPalette()}, {"dark", test::darkPalette()}};
    for (const auto& [look, palette] : looks) {
        QApplication::setPalette(palette);
        check(look, palette);
    }
}

TEST(SymbolIconsTest, IconsStandOutFromWhatTheyAreDrawnOn) {
    inBothLooks([](const char* look, const QPalette& palette) {
        const QColor window = palette.color(QPalette::Window);
        const QColor highlight = palette.color(QPalette::Highlight);
        const QColor blue(0x58, 0x56, 0xD6);
        for (const char* symbol : {"play.fill", "externaldrive", "arrow.down.circle", "gearshape", "trash"}) {
            SCOPED_TRACE(std::string(look) + " " + symbol);
            const QString name = QString::fromLatin1(symbol);
            EXPECT_GE(contrast(inkOn(SymbolIcons::bundledIcon(name), QIcon::Normal, window), window), 3.0)
                << "on the window";
            EXPECT_GE(contrast(inkOn(SymbolIcons::bundledIcon(name), QIcon::Selected, highlight), highlight), 3.0)
                << "on a selected row";
            EXPECT_GE(contrast(inkOn(SymbolIcons::tinted(name, Qt::white), QIcon::Normal, blue), blue), 3.0)
                << "on a blue button";
        }
    });
}

// A line that separates parts of a screen is a quiet rule: no row of a
// screen is drawn across most of its width in a colour that stands out
// hard from the window (as the full text colour of a plain frame line
// did: black in the light look, white in the dark).
TEST(DividerTest, SeparatingLinesAreQuietInBothLooks) {
    inBothLooks([](const char* look, const QPalette& palette) {
        const QColor window = palette.color(QPalette::Window);
        HowBackupWorksView explanation(30, true);
        DestinationCard card(LocaleFormats("en_US", "UTC"));
        card.resize(600, card.sizeHint().height());
        for (QWidget* screen : {static_cast<QWidget*>(&explanation), static_cast<QWidget*>(&card)}) {
            SCOPED_TRACE(std::string(look) + " " + screen->metaObject()->className());
            screen->show();
            QApplication::processEvents();
            const QImage drawn = screen->grab().toImage();
            int hardRows = 0;
            for (int y = 0; y < drawn.height(); ++y) {
                int hard = 0;
                for (int x = 0; x < drawn.width(); ++x) hard += contrast(drawn.pixelColor(x, y), window) > 3.0;
                hardRows += hard > drawn.width() * 8 / 10;
            }
            EXPECT_EQ(hardRows, 0);
        }
    });
}

TEST(SymbolIconsTest, SectionSymbolsAreMappedAndUnknownOnesGetTheGenericIcon) {
    for (const auto section : AppModel::kAllSections) {
        const QString symbol = AppModel::sectionSymbol(section);
        bool mapped = false;
        for (const auto& entry : SymbolIcons::entries()) mapped = mapped || symbol == QLatin1String(entry.symbol);
        EXPECT_TRUE(mapped) << symbol.toStdString();
    }
    const QIcon unknown = SymbolIcons::icon(QStringLiteral("no.such.symbol"));
    EXPECT_TRUE(hasInk(unknown.pixmap(24, 24).toImage()));
}

// Every symbol name the screens hand to the icon map, by where they show.
// A name missing from the map would show the generic icon instead.
const char* const kUsedSymbols[] = {
    // the sidebar, the window and the tray
    "arrow.down.circle", "icloud", "photo.on.rectangle.angled", "calendar", "map", "person.2", "square.on.square",
    "magnifyingglass", "sparkles.rectangle.stack", "iphone", "gearshape", "photo.stack",
    // first run and the Photos setup screen
    "photo.stack.fill", "icloud.and.arrow.down", "folder", "folder.fill", "folder.badge.plus", "arrow.right",
    "photo.badge.checkmark", "externaldrive.fill", "externaldrive.badge.plus", "play.fill", "tag.fill",
    "checkmark.circle.fill",
    // the Backup screen's header, tiles and buttons
    "plus", "plus.circle", "questionmark.circle", "photo.fill", "video.fill", "internaldrive.fill", "pause.fill",
    // its cards, badges and notes
    "photo.on.rectangle", "rectangle.2.swap", "bolt.horizontal.circle", "externaldrive.badge.xmark",
    "externaldrive.badge.checkmark", "externaldrive.badge.exclamationmark", "arrow.turn.down.right",
    "arrow.triangle.merge", "laptopcomputer", "checkmark.seal.fill", "questionmark.circle.fill",
    "xmark.octagon.fill", "arrow.down.circle.fill", "pause.circle", "pause.circle.fill", "exclamationmark.circle",
    "minus.circle", "checkmark.circle", "exclamationmark.triangle.fill",
    // how backup works
    "checkmark.shield.fill", "arrow.up.left.and.arrow.down.right", "arrow.clockwise.circle.fill",
    // the folder-copy page
    "arrow.clockwise", "clock.arrow.circlepath", "wand.and.stars",
    // the phone page
    "qrcode", "qrcode.viewfinder", "wifi",
    // the Free Up iCloud Space screen
    "icloud.slash", "testtube.2", "lock.shield", "exclamationmark.shield", "trash", "checklist", "stop.fill", "arrow.uturn.backward",
    // the library screens
    "square.grid.2x2", "square.grid.3x3.fill", "questionmark.square.dashed", "person.fill", "mappin.and.ellipse",
    "checkmark.seal", "info.circle", "heart.fill", "text.bubble", "doc.on.doc", "crown.fill",
};

TEST(SymbolIconsTest, EverySymbolTheScreensUseHasADrawnIconOfItsOwn) {
    const QImage generic = SymbolIcons::bundledIcon(QStringLiteral("no.such.symbol")).pixmap(24, 24).toImage();
    for (const char* symbol : kUsedSymbols) {
        SCOPED_TRACE(symbol);
        const QString name = QString::fromLatin1(symbol);
        EXPECT_TRUE(SymbolIcons::knows(name));
        const QImage bundled = SymbolIcons::bundledIcon(name).pixmap(24, 24).toImage();
        EXPECT_TRUE(hasInk(bundled));
        EXPECT_NE(bundled, generic);
        EXPECT_TRUE(hasInk(SymbolIcons::icon(name).pixmap(24, 24).toImage()));
    }
}

TEST(SymbolIconsTest, TheListOfUsedSymbolsHasEveryDottedNameInTheSources) {
    // Dotted names are symbols unless they name a file; one-word symbols
    // ("plus", "folder") cannot be told from other words and are listed by hand.
    QSet<QString> listed;
    for (const char* symbol : kUsedSymbols) listed.insert(QString::fromLatin1(symbol));
    const QRegularExpression dotted(QStringLiteral(R"re("([a-z][a-z0-9]*(?:\.[a-z0-9]+)+)")re"));
    const QRegularExpression fileName(QStringLiteral(R"re(\.(svg|json|qrc|socket)$)re"));
    int sources = 0;
    QDirIterator files(QStringLiteral(PELORIN_APP_SOURCE_DIR), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        // The map names its own symbols, used or not.
        if (files.fileInfo().baseName() == QLatin1String("SymbolIcons")) continue;
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        ++sources;
        const QString text = QString::fromUtf8(file.readAll());
        for (auto match = dotted.globalMatch(text); match.hasNext();) {
            const QString name = match.next().captured(1);
            if (fileName.match(name).hasMatch()) continue;
            EXPECT_TRUE(listed.contains(name)) << name.toStdString() << " in " << file.fileName().toStdString();
        }
    }
    EXPECT_GT(sources, 50);
}

TEST(SymbolIconsTest, TheUsersIconThemeWinsOverTheBundledIcon) {
    // A one-icon theme of our own: "folder" is in it, "go-next" is not.
    test::TempDir dir;
    const auto theme = dir.path() / "testtheme";
    std::filesystem::create_directories(theme / "24x24" / "places");
    {
        QFile index(QString::fromStdString((theme / "index.theme").string()));
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=testtheme\nDirectories=24x24/places\n\n[24x24/places]\nSize=24\n");
    }
    QImage red(24, 24, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString((theme / "24x24" / "places" / "folder.png").string())));

    const QStringList paths = QIcon::themeSearchPaths();
    const QString name = QIcon::themeName();
    QIcon::setThemeSearchPaths({QString::fromStdString(dir.path().string())});
    QIcon::setThemeName(QStringLiteral("testtheme"));
    const QImage themed = SymbolIcons::icon(QStringLiteral("folder")).pixmap(24, 24).toImage();
    const QImage bundled = SymbolIcons::icon(QStringLiteral("arrow.right")).pixmap(24, 24).toImage();
    QIcon::setThemeName(name);
    QIcon::setThemeSearchPaths(paths);

    EXPECT_EQ(themed.pixelColor(12, 12), QColor(Qt::red));
    EXPECT_TRUE(hasInk(bundled));
    EXPECT_NE(bundled.pixelColor(12, 12), QColor(Qt::red));
}

TEST(PlaceholderScreenTest, SaysTheScreenIsNotAvailableYet) {
    PlaceholderScreen screen(QStringLiteral("calendar"), QStringLiteral("Events"));
    screen.resize(700, 500);
    EXPECT_EQ(screen.findChild<QLabel*>(QStringLiteral("placeholderTitle"))->text(), QStringLiteral("Events"));
    EXPECT_EQ(screen.findChild<QLabel*>(QStringLiteral("placeholderMessage"))->text(),
              QStringLiteral("Events is not available yet in this version of Pelorin Photos."));
    test::grabScreens(screen, QStringLiteral("placeholder"));
}

} // namespace
