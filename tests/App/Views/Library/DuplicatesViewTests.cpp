/*
 * Drives the duplicates screen against a temporary library and checks what it shows, what it moves
 * on disk and what it records in the catalog. A fixture test first calls open() to pick the
 * storage mode, then add() to put files and records in place, and only then builds the view. Loads
 * and set-asides are answered later, so tests wait on busy() or on the expected state before
 * checking results. The shared ReadLog counts calls by thread and can hold reads back through its
 * gate.
 */
#include "App/Views/Library/DuplicatesView.h"

#include "App/Model/ItemFiles.h"
#include "App/Views/Components/Fmt.h"
#include "App/Views/Library/EmptyStateView.h"
#include "LibraryTestSupport.h"
#include "ScreenGrab.h"
#include "ViewTestSupport.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <set>
#include <fstream>

using namespace pelorin;
using namespace pelorin::test;

namespace {

// 64 characters is the length of a SHA-256 digest in hex. Two items count as copies here when they
// get the same fill character, whatever their files contain.
std::string digestOf(char fill) { return std::string(64, fill); }

/// An item with one original at `path` whose digest is made of `digestFill`.
AssetRecord copyItem(const std::string& id, const std::string& path, char digestFill, double date) {
    // Neither the hidden flag nor any keyword is set here, so a test that needs one sets it on the
    // returned record before add().
    AssetRecord item;
    item.id = id;
    item.kind = MediaKind::photo;
    item.creationDate = Date(date);
    item.pixelWidth = 4032;
    item.pixelHeight = 3024;
    ResourceFile original;
    original.role = ResourceRole::original;
    original.originalFilename = std::filesystem::path(path).filename().string();
    original.relativePath = path;
    // Matches the five characters of "bytes" that add() writes to disk.
    original.byteSize = 5;
    original.sha256 = digestOf(digestFill);
    item.resources.push_back(original);
    return item;
}

bool carriesMark(const AssetRecord& item) {
    return std::find(item.keywords.begin(), item.keywords.end(), ItemFiles::duplicateKeyword) != item.keywords.end();
}

// Member order matters for teardown: services are built from *model, and being declared last they
// are destroyed before it. Views are locals of the test bodies, so they are gone before either.
class DuplicatesViewTest : public ::testing::Test {
protected:
    ViewApp views;
    std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
    std::unique_ptr<AppModel> model;
    std::unique_ptr<LibraryServices> services;

    // A test that stops at a failed ASSERT after closing the gate would otherwise leave reads held
    // while the fixture is being destroyed.
    void TearDown() override { log->gate.release(); }

