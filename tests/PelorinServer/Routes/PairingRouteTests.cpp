/*
 * Exercises the pairing route from the phone's side and the state object that holds the open
 * invite. A test opens an invite through the fixture, builds a request from it with `pairBody`,
 * posts it, and then looks at the status, the stored devices and whether an invite is still open.
 * A success uses the invite up, while a rejected request or a failed store leaves it open. The
 * last test drives `PairingState` directly, without the router.
 */
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinCore/Pairing/PairRequest.h"
#include "PelorinCore/Pairing/PairResponse.h"
#include "Routes/RouteTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pelorin {
namespace {

using test::FolderServerFixture;

// `at` is the time the phone claims, which lets a test shift it against the server's clock.
std::string pairBody(const PairingInvite& invite, const std::string& id, Date at, const std::string& name = "Ann") {
    return JSONEncoder::pelorin().encode(PairRequest::make(invite, id, name, at));
}

class PairingRoute : public ::testing::Test, public FolderServerFixture {};

TEST_F(PairingRoute, PairsOnePhoneAndClosesTheInvite) {
    const auto closed = call("POST", "/v1/pair", {}, "{}");
    EXPECT_EQ(closed.status, 400) << "the body is read first";
    // The fixture returns a copy, so the request can still be built from this invite after pairing
    // has been closed.
    const PairingInvite invite0 = openInvite();
    pairing.set(nullptr);
    const auto notOpen = call("POST", "/v1/pair", {}, pairBody(invite0, "p2", Date::now(clock)));
    EXPECT_EQ(notOpen.status, 403);
    EXPECT_EQ(notOpen.message(), "Pairing is not open on the Mac");

    const PairingInvite invite = openInvite();
    const auto answer = call("POST", "/v1/pair", {}, pairBody(invite, "p2", Date::now(clock), "Bob's phone"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.field("Content-Type"), "application/json");
    const auto response = JSONDecoder::pelorin().decode<PairResponse>(answer.body);
    EXPECT_EQ(response.serverID, "SERVER-1");
    // The phone recovers its key from the answer with the invite it used, and it must equal the
    // key that the catalog stored.
    const auto key = response.openDeviceKey(invite);
    EXPECT_EQ(catalog->deviceKey("p2"), key);
    EXPECT_EQ(this->paired, std::vector<std::string>{"Bob's phone"});
    EXPECT_FALSE(pairing.current());

    // The same invite with another id is refused as not open, and no key is stored for `p3`.
    const auto reused = call("POST", "/v1/pair", {}, pairBody(invite, "p3", Date::now(clock)));
    EXPECT_EQ(reused.status, 403);
    EXPECT_FALSE(catalog->deviceKey("p3"));
}

TEST_F(PairingRoute, RejectsBadRequestsAndKeepsTheInviteOpen) {
    const PairingInvite invite = openInvite();
    const Date now = Date::now(clock);
    PairRequest badProof = PairRequest::make(invite, "p2", "Ann", now);
    // This proof was made for the name Eve and sits in a request for Ann, so the case fails unless
    // the name is bound into the proof.
    badProof.proof = PairRequest::make(invite, "p2", "Eve", now).proof;
    PairingInvite otherSecret = invite;
    // Everything but the secret stays that of the open invite, so nothing else can cause the
    // refusal.
    otherSecret.secret = PairingInvite::make("S", "N", {}, *invite.tls, 600, now).secret;
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"empty id", pairBody(invite, "", now)},
        {"id with a comma", pairBody(invite, "a,b", now)},
        {"300 s behind", pairBody(invite, "p2", now.adding(-300))},
        {"300 s ahead", pairBody(invite, "p2", now.adding(300))},
        {"bad proof", JSONEncoder::pelorin().encode(badProof)},
        {"another invite's secret", pairBody(otherSecret, "p2", now)},
    };
    for (const auto& c : cases) {
        const auto answer = call("POST", "/v1/pair", {}, c.body);
        EXPECT_EQ(answer.status, 401) << c.what;
        EXPECT_EQ(answer.message(), "Pairing code rejected") << c.what;
        EXPECT_TRUE(pairing.current()) << c.what;
    }
    // The one device is the phone that the fixture's constructor paired.
    EXPECT_EQ(catalog->devices().size(), 1u);
    // The time limit is exclusive: 300 s is refused in both directions above, and 299 s behind is
    // accepted. The success also shows that the invite survived all the refusals.
    EXPECT_EQ(call("POST", "/v1/pair", {}, pairBody(invite, "p2", now.adding(-299))).status, 200);

