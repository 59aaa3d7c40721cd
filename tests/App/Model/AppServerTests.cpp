// Phone serving and pairing through the central state, over a fake server
// host: following the "serveToPhone" setting in each mode, failures shown and
// kept, a server that dies shown at once, pairing offered, completed and
// cancelled; and the placeholders of this version saying they cannot work.

#include "App/Model/AppModel.h"

#include "AppModelTestSupport.h"
#include "App/Services/ServiceUnavailableError.h"
#include "PelorinCatalog/Catalog/Catalog.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

// The fixture is built anew for each test, so the starts, stops and settings recorded in one test
// do not reach the next. The tests that call server() make their model first, since the helper
// dereferences a pointer held in app.made without checking it.
class AppServerTest : public ::testing::Test {
protected:
    test::TestApp app;
    test::FakeServerHost& server() { return *app.made.server; }
};

TEST_F(AppServerTest, FolderCopyModeServesOnlyAnOpenFolderLibrary) {
    auto model = app.makeModel();
    // The setter does not reach the server at once: the setting is applied from a later event.
    // Each change is therefore followed by drainEvents() before the recorded starts and stops are
    // read; a check made earlier would see the old counts.
    model->setServeToPhone(true);
    test::drainEvents();
    EXPECT_TRUE(server().starts.empty());
    EXPECT_EQ(server().stops, 0) << "no folder open: the server is not touched";

    model->openLibrary(app.home / "Copy");
    test::drainEvents();
    // A fatal assertion, because the next lines index starts[0] and would read past the end of an
    // empty vector.
    ASSERT_EQ(server().starts.size(), 1u);
    // The native flag tells the two kinds of start apart: false here for an open folder, true when
    // the server runs over the hub.
    EXPECT_FALSE(server().starts[0].native);
    EXPECT_EQ(server().starts[0].serverID, model->serverID().toStdString());
    EXPECT_EQ(server().starts[0].name, AppModel::computerName().toStdString());
    EXPECT_TRUE(model->serverRunning());

    // Assigning the same value applies again: a restart.
    model->setServeToPhone(true);
    test::drainEvents();
    EXPECT_EQ(server().starts.size(), 2u);

    model->setServeToPhone(false);
    test::drainEvents();
    // The count is 1 after two starts and one switch-off, so the restart above went through a
    // second start without a separate stop being recorded.
    EXPECT_EQ(server().stops, 1);
    EXPECT_FALSE(model->serverRunning());
}

TEST_F(AppServerTest, TheFolderCopyServerTakesItsThumbnailsFromTheFolderThumbnailFactory) {
    // Holds what the model passed to the factory. The two pointers are kept so that the test can
    // compare addresses: an equal but separate file layer or identifier source would fail.
    struct Made {
        std::filesystem::path root;
        FileSystem* files = nullptr;
        IdentifierSource* identifiers = nullptr;
    };
    std::vector<Made> made;
    // One shared provider is returned from every call of the factory, so comparing pointers below
    // proves that the server gets this very object and not a wrapper or a substitute.
    const auto provider = std::make_shared<UnavailableThumbnailProvider>();
    AppEnvironment environment = app.environment(app.newStore());
    // The lambda captures made and provider by reference, so both are declared before the
    // environment and the model that may call it.
    environment.services.makeFolderThumbnailer = [&](const LibraryLayout& layout, FileSystem& files,
                                                     IdentifierSource& identifiers) {
        made.push_back({layout.root(), &files, &identifiers});
        return provider;
    };
    AppModel model(environment);
    ASSERT_TRUE(app.made.folderThumbnails);
    // Calling the captured function plays the part of a server asking for a folder's thumbnails.
    // The model must add its file layer and identifier source itself, as only the layout is given
    // here.
    const auto served = app.made.folderThumbnails(LibraryLayout(app.home / "Copy"));
    EXPECT_EQ(served, provider);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].root, app.home / "Copy");
    EXPECT_EQ(made[0].files, &environment.files) << "the model's own file layer";
    EXPECT_EQ(made[0].identifiers, &environment.identifiers);

    // Without a factory the server has no thumbnails rather than failing.
    environment.services.makeFolderThumbnailer = nullptr;
    // The function is read from app.made again after the second model is built, so this asks the
    // model without a factory and not the first one, which had returned the provider.
    AppModel bare(environment);
    EXPECT_EQ(app.made.folderThumbnails(LibraryLayout(app.home / "Copy")), nullptr);
}

