// Serving to a phone with every real part: the program's model over a storage
// hub holding a real backup of generated photos, a HEIC, a movie and an
// edited photo; the real server host on 127.0.0.1 (ephemeral port); the
// iPhone page on screen; and our own phone client, written from the protocol
// alone, in a child process. The phone pairs from the QR code read off the
// grabbed page, fetches thumbnails, keeps seeing cached ones once the drive
// is gone, loses access when unpaired, and cannot reach a server turned off.

#include "App/Model/AppModel.h"
#include "App/Services/LibraryServerHost.h"
#include "App/Views/Phone/PhoneView.h"
#include "MediaFixtures.h"
#include "LoopbackSupport.h"
#include "Model/AppModelTestSupport.h"
#include "Phone/QRDecoding.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/ReplicaThumbnailer.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Pairing/PairingInvite.h"
#include "Platform/Discovery/ServiceAdvertiser.h"
#include "QtTestSupport.h"
#include "ScreenGrab.h"
#include "TestSupport.h"

#include <QCheckBox>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// POSIX leaves it to the program to declare this. It is handed to the child, which so inherits the
// test's own environment.
extern char** environ;

namespace fs = std::filesystem;

namespace pelorin {
namespace {

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Bytes of a generated media file.
std::string generated(const std::function<bool(const fs::path&)>& write) {
    // The folder lives only as long as this call, so the bytes are read out before it returns.
    test::TempDir folder;
    const fs::path file = folder.path() / "media";
    // Empty bytes stand for a failed write. The test checks this for the HEIC, whose encoder may
    // not be installed.
    if (!write(file)) return {};
    return readFile(file);
}

/// The phone: phone_session.py in a child process, one JSON line per step
/// over a socket pair standing in for its standard input and output.
/// Started with posix_spawn rather than QProcess: Qt starts a child with
/// vfork semantics and runs library calls in it before exec, on this
/// thread's own sanitizer state, which then stays blind to this thread's
/// locks for the rest of the test and reports races that are not there.
class PhoneProcess {
public:
    // Never fails loudly: whatever goes wrong ends as a reason in skip_. A caller must look at
    // skip() before the first ask().
    PhoneProcess() {
        int ends[2];
        // SOCK_CLOEXEC closes both original descriptors when the child starts its program. What
        // the child keeps are the copies made by dup2 below, which do not carry the flag.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            skip_ = "no socket pair for the phone";
            return;
        }
        socket_ = ends[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A socket works in both directions, so one end can serve the child as its input and its
        // output.
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        // The argument list wants writable char pointers, which strings give through data(). They
        // have to live until the spawn call has returned.
        std::string program = PELORIN_PYTHON, session = PELORIN_PHONE_SESSION, clients = PELORIN_PHONE_CLIENT_DIR;
        char* argv[] = {program.data(), session.data(), clients.data(), nullptr};
        // Returns an error number directly instead of setting errno, and looks the program up in
        // PATH.
        const int failed = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // While this process held the child's end open too, the child's death would never read as
        // end of file, and a lost phone would look like a slow one.
        close(ends[1]);
        if (failed != 0) {
            // The process number is not to be relied on after a failed spawn. With -1 the
            // destructor neither waits for nor kills anything.
            pid_ = -1;
            skip_ = "python3 cannot be started";
            return;
        }
        // The child speaks first, with either a reason to skip or ready. A timeout or an early
        // exit yields an object with neither, which counts as not started.
        const QJsonObject first = readLine();
        if (first.contains("skip")) skip_ = first["skip"].toString().toStdString();
        else if (!first["ready"].toBool()) skip_ = "the phone session did not start";
    }
    ~PhoneProcess() {
        // Closes only the sending direction. The child reads end of file on its input and can
        // finish on its own.
        if (socket_ >= 0) shutdown(socket_, SHUT_WR);
        if (pid_ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            // waitpid gives 0 while the child still runs. Any other result ends the loop: the
            // child was collected, or there is none to wait for.
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    // A killed child must still be collected, or it would stay behind as a zombie.
                    // This wait may block, as SIGKILL cannot be ignored.
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (socket_ >= 0) close(socket_);
    }
    // A copy would close the same socket and wait for the same child a second time.
    PhoneProcess(const PhoneProcess&) = delete;
    PhoneProcess& operator=(const PhoneProcess&) = delete;

    const std::optional<std::string>& skip() const { return skip_; }

    // Sends one command line and waits for its one answer, so commands and answers stay in step.
    // It blocks this thread without running Qt's event loop, so page changes show up only after a
    // later processUntil. When the child is lost it returns an object with "error" and no
    // "status", which then reads as 0 and fails any comparison with a status.
    QJsonObject ask(const QJsonObject& command) {
        const QByteArray line = QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n';
        // send may take only part of the line, so the loop goes on from the first byte not yet
        // sent.
        for (qsizetype sent = 0; sent < line.size();) {
            // MSG_NOSIGNAL turns a write to a dead child into an error return. Without it SIGPIPE
            // would end the whole test program.
            const ssize_t n = send(socket_, line.constData() + sent, static_cast<size_t>(line.size() - sent),
                                   MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return QJsonObject{{"error", "the phone is gone"}};
            sent += n;
        }
        return readLine();
    }

private:
    QJsonObject readLine() {
        // One deadline covers the whole line. A child that sends a few bytes now and then cannot
        // stretch the wait beyond 60 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        qsizetype newline;
        while ((newline = pending_.indexOf('\n')) < 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{.fd = socket_, .events = POLLIN, .revents = 0};
            // poll gives 0 when the time runs out. The check before it matters too, because a
            // negative timeout would make poll wait forever.
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0)
                return QJsonObject{{"error", "the phone does not answer"}};
            char buffer[4096];
            const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes mean that the child has closed its end, usually because it has exited.
            if (n <= 0) return QJsonObject{{"error", "the phone is gone"}};
            pending_.append(buffer, n);
        }
        const QByteArray line = pending_.left(newline);
        // Bytes after the newline belong to the next answer and stay in the buffer. Only the line
        // and its newline are dropped.
        pending_.remove(0, newline + 1);
        // A line that is not a JSON object gives an empty object, in which each field reads as its
        // default.
        return QJsonDocument::fromJson(line).object();
    }

    // This process's end of the pair, or -1 when none was made, which the destructor checks before
    // closing.
    int socket_ = -1;
    pid_t pid_ = -1;
    // Bytes received but not yet returned as a line. One read can bring less than a line, or more.
    QByteArray pending_;
    // Empty when the phone is ready for use, otherwise the reason why the test cannot run.
    std::optional<std::string> skip_;
};

// Holds what must outlive the model: the fakes it runs on, the advertiser that the server host
// refers to, and a folder for the phone's downloads.
class PhoneEndToEnd : public ::testing::Test {
protected:
    static constexpr double kJanuary = 1'704'067'200; // 2024-01-01 UTC

