/*
 * Tests the timer-driven feed check, first as plain countdown arithmetic and then with a real
 * worker that fetches one feed from a local HTTP server. The fixture puts the feed, the state, the
 * strings and the pages into a CheckCycleContext and builds a CheckStarter from it. The server's
 * route sets an event when a request arrives, which lets a test act while a cycle is under way.
 * Requests are counted and reports read only after Wait has returned 1, when the worker is done.
 */
#include "app/CheckStarter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/Event.h"
#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/MainThread.h"
#include "foundation/Waits.h"
#include "model/AppState.h"
#include "model/FeedList.h"
#include "model/TaskbarInfoPage.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"
#include "views/PopupPage.h"

namespace nimbo {
namespace {

using test::HttpResponse;
using test::HttpTestServer;
using test::RecordedRequest;

TEST(CheckCountdown, TicksUntilTheTimerDrivenCheck) {
    struct Case {
        int32_t interval;
        int firstCheckTick;  // 0: never
    };
    // The countdown starts at the interval; a tick comes every 15 seconds.
    const Case cases[] = {{60, 4}, {20, 2}, {15, 1}, {16, 2}, {0, 0}};
    // With an interval of 20 the first tick leaves 5, and the second would go below 0, is clipped
    // and starts the check, so the expected tick is 2. With 16 the first tick leaves 1, which also
    // needs a second one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        int32_t countdown = c.interval;
        int firstCheck = 0;
        // The longest wait expected is 4 ticks, so ten are enough to show that an interval of 0
        // starts nothing.
        for (int tick = 1; tick <= 10 && firstCheck == 0; ++tick) {
            const CountdownStep step = CheckCountdownTick(c.interval, countdown);
            countdown = step.countdown;
            if (step.startCheck) {
                firstCheck = tick;
                EXPECT_EQ(countdown, c.interval);  // counting starts again
            }
        }
        EXPECT_EQ(firstCheck, c.firstCheckTick);
    }
    // Clipped at 0, not below; and a countdown already at 0 starts at once.
    EXPECT_EQ(CheckCountdownTick(20, 5).countdown, 20);
    EXPECT_TRUE(CheckCountdownTick(20, 5).startCheck);
    EXPECT_TRUE(CheckCountdownTick(60, 0).startCheck);
    EXPECT_EQ(CheckCountdownTick(60, 45).countdown, 30);
    // An interval of 0 switches the timer check off: nothing starts and the countdown is not even
    // lowered.
    EXPECT_FALSE(CheckCountdownTick(0, 5).startCheck);
    EXPECT_EQ(CheckCountdownTick(0, 5).countdown, 5);
}

class CheckStarterTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ClearProxyEnvironment();
        MainThread::Init();
        ASSERT_TRUE(server_.Running());
        server_.Route("GET", "/feed", [this](const RecordedRequest&) {
            // The event is set before the delayed answer goes out, so the waiting test wakes while
            // the worker is still held up by its request.
            arrived_.Set();
            HttpResponse answer = HttpResponse::Text(
                200,
                "<rss "
                "version=\"2.0\"><channel><title>T</title><item><title>x</title></item></channel></rss>");
            answer.delayMs = 300;
            return answer;
        });
        auto feed = std::make_unique<Feed>();
        feed->SetUrl(WideString::FromUtf8(server_.Url("/feed")));
        feeds_.Append(feed.release());
        CheckCycleContext context;
        // The context carries addresses of fixture members, so the starter must not outlive them.
        context.feeds = &feeds_;
        context.state = &state_;
        context.strings = &strings_;
        context.pages = &pages_;
        context.popupMarkup = TemplatePopupMarkup::ForLanguage;
        context.discoverIcons = false;  // only the feed documents are asked for
        starter_ = std::make_unique<CheckStarter>(context);
    }

    // The starter goes first, while the feeds, state, strings and pages that its context points to
    // still exist.
    void TearDown() override { starter_.reset(); }

    size_t FeedRequests() const { return server_.RequestCount(); }

    HttpTestServer server_;
    Event arrived_{false, false};
    FeedList feeds_;
    AppState state_;
    LocalizedStrings strings_;
    TaskbarInfoPageList pages_;
    std::unique_ptr<CheckStarter> starter_;
};