TEST_F(AppServerTest, AFailedStartIsShownAndOutlivesTheSwitchOff) {
    auto model = app.launch();
    test::drainEvents();
    // The failure is armed only after the events of the launch have been drained, so it is met by
    // the start that the switch causes.
    server().failNextStart = "Couldn't start the encrypted server: port in use";
    model->setServeToPhone(true);
    test::drainEvents();
    EXPECT_FALSE(model->serverRunning());
    EXPECT_EQ(model->serverProblem(), QString("Couldn't start the encrypted server: port in use"));

    // Switching off applies the setting once more. That pass must not clear the problem text, or
    // the reason would vanish as soon as the user turned the failing switch off.
    model->setServeToPhone(false);
    test::drainEvents();
    EXPECT_FALSE(model->serverRunning());
    EXPECT_EQ(model->serverProblem(), QString("Couldn't start the encrypted server: port in use"));
}

TEST_F(AppServerTest, AServerThatDiesIsShownAtOnce) {
    auto model = app.launch();
    model->setServeToPhone(true);
    test::drainEvents();
    ASSERT_TRUE(model->serverRunning());

    // The spy is attached after the server is up, so the change to running is not counted and the
    // expected 1 is the death alone.
    QSignalSpy running(model.get(), &AppModel::serverRunningChanged);
    server().die("connection reset");
    test::drainEvents();
    EXPECT_EQ(running.count(), 1) << "without waiting for the next apply";
    EXPECT_FALSE(model->serverRunning());
    // The model puts its own words before the reason the server gives: "connection reset" becomes
    // the tail of the sentence shown.
    EXPECT_EQ(model->serverProblem(), QString("The encrypted server stopped: connection reset"));
}

TEST_F(AppServerTest, PairingIsOfferedCompletedAndCancelled) {
    auto model = app.launch();
    model->setServeToPhone(true);
    test::drainEvents();
    // A name left from an earlier pairing gives the check after beginPairing() something to clear;
    // without it the name would be empty anyway.
    model->setLastPairedDeviceName(QString("Old Phone"));

    // Pairing needs only the identity, not a running server.
    model->beginPairing();
    const auto first = model->currentInvite();
    ASSERT_NE(first, nullptr);
    // The model and the server's pairing state must hold the same invite, since the one is shown
    // to the user and the other is what the server knows as open.
    EXPECT_EQ(server().pairing().current(), first);
    EXPECT_FALSE(model->lastPairedDeviceName());
    model->beginPairing();
    EXPECT_NE(model->currentInvite(), first) << "a new invite replaces the open one";
    EXPECT_EQ(server().pairing().current(), model->currentInvite());

    // A phone pairs: the server stores it, then calls back from its thread.
    model->catalog()->addDevice("PHONE-1", "Anna's iPhone", {1, 2, 3}, app.wallClock);
    // The callback is copied into a thread of its own and joined, so it has returned before the
    // events are drained. The model's name and invite are looked at only after that drain, on the
    // test's thread.
    std::thread([callback = server().onPaired] { callback("Anna's iPhone"); }).join();
    test::drainEvents();
    EXPECT_EQ(model->lastPairedDeviceName(), QString("Anna's iPhone"));
    EXPECT_EQ(model->currentInvite(), nullptr);
    // The device list may need more than one round of events to arrive, so this waits for it
    // instead of draining once.
    ASSERT_TRUE(test::processUntil([&] { return model->pairedDevices().size() == 1; }));
    EXPECT_EQ(model->pairedDevices()[0].name, "Anna's iPhone");

    model->beginPairing();
    model->cancelPairing();
    EXPECT_EQ(model->currentInvite(), nullptr);
    EXPECT_EQ(server().pairing().current(), nullptr);
    model->cancelPairing(); // nothing open: stays closed
    EXPECT_EQ(server().pairing().current(), nullptr);
}