    test::TestApp app;
    test::TempDir scratch;
    RecordingServiceAdvertiser advertiser;
    // Not owned here. It is filled in when the model has its server host made, and is valid only
    // as long as that host lives.
    LibraryServerHost* host = nullptr;

    void SetUp() override {
        // Without this tool the code on the page cannot be read. A skip in SetUp keeps the test
        // body from running at all.
        if (!test::hasZbar()) GTEST_SKIP() << "zbarimg is not installed";
        // The phone is a separate process that goes by the machine's clock, so the program's
        // settable clock is brought to the same time.
        app.wallClock.set(std::chrono::system_clock::now());
    }

    AppEnvironment environment() {
        // Starts from the test environment and replaces just two services, the thumbnailer and the
        // server host, with working ones.
        AppEnvironment environment = app.environment(app.newStore());
        const AppServices real = AppServices::placeholders();
        environment.services.makeReplicaThumbnailer = real.makeReplicaThumbnailer;
        // The factory keeps a pointer to the fixture, since it lends out its members and stores
        // the new host. The model made from this environment must not outlive the fixture.
        environment.services.makeServerHost = [this](const fs::path& identity,
                                                     AppServices::FolderThumbnails folderThumbnails) {
            auto made = std::make_unique<LibraryServerHost>(
                identity, LibraryServerHost::Environment{
                              .files = test::systemFiles(),
                              .identifiers = test::systemIdentifiers(),
                              .folders = app.folders,
                              .clock = app.wallClock,
                              .advertiser = advertiser,
                              .computerName = "studio",
                              .folderThumbnails = std::move(folderThumbnails),
                              // The phone reaches the computer at the one
                              // address the invite offers.
                              .interfaces = [] { return std::vector<NetworkInterface>{{.name = "eth0", .up = true,
                                                                                       .ipv4 = true,
                                                                                       .address = "127.0.0.1"}}; },
                              .tailscaleTools = {},
                              .bindHost = "127.0.0.1",
                              .port = 0,
                              .log = [](const std::string&) {},
                          });
            // Noted before ownership passes to the caller, as the test has no other way to reach
            // the port, the pairing and the certificate.
            host = made.get();
            return made;
        };
        // Port 0 lets the system pick a free one, so runs side by side do not collide. The number
        // really used comes from host->port().
        environment.phoneServerPort = 0;
        return environment;
    }