TEST_F(CheckStarterTest, StartWhileACycleRunsIsRefused) {
    ASSERT_EQ(starter_->StartCheck(1), 1);
    // Without this wait the checks below could run before the worker has reached the server.
    ASSERT_EQ(WaitDispatching(&arrived_, 30000), 1);
    EXPECT_TRUE(starter_->IsRunning());
    EXPECT_EQ(starter_->StartCheck(1), 0);
    EXPECT_EQ(starter_->StartCheck(0), 0);

    // A due timer tick while the cycle runs: the start is refused, the countdown restarts.
    state_.checkInterval = 20;
    state_.checkCountdown = 5;
    // The result 1 says that the tick was due, not that a cycle began: the request count below
    // stays at 1.
    EXPECT_EQ(OnCheckTimer(state_, *starter_), 1);
    EXPECT_EQ(state_.checkCountdown, 20);

    ASSERT_EQ(starter_->Wait(30000), 1);
    EXPECT_EQ(FeedRequests(), 1u);  // one cycle ran
    EXPECT_FALSE(starter_->LastReport().stopped);

    // Once it ended, a start runs a new cycle.
    EXPECT_EQ(starter_->StartCheck(0), 1);
    ASSERT_EQ(starter_->Wait(30000), 1);
    EXPECT_EQ(FeedRequests(), 2u);
}

TEST_F(CheckStarterTest, StopOfAnIdleWorkerDoesNotStopTheNextCycle) {
    // A stop asked for while nothing runs is answered with 0 and must not be remembered, or the
    // next cycle would report itself stopped.
    EXPECT_EQ(starter_->RequestStop(), 0);
    EXPECT_EQ(starter_->Wait(0), 0);
    ASSERT_EQ(starter_->StartCheck(0), 1);
    ASSERT_EQ(starter_->Wait(30000), 1);
    EXPECT_FALSE(starter_->LastReport().stopped);
    EXPECT_EQ(starter_->LastReport().feedsRefreshed, 1);

    // A stopped cycle leaves no stop behind for the next one.
    ASSERT_EQ(starter_->StartCheck(0), 1);
    ASSERT_EQ(WaitDispatching(&arrived_, 30000), 1);
    EXPECT_EQ(starter_->RequestStop(), 1);
    ASSERT_EQ(starter_->Wait(30000), 1);
    ASSERT_EQ(starter_->StartCheck(0), 1);
    ASSERT_EQ(starter_->Wait(30000), 1);
    EXPECT_FALSE(starter_->LastReport().stopped);
    EXPECT_EQ(starter_->LastReport().feedsRefreshed, 1);
}

TEST_F(CheckStarterTest, TimerTicksStartTheCheck) {
    // A countdown of 0 is due at once with any other interval, but with interval 0 it must not
    // start a check.
    state_.checkInterval = 0;
    state_.checkCountdown = 0;
    EXPECT_EQ(OnCheckTimer(state_, *starter_), 0);
    EXPECT_FALSE(starter_->IsRunning());

    state_.checkInterval = 30;
    state_.checkCountdown = 30;
    // From 30 the first tick leaves 15; the second reaches 0, starts the check and puts the
    // countdown back to 30.
    EXPECT_EQ(OnCheckTimer(state_, *starter_), 0);
    EXPECT_EQ(state_.checkCountdown, 15);
    EXPECT_EQ(OnCheckTimer(state_, *starter_), 1);
    EXPECT_EQ(state_.checkCountdown, 30);
    ASSERT_EQ(starter_->Wait(30000), 1);
    EXPECT_EQ(FeedRequests(), 1u);
}

}  // namespace
}  // namespace nimbo