TEST_F(AppServerTest, PairingWithoutAnIdentityShowsWhy) {
    auto model = app.launch();
    server().canMakeInvites = false;
    // No events are drained before the checks: beginPairing() itself must leave the invite null
    // and put the reason in serverProblem(), the property that also carries failed starts.
    model->beginPairing();
    EXPECT_EQ(model->currentInvite(), nullptr);
    EXPECT_EQ(model->serverProblem(), QString("Couldn't create this Mac's encryption identity: no key"));
}

// The phone shows the server by this name: the host's, or on a system that
// gives none, what this program calls the machine on Linux.
TEST(AppServerName, IsTheHostNameOrThisComputer) {
    // The overload taking a name makes the fallback testable on any machine. The call without an
    // argument depends on the real host, so it is only checked for not being empty.
    EXPECT_EQ(AppModel::computerName(QStringLiteral("studio")), QStringLiteral("studio"));
    EXPECT_EQ(AppModel::computerName(QString()), QStringLiteral("this computer"));
    EXPECT_FALSE(AppModel::computerName().isEmpty());
}

TEST(PlaceholderServicesTest, EachSaysItIsNotAvailableAndPretendsNothing) {
    const AppServices services = AppServices::placeholders();

    // Nulls are passed here and to start() because a placeholder must report its failure without
    // using what it is given.
    auto host = services.makeServerHost("/nowhere/Transport", nullptr);
    host->start(LibraryLayout("/x"), nullptr, "ID", "Mac", nullptr);
    EXPECT_FALSE(host->isRunning());
    EXPECT_EQ(host->lastError(), ServiceUnavailableError::kPhoneServer);
    host->stop();
    EXPECT_EQ(host->lastError(), ServiceUnavailableError::kPhoneServer) << "stopping keeps the failure";
    EXPECT_EQ(host->newInvite("ID", "Mac"), nullptr);
    EXPECT_EQ(host->pairing().current(), nullptr);

    std::vector<AnalysisStatus> analyses;
    // The status arrives through the callback during start() itself: the count is checked straight
    // afterwards with no event loop running, and exactly one report is expected.
    auto analysis = services.makeIntelligence(LibraryLayout("/x"), nullptr, nullptr,
                                              [&](const AnalysisStatus& status) { analyses.push_back(status); });
    analysis->start();
    ASSERT_EQ(analyses.size(), 1u);
    EXPECT_FALSE(analyses[0].running);
    EXPECT_EQ(analyses[0].lastError, ServiceUnavailableError::kAnalysis);

    test::TempDir dir;
    SettingsStore store(test::systemFiles(), test::systemIdentifiers(), dir.path() / "settings.json");
    const auto localAI = services.makeLocalAI(store);
    EXPECT_FALSE(localAI->enabled());
    EXPECT_EQ(localAI->progress(), LocalAIController::kInitialProgress);
}

TEST(PlaceholderServicesTest, TheProgramShowsTheUnavailableServerAndOffersTheCleanupOptedInto) {
    test::TestApp app;
    // Both settings go through one store, and the environment then gets a new one. The model must
    // thus find them as saved values, as a later launch would.
    app.newStore().setBoolean("enableICloudCleanup", true);
    app.stores.back()->setBoolean("serveToPhone", true);
    AppEnvironment environment = app.environment(app.newStore());
    environment.services = AppServices::placeholders();
    AppModel model(environment);
    model.start();
    test::drainEvents();
    EXPECT_FALSE(model.serverRunning());
    EXPECT_EQ(model.serverProblem(), QString(ServiceUnavailableError::kPhoneServer));
    ASSERT_NE(model.cleanup(), nullptr);
    EXPECT_TRUE(model.cleanup()->isAvailable()) << "opted in: the cleanup is offered";
}

TEST(LocalLLMTest, ProvidersAndTheirDefaultAddresses) {
    // The two defaults share the loopback host and the path and differ only in the port, 11434
    // against 1234.
    EXPECT_EQ(LocalLLM::defaultBaseURL(LocalLLM::Provider::ollama), "http://127.0.0.1:11434/v1");
    EXPECT_EQ(LocalLLM::defaultBaseURL(LocalLLM::Provider::lmStudio), "http://127.0.0.1:1234/v1");
}

} // namespace
} // namespace pelorin