    /// One item with the given resources, dated `day` days into 2024.
    void addItem(const std::string& id, photos::MediaType type, int day,
                 std::vector<photos::FakePhotoLibrary::Resource> resources) {
        photos::PhotoAsset asset;
        asset.localIdentifier = id + "/L0/001";
        asset.mediaType = type;
        // Day 1 gives 1'704'067'200 + 86'400 = 1'704'153'600, which is 2 January 2024. Different
        // days give the items a clear order.
        asset.creationDate = kJanuary + 86'400.0 * day;
        asset.modificationDate = asset.creationDate;
        // An edited photo is one with more than one resource: its original and the edited version.
        // The items with a single resource count as unedited.
        asset.hasAdjustments = resources.size() > 1;
        // Sizes come from the actual bytes, so they cannot disagree with the content. This has to
        // happen before the resources are moved away below.
        for (auto& r : resources) r.resource.fileSize = static_cast<int64_t>(r.bytes.size());
        app.photos.addItem(asset, std::move(resources));
    }
    static photos::FakePhotoLibrary::Resource resource(int type, std::string name, std::string uti,
                                                       std::string bytes) {
        // Leaves the file size unset, because addItem fills it in for all resources at once.
        photos::FakePhotoLibrary::Resource r;
        r.resource.type = type;
        r.resource.originalFilename = std::move(name);
        r.resource.uniformTypeIdentifier = std::move(uti);
        r.bytes = std::move(bytes);
        return r;
    }