    // The invite lives 10 s and the clock moves exactly 10 s, so reaching the lifetime already
    // counts as expired.
    const PairingInvite expiring = openInvite(10);
    clock.advance(std::chrono::seconds(10));
    const auto expired = call("POST", "/v1/pair", {}, pairBody(expiring, "p4", Date::now(clock)));
    EXPECT_EQ(expired.status, 401);
    EXPECT_TRUE(pairing.current());
    // This is valid JSON but no object, so it is refused as a malformed body and not as a rejected
    // code.
    EXPECT_EQ(call("POST", "/v1/pair", {}, "[1]").status, 400);
}

// The phone could not be stored: the invite it used is open again, so the
// same code works once the catalog takes the phone.
TEST_F(PairingRoute, AFailureToStoreThePhonePutsTheInviteBack) {
    const PairingInvite invite = openInvite();
    catalog->db().write([](SQLiteDatabase& db) {
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON device BEGIN SELECT RAISE(ABORT, 'full'); END");
    });
    const auto failed = call("POST", "/v1/pair", {}, pairBody(invite, "p2", Date::now(clock)));
    EXPECT_EQ(failed.status, 500);
    // An assertion that stops the test, because the next line dereferences the invite.
    ASSERT_TRUE(pairing.current());
    EXPECT_EQ(pairing.current()->secret, invite.secret);
    // The callback must not announce a phone that was not stored.
    EXPECT_TRUE(this->paired.empty());

    catalog->db().write([](SQLiteDatabase& db) { db.execute("DROP TRIGGER refuse"); });
    EXPECT_EQ(call("POST", "/v1/pair", {}, pairBody(invite, "p2", Date::now(clock))).status, 200);
    EXPECT_TRUE(catalog->deviceKey("p2"));
    EXPECT_FALSE(pairing.current());
}

// Each thread uses its own id, so a second winner would show as an extra device. The losers must
// get 403, since the invite is gone by then.
TEST_F(PairingRoute, TwoPhonesRacingForOneInviteGetOneAnswer) {
    const PairingInvite invite = openInvite();
    std::atomic<int> successes = 0;
    std::vector<std::thread> phones;
    for (int i = 0; i < 8; ++i)
        phones.emplace_back([&, i] {
            const auto answer = call("POST", "/v1/pair", {}, pairBody(invite, "racer" + std::to_string(i), Date::now(clock)));
            if (answer.status == 200) ++successes;
            else EXPECT_EQ(answer.status, 403);
        });
    // The threads hold references to locals of this test, so all must end before the counts are
    // read.
    for (auto& t : phones) t.join();
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(catalog->devices().size(), 2u);
}

// `take` hands the invite out and leaves none open; `restore` puts it back unless `set` was called
// in between.
TEST(PairingState, RestoresATakenInviteOnlyWhenNothingReplacedIt) {
    PairingState state;
    const auto invite = std::make_shared<const PairingInvite>();
    state.set(invite);
    const auto taken = state.take([](const PairingInvite&) {});
    EXPECT_EQ(taken.invite, invite);
    EXPECT_FALSE(state.current());
    state.restore(taken);
    EXPECT_EQ(state.current(), invite);

    const auto again = state.take([](const PairingInvite&) {});
    const auto newer = std::make_shared<const PairingInvite>();
    state.set(newer);
    state.restore(again);
    // The two invites have equal contents, and what is compared is the pointer, which tells them
    // apart.
    EXPECT_EQ(state.current(), newer);

    const auto third = state.take([](const PairingInvite&) {});
    state.set(nullptr);  // the user closed pairing meanwhile
    // The state is empty both after `take` and after `set(nullptr)`, so finding it empty is not
    // enough for `restore` to put the invite back.
    state.restore(third);
    EXPECT_FALSE(state.current());

    state.set(invite);
    // A check that throws leaves the invite open, and its exception reaches the caller.
    EXPECT_THROW(state.take([](const PairingInvite&) { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(state.current(), invite);
}

} // namespace
} // namespace pelorin