    // Must run before add() or show(), because model and services are null until then.
    void open(bool native) {
        model = native ? views.nativeModel() : views.folderCopyModel();
        services = recordedServices(*model, log);
    }
    std::filesystem::path root() const { return views.app.home / "Photo Copy"; }
    /// Writes the item's file under the library root and stores the record.
    void add(const AssetRecord& item) {
        // The item needs at least one resource with a path, since both are dereferenced unchecked.
        const std::filesystem::path file = root() / *item.resources.front().relativePath;
        // An ofstream does not create missing folders, so without this the write would fail
        // silently.
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its record reaches the catalog.
        std::ofstream(file) << "bytes";
        model->catalog()->upsert({item});
    }
    std::unique_ptr<DuplicatesView> show() {
        auto view = std::make_unique<DuplicatesView>(*services);
        view->resize(1000, 700);
        view->show();
        settle(*view);
        return view;
    }
    /// Loads again and waits until every load and set-aside asked so far
    /// has been answered.
    void settle(DuplicatesView& view) {
        view.reload();
        // A wait that fails is recorded but does not stop the test, so later checks may then fail
        // as well.
        EXPECT_TRUE(processUntil([&] { return !view.busy(); }));
    }
    QString text(QWidget& view, const char* name) {
        auto* label = view.findChild<QLabel*>(name);
        // A label that can't be found yields text such as "<missing groupsFound>", so the
        // comparison fails with the name in its message instead of crashing on a null pointer.
        return label ? label->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
    }
};

TEST_F(DuplicatesViewTest, SettingAsideAGroupOfThreeMovesTwoFilesHidesThemAndTheGroupIsGone) {
    open(false);
    AssetRecord keeper = copyItem("dup-1", "2024/01/IMG_1.JPG", 'a', 1'700'000'000);
    // dup-1 is both the only favorite and the earliest of the three, so the keeper check below
    // does not tell which of the two decided it.
    keeper.isFavorite = true;
    add(keeper);
    add(copyItem("dup-2", "2024/02/IMG_2.JPG", 'a', 1'700'000'100));
    add(copyItem("dup-3", "2024/03/IMG_3.JPG", 'a', 1'700'000'200));
    // Its digest is shared with no other item, so it must stay out of the groups.
    add(copyItem("single", "2024/03/IMG_4.JPG", 'b', 1'700'000'300));
    AssetRecord hidden = copyItem("hidden", "2024/03/IMG_5.JPG", 'a', 1'700'000'400);
    hidden.isHidden = true;
    add(hidden);

    auto view = show();
    ASSERT_EQ(view->groups().size(), 1u);
    const DuplicateGroup group = view->groups()[0];
    // The hidden copy never joins a group.
    EXPECT_EQ(std::set<std::string>(group.assetIDs.begin(), group.assetIDs.end()),
              (std::set<std::string>{"dup-1", "dup-2", "dup-3"}));
    EXPECT_EQ(group.suggestedKeeper, "dup-1");
    const std::vector<std::string> extras = DuplicatesView::extras(group);
    EXPECT_EQ(std::set<std::string>(extras.begin(), extras.end()), (std::set<std::string>{"dup-2", "dup-3"}));
    // The keeper alone is crowned.
    const auto keepers = view->findChildren<QWidget*>("keeperThumbnail");
    // Three members split into one keeper thumbnail and two member thumbnails.
    ASSERT_EQ(keepers.size(), 1);
    EXPECT_NE(keepers[0]->findChild<QWidget*>("keeperBadge"), nullptr);
    for (QWidget* member : view->findChildren<QWidget*>("memberThumbnail"))
        EXPECT_EQ(member->findChild<QWidget*>("keeperBadge"), nullptr);
    EXPECT_EQ(view->findChildren<QWidget*>("memberThumbnail").size(), 2);
    auto* button = view->findChild<QPushButton*>("setAsideGroupButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Set aside " + Fmt::count(2) + " copies");

    button->click();
    // Checked before any events are processed, so the click itself must set the flag and disable
    // the button.
    EXPECT_TRUE(view->settingAside());
    EXPECT_FALSE(button->isEnabled()); // a second press cannot move them twice
    ASSERT_TRUE(processUntil([&] { return !view->busy(); }));

    EXPECT_TRUE(std::filesystem::exists(root() / "2024/01/IMG_1.JPG"));
    // Files land directly in Duplicates under their own name: 2024/02/IMG_2.JPG becomes
    // Duplicates/IMG_2.JPG, without the year and month folders.
    for (const char* name : {"IMG_2.JPG", "IMG_3.JPG"})
        EXPECT_TRUE(std::filesystem::exists(root() / "Duplicates" / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(root() / "2024/02/IMG_2.JPG"));
    EXPECT_FALSE(std::filesystem::exists(root() / "2024/03/IMG_3.JPG"));
    for (const char* id : {"dup-2", "dup-3"}) {
        const AssetRecord stored = model->catalog()->asset(id).value();
        EXPECT_TRUE(stored.isHidden) << id;
        EXPECT_TRUE(carriesMark(stored)) << id;
        // rfind with position 0 can match only at the start, so a result of 0 means the path
        // begins with "Duplicates/".
        EXPECT_EQ(stored.resources.front().relativePath->rfind("Duplicates/", 0), 0u) << id;
    }
    EXPECT_FALSE(model->catalog()->asset("dup-1")->isHidden);
    // No settle() comes between the click and this check, so the view must have refreshed its
    // groups by itself before busy() turned false.
    EXPECT_TRUE(view->groups().empty());
    EXPECT_EQ(text(*view, "groupsFound"), DuplicatesView::groupsFoundText(0));

    // A rescan of the photo library, which knows nothing of the set-aside,
    // leaves the copies hidden, and they form no group again.
    std::vector<AssetRecord> fresh;
    for (const char* id : {"dup-1", "dup-2", "dup-3"}) {
        AssetRecord item = copyItem(id, "", 'a', 1'700'000'000);
        // With path and digest cleared and no hidden flag or keyword set, the merge must keep what
        // the catalog already stores for those fields.
        item.resources.front().relativePath.reset();
        item.resources.front().sha256.reset();
        fresh.push_back(item);
    }
    model->catalog()->mergeScanBatch(fresh);
    // The catalog was changed behind the view's back, so a new load is asked for before the groups
    // are looked at.
    settle(*view);
    EXPECT_TRUE(view->groups().empty());
    EXPECT_TRUE(model->catalog()->asset("dup-2")->isHidden);
    EXPECT_TRUE(carriesMark(*model->catalog()->asset("dup-3")));

    // Every catalog read and file move ran off the window's thread.
    EXPECT_EQ(log->callsOn(std::this_thread::get_id()), 0);
}

TEST_F(DuplicatesViewTest, ATakenNameInTheDuplicatesFolderLeavesThatFileWhereItIs) {
    open(false);
    add(copyItem("first", "a/IMG_9.JPG", 'c', 1'700'000'000));
    // Both copies are named IMG_9.JPG, so whichever one is set aside collides with the file placed
    // in Duplicates below.
    add(copyItem("second", "b/IMG_9.JPG", 'c', 1'700'000'100));
    std::filesystem::create_directories(root() / "Duplicates");
    std::ofstream(root() / "Duplicates" / "IMG_9.JPG") << "already here";

    auto view = show();
    ASSERT_EQ(view->groups().size(), 1u);
    view->askSetAsideAll();
    // The confirmation is open once askSetAsideAll() has returned, so the call does not block
    // while waiting for an answer.
    ASSERT_NE(view->confirmation(), nullptr);
    EXPECT_EQ(view->confirmation()->text(), DuplicatesView::confirmationTitle(1));
    EXPECT_TRUE(view->confirmation()->informativeText().endsWith("from the file manager."));
    view->confirmation()->findChild<QPushButton*>("setAsideCopiesButton")->click();
    ASSERT_TRUE(processUntil([&] { return !view->busy(); }));

    EXPECT_EQ(view->confirmation(), nullptr);
    EXPECT_TRUE(view->groups().empty());
    // Neither item is a favorite, so the test does not assume which is kept and reads it from the
    // hidden flag. If neither were hidden this would pick "second", and the isHidden check below
    // would fail.
    const std::string extra = model->catalog()->asset("first")->isHidden ? "first" : "second";
    const AssetRecord stored = model->catalog()->asset(extra).value();
    EXPECT_TRUE(stored.isHidden);
    EXPECT_TRUE(carriesMark(stored));
    // Its file and recorded path stay; the file already there is untouched.
    EXPECT_EQ(*stored.resources.front().relativePath, extra == "first" ? "a/IMG_9.JPG" : "b/IMG_9.JPG");
    EXPECT_TRUE(std::filesystem::exists(root() / *stored.resources.front().relativePath));
    std::ifstream kept(root() / "Duplicates" / "IMG_9.JPG");
    std::string contents;
    std::getline(kept, contents);
    EXPECT_EQ(contents, "already here");
}

TEST_F(DuplicatesViewTest, DismissingTheConfirmationSetsNothingAside) {
    open(false);
    add(copyItem("first", "a/IMG_1.JPG", 'c', 1'700'000'000));
    add(copyItem("second", "b/IMG_2.JPG", 'c', 1'700'000'100));
    auto view = show();
    view->askSetAsideAll();
    ASSERT_NE(view->confirmation(), nullptr);
    view->confirmation()->reject();
    // Gives work queued by the rejection its turn before the pointer and the state are checked.
    drainEvents();
    EXPECT_EQ(view->confirmation(), nullptr);
    EXPECT_FALSE(view->settingAside());
    EXPECT_EQ(view->groups().size(), 1u);
    EXPECT_FALSE(model->catalog()->asset("first")->isHidden);
    EXPECT_FALSE(model->catalog()->asset("second")->isHidden);
}

struct TextsCase {
    const char* name;
    bool native;
    int groups; // of two items each
};

// Reuses the whole fixture, so open(), add() and show() work the same in each parameterized case.
class DuplicatesTextsTest : public DuplicatesViewTest, public ::testing::WithParamInterface<TextsCase> {};

TEST_P(DuplicatesTextsTest, SummaryButtonsAndEmptyStateFollowTheGroupsAndTheStorageMode) {
    const TextsCase& c = GetParam();
    open(c.native);
    for (int i = 0; i < c.groups; ++i) {
        // Gives each pair its own digest: with i = 1, g1-1 and g1-2 share the fill 'b' and form
        // one group.
        const char fill = static_cast<char>('a' + i);
        add(copyItem("g" + std::to_string(i) + "-1", "x/" + std::to_string(i) + "-1.JPG", fill, 1'700'000'000 + i));
        add(copyItem("g" + std::to_string(i) + "-2", "y/" + std::to_string(i) + "-2.JPG", fill, 1'700'100'000 + i));
    }
    auto view = show();
    ASSERT_EQ(view->groups().size(), static_cast<std::size_t>(c.groups));
    // Zero takes the plural, as in the "empty" case; only exactly one group reads "group".
    EXPECT_EQ(text(*view, "groupsFound"), Fmt::count(c.groups) + (c.groups == 1 ? " group found" : " groups found"));
    auto* all = view->findChild<QPushButton*>("setAsideAllButton");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->text(), "Keep suggested, set aside others");
    const auto groupButtons = view->findChildren<QPushButton*>("setAsideGroupButton");
    EXPECT_EQ(groupButtons.size(), c.groups);
    for (QPushButton* button : groupButtons) {
        // A pair has one copy besides its keeper, so the singular is expected on each button.
        EXPECT_EQ(button->text(), "Set aside " + Fmt::count(1) + " copy");
        EXPECT_EQ(button->isEnabled(), !c.native);
        EXPECT_TRUE(button->toolTip().isEmpty());
    }
    if (c.native) {
        EXPECT_EQ(text(*view, "setAsideUnavailableNote"), DuplicatesView::reviewOnlyNote());
        EXPECT_FALSE(all->isEnabled());
        EXPECT_EQ(all->toolTip(), "Not available for drive backups yet");
    } else {
        // One extra per pair makes the number of copies equal the number of groups: three pairs
        // give three copies.
        EXPECT_EQ(text(*view, "setAsideNote"),
                  Fmt::count(c.groups) + (c.groups == 1 ? " copy" : " copies") + " can be set aside. Nothing is deleted.");
        EXPECT_EQ(all->isEnabled(), c.groups > 0);
        EXPECT_TRUE(all->toolTip().isEmpty());
    }
    auto* empty = view->findChild<EmptyStateView*>();
    ASSERT_NE(empty, nullptr);
    // isVisible() is true only when the parents are shown too, which show() has already seen to.
    EXPECT_EQ(empty->isVisible(), c.groups == 0);
    EXPECT_EQ(empty->title(), "No duplicates found");
    grabScreens(*view, QStringLiteral("library-duplicates-%1").arg(QLatin1String(c.name)));

    // In native mode nothing is set aside, whatever is pressed.
    if (c.native && c.groups > 0) {
        // Called directly because the button is disabled in this mode, so the method itself must
        // refuse.
        view->setAsideGroup(view->groups()[0]);
        EXPECT_FALSE(view->settingAside());
        EXPECT_FALSE(model->catalog()->asset("g0-2")->isHidden);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DuplicatesTextsTest,
                         ::testing::Values(TextsCase{"empty", false, 0}, TextsCase{"one", false, 1},
                                           TextsCase{"three", false, 3}, TextsCase{"native-empty", true, 0},
                                           TextsCase{"native", true, 2}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "native-empty" becomes "native_empty". The case keeps its
                             // hyphen for the screen grab's name.
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Needs no fixture, since the texts come from static functions. The expected strings use
// Fmt::count themselves, so this checks that large numbers go through it, not which separator it
// inserts.
TEST(DuplicatesTexts, CountsAreGroupedAndAgreeInNumber) {
    EXPECT_EQ(DuplicatesView::groupsFoundText(1), Fmt::count(1) + " group found");
    EXPECT_EQ(DuplicatesView::groupsFoundText(1234), Fmt::count(1234) + " groups found");
    EXPECT_EQ(DuplicatesView::canSetAsideText(1), Fmt::count(1) + " copy can be set aside. Nothing is deleted.");
    EXPECT_EQ(DuplicatesView::canSetAsideText(1000), Fmt::count(1000) + " copies can be set aside. Nothing is deleted.");
    EXPECT_EQ(DuplicatesView::setAsideButtonText(1), "Set aside " + Fmt::count(1) + " copy");
    EXPECT_EQ(DuplicatesView::confirmationTitle(1000), "Set aside " + Fmt::count(1000) + " copies?");
}

TEST_F(DuplicatesViewTest, WithEveryReadHeldTheScreenShowsNoGroupsThenTheGroupsArrive) {
    open(false);
    add(copyItem("first", "a/IMG_1.JPG", 'c', 1'700'000'000));
    add(copyItem("second", "b/IMG_2.JPG", 'c', 1'700'000'100));
    // Closed before the view exists, so that its first load is caught. The show() helper is
    // avoided because its settle() would wait for an answer that cannot come.
    log->gate.close();
    auto view = std::make_unique<DuplicatesView>(*services);
    view->resize(800, 600);
    view->show();
    // Waits until a read has been logged, so the empty state checked below is that of a load under
    // way, not of one yet to start.
    ASSERT_TRUE(processUntil([&] { return log->calls() >= 1; }));
    // repaint() paints at once, so the screen has to draw itself while the read is still
    // unanswered.
    view->repaint();
    EXPECT_TRUE(view->groups().empty());
    EXPECT_EQ(text(*view, "groupsFound"), DuplicatesView::groupsFoundText(0));
    log->gate.release();
    ASSERT_TRUE(processUntil([&] { return view->groups().size() == 1; }));
}

} // namespace