    /// Backs the whole library up to the drive through the model.
    void backUp(AppModel& model) {
        // Goes through the steps in the order they depend on each other: register the drive, check
        // what would be copied, make a plan from that, then run it. Its ASSERTs leave only this
        // function, so the caller has to check for them.
        StorageHub& hub = model.storage()->hub();
        const UUID drive = hub.addDestination(app.drive, "Photo Drive").root.identity.destinationID;
        PhotoKitBackupSource source(app.photos,
                                    {test::systemFiles(), test::systemIdentifiers(), app.wallClock, *app.space},
                                    hub.sourceLibraryID(), std::nullopt);
        const BackupPreflight preflight =
            hub.preflight(drive, BackupSelection::all(), source, 0, Calendar::gregorianUTC(), "en", {});
        hub.createPlan(preflight, "Everything", true, BackupOrder::oldestFirst, false, app.wallClock);
        // The plan was made directly on the hub, without the model's knowledge. The refresh makes
        // the model read it, and the wait makes sure it is there before the backup starts.
        model.refresh();
        ASSERT_TRUE(test::processUntil([&] { return !model.storage()->plans().empty(); }));
        model.startBackup();
        // Both conditions are needed, as "not running" is also true before the backup has begun.
        ASSERT_TRUE(test::processUntil([&] {
            return !model.storage()->isRunning() && model.storage()->plans()[0].state == BackupPlan::State::complete;
        })) << model.storage()->progress().phase.text;
    }
};

QString labelText(const QWidget& root, const char* name) {
    const auto* label = root.findChild<QLabel*>(QString::fromLatin1(name));
    // A missing label and a hidden one both give an empty text, so callers can wait for a text to
    // appear. isVisibleTo asks about visibility within root, whether or not the window itself is
    // on screen.
    return label && label->isVisibleTo(&root) ? label->text() : QString();
}

// One long session on purpose, as each stage needs the state left by the one before: pairing needs
// the server, the cache needs the earlier fetches, and the refusal needs the pairing.
TEST_F(PhoneEndToEnd, APhonePairsFromTheScreenSeesThumbnailsAndLosesAccessWhenUnpaired) {
    // Declared first and so destroyed last: the page and the model are gone before the child
    // process is told to finish.
    PhoneProcess phone;
    if (phone.skip()) GTEST_SKIP() << *phone.skip();

    // The library: a JPEG, a HEIC, a movie shot upright, an edited photo
    // whose edit is upright while its original lies, and one more JPEG
    // nobody asks for until the drive is gone.
    using photos::ResourceType::fullSizePhoto;
    using photos::ResourceType::photo;
    using photos::ResourceType::video;
    const std::string heic = generated([](const fs::path& f) {
        return test::writeHeicImage(f, {.width = 640, .height = 480});
    });
    // An empty result means the file could not be written, and the rest of the test would then
    // compare thumbnails of nothing.
    ASSERT_FALSE(heic.empty()) << "this libheif has no HEVC encoder";
    addItem("JPEG", photos::MediaType::image, 1,
            {resource(photo, "IMG_0001.JPG", "public.jpeg",
                      generated([](const fs::path& f) { return test::writeJpeg(f, 2000, 1500); }))});
    addItem("HEIC", photos::MediaType::image, 2, {resource(photo, "IMG_0002.HEIC", "public.heic", heic)});
    addItem("MOVIE", photos::MediaType::video, 3,
            {resource(video, "IMG_0003.MOV", "com.apple.quicktime-movie",
                      generated([](const fs::path& f) { return test::writeRotatedMovie(f, 320, 240, 90); }))});
    addItem("EDITED", photos::MediaType::image, 4,
            {resource(photo, "IMG_0004.JPG", "public.jpeg",
                      generated([](const fs::path& f) { return test::writeJpeg(f, 1800, 1200); })),
             resource(fullSizePhoto, "FullSizeRender.jpeg", "public.jpeg",
                      generated([](const fs::path& f) { return test::writeJpeg(f, 1200, 1800); }))});
    addItem("LATER", photos::MediaType::image, 5,
            {resource(photo, "IMG_0005.JPG", "public.jpeg",
                      generated([](const fs::path& f) { return test::writeJpeg(f, 400, 300); }))});

    AppModel model(environment());
    model.start();
    // Starting goes on in the background, so the storage controller and the state of its drives
    // have to be known before a backup is set up.
    ASSERT_TRUE(test::processUntil([&] { return model.storage() && model.storage()->statusesKnown(); }));
    model.setPhotosAuthorized(true);
    // A fatal failure inside the helper returns only from the helper. This wrapper ends the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(backUp(model));
    ASSERT_NE(host, nullptr);

    PhoneView page(model, app.wallClock, "en_US");
    page.resize(760, 900);
    page.show();

    // Serving on: running is told only once the port answers.
    bool boundWhenTold = true;
    QObject::connect(&model, &AppModel::serverRunningChanged, [&] {
        // Tested inside the signal, at the very moment the page is told. A check after the wait
        // below could pass merely because the port had opened in the meantime.
        if (model.serverRunning()) boundWhenTold = host->port() > 0 && test::acceptsOnLoopback(host->port());
    });
    page.findChild<QCheckBox*>("serveToPhoneSwitch")->click();
    ASSERT_TRUE(test::processUntil([&] { return model.serverRunning(); })) << host->lastError().value_or("");
    EXPECT_TRUE(boundWhenTold);
    // Kept as a number, because the check at the end needs the old port after the server has been
    // turned off.
    const int port = host->port();
    EXPECT_EQ(labelText(page, "phoneStatus"), "Serving your library from " + AppModel::computerName());

    // "Pair new iPhone": the code on screen is the open invite's link.
    page.findChild<QPushButton*>("pairNewButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return model.currentInvite() != nullptr; }));
    // The model has the invite before the page has drawn it, so the queue is drained before the
    // picture is taken.
    test::drainEvents();
    const auto invite = model.currentInvite();
    const test::ScreenFiles grabbed = test::grabScreens(page, "phone-end-to-end-invite");
    // Reads the code from the saved picture, so the link used from here on is what a camera would
    // see and not what the model holds.
    const std::optional<std::string> link = test::decodeQR(grabbed.light);
    ASSERT_TRUE(link) << "no QR code read from " << grabbed.light;
    EXPECT_EQ(*link, invite->url());
    EXPECT_EQ(PairingInvite::parse(*link), *invite);
    EXPECT_EQ(host->pairing().current(), invite) << "the invite on screen is the one open";
    // The real port has to be in the link. A 0 left over from the setting would give the phone
    // nowhere to connect.
    EXPECT_EQ(invite->hosts, std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(labelText(page, "securityCode"),
              "Security code " + QString::fromStdString(host->certificatePin()->displayCode()));

    // The phone pairs with that link.
    const QJsonObject paired = phone.ask({{"op", "pair"},
                                          {"link", QString::fromStdString(*link)},
                                          {"device", "phone-1"},
                                          {"name", "Anna's iPhone"}});
    ASSERT_EQ(paired["status"].toInt(), 200) << QJsonDocument(paired).toJson().toStdString();
    // The phone already has its answer, but the page learns of the pairing through the event loop,
    // which stood still during ask().
    ASSERT_TRUE(test::processUntil([&] { return !labelText(page, "pairedName").isEmpty(); }));
    EXPECT_EQ(labelText(page, "pairedName"), "Anna's iPhone is paired");
    ASSERT_TRUE(test::processUntil([&] { return page.findChildren<QWidget*>("pairedPhone").size() == 1; }));
    EXPECT_EQ(labelText(*page.findChild<QWidget*>("pairedPhone"), "phoneName"), "Anna's iPhone");
    // An invite serves for one pairing only, so a second phone needs a new one.
    EXPECT_EQ(host->pairing().current(), nullptr) << "the invite is used up";
    test::grabScreens(page, "phone-end-to-end-paired");

    // Thumbnails at both sizes, bounded by the size and upright.
    const auto fetch = [&](const std::string& item, const char* size, const fs::path& out) {
        // The answer carries the status and the type, while the picture itself is written by the
        // phone to the file named in "out".
        return phone.ask({{"op", "thumb"},
                          {"id", QString::fromStdString(item + "/L0/001")},
                          {"size", size},
                          {"out", QString::fromStdString(out.string())}});
    };
    struct Case {
        const char* item;
        QSize small, large;
    };
    // The size limits the longer side and never enlarges. The JPEG of 2000 by 1500 becomes 256 by
    // 192 and 1600 by 1200, while the HEIC stays at 640 by 480 for the large size. The movie,
    // stored as 320 by 240 and turned by 90 degrees, comes out as 240 by 320. The edit of 1200 by
    // 1800 gives 1200 * 256 / 1800 = 170.7, so 171, and 1200 * 1600 / 1800 = 1066.7, so 1067.
    const Case cases[] = {
        {"JPEG", {256, 192}, {1600, 1200}},
        {"HEIC", {256, 192}, {640, 480}},
        {"MOVIE", {192, 256}, {240, 320}},
        {"EDITED", {171, 256}, {1067, 1600}}, // the upright edit, not the original
    };
    struct Fetched {
        std::string item;
        const char* size;
        std::string bytes;
    };
    std::vector<Fetched> fetched;
    for (const Case& c : cases) {
        for (const auto& [size, expected] : {std::pair{"256", c.small}, std::pair{"1600", c.large}}) {
            const fs::path out = scratch.path() / (std::string(c.item) + "-" + size + ".jpg");
            const QJsonObject answer = fetch(c.item, size, out);
            ASSERT_EQ(answer["status"].toInt(), 200) << c.item << " " << size;
            EXPECT_EQ(answer["type"].toString(), "image/jpeg");
            const QImage image(QString::fromStdString(out.string()), "JPEG");
            ASSERT_FALSE(image.isNull()) << c.item << " " << size;
            // One pixel either way is allowed, because scaled sides rarely come out whole and may
            // be rounded up or down.
            EXPECT_NEAR(image.width(), expected.width(), 1) << c.item << " " << size;
            EXPECT_NEAR(image.height(), expected.height(), 1) << c.item << " " << size;
            // The bytes are kept for comparison once the drive is gone.
            fetched.push_back({c.item, size, readFile(out)});
        }
    }

    // The drive goes away: what is cached still comes, the rest is unavailable.
    fs::remove_all(app.drive);
    for (const Fetched& f : fetched) {
        const fs::path again = scratch.path() / ("again-" + f.item + "-" + f.size + ".jpg");
        ASSERT_EQ(fetch(f.item, f.size, again)["status"].toInt(), 200) << f.item << " " << f.size;
        // Equal to the last byte, so this is the thumbnail made earlier and not a substitute
        // picture.
        EXPECT_EQ(readFile(again), f.bytes) << f.item << " " << f.size;
    }
    // This item was backed up but never requested, so no thumbnail of it is cached and its file
    // has gone with the drive.
    EXPECT_EQ(fetch("LATER", "256", scratch.path() / "later.jpg")["status"].toInt(), 500);
    // The phone sees only a general 500. Asking a thumbnailer directly shows the kind of failure
    // behind it, which must be unavailable.
    ReplicaThumbnailer thumbnailer(model.storage()->hub());
    const auto later = model.storage()->hub().catalog().asset("LATER/L0/001");
    ASSERT_TRUE(later);
    try {
        thumbnailer.thumbnail(*later, ThumbnailSize::small);
        // Reached only if the call above returned instead of throwing.
        ADD_FAILURE() << "a thumbnail without its drive";
    } catch (const ReplicaThumbnailer::Failure& failure) {
        EXPECT_EQ(failure.kind(), ReplicaThumbnailer::Failure::Kind::unavailable);
    }

    // Unpair: the row goes, and the phone's next request is refused.
    page.findChild<QWidget*>("pairedPhone")->findChild<QPushButton*>("unpairButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return page.findChildren<QWidget*>("pairedPhone").empty(); }));
    // This thumbnail is cached and was served a moment ago without the drive, so the refusal can
    // only come from the lost pairing.
    EXPECT_EQ(fetch("JPEG", "256", scratch.path() / "unpaired.jpg")["status"].toInt(), 401);

    // Serving off with a code on show: the invite and the port close.
    page.findChild<QPushButton*>("pairAnotherButton")->click();
    // Opens a fresh invite, so that turning the server off has one to close.
    ASSERT_TRUE(test::processUntil([&] { return model.currentInvite() != nullptr; }));
    // Copied now, because the model holds no invite any more once the server is off.
    const std::string openLink = model.currentInvite()->url();
    page.findChild<QCheckBox*>("serveToPhoneSwitch")->click();
    test::drainEvents();
    EXPECT_FALSE(model.serverRunning());
    EXPECT_EQ(model.currentInvite(), nullptr);
    EXPECT_EQ(host->pairing().current(), nullptr);
    EXPECT_TRUE(advertiser.published().empty());
    // The port may close a little later than the model reports the server as off, so this is
    // waited for and not checked once.
    ASSERT_TRUE(test::processUntil([&] { return !test::acceptsOnLoopback(port); }));
    const QJsonObject late = phone.ask(
        {{"op", "pair"}, {"link", QString::fromStdString(openLink)}, {"device", "phone-2"}, {"name", "Ben"}});
    // The link was still open when the server went off, and the device is a new one. With the port
    // closed the phone gets no status at all, only an error of its own.
    EXPECT_TRUE(late.contains("error")) << QJsonDocument(late).toJson().toStdString();
}

} // namespace
} // namespace pelorin
