#include "foundation/SecretStore.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/KeyringSession.h"
#include "support/SilentBus.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::KeyringSession;
using test::ScopedEnvironment;
using test::SilentBus;
using test::TempDir;
using test::U16;

#define START_KEYRING(session)                            \
    if (!KeyringSession::KeyringInstalled())              \
        GTEST_SKIP() << "gnome-keyring is not installed"; \
    KeyringSession session;                               \
    ASSERT_TRUE(session.Started()) << session.Failure()

TEST(SecretStoreTest, StoresLooksUpAndRemovesInARealKeyring) {
    START_KEYRING(session);
    struct Secret {
        const char16_t* name;
        std::u16string value;
    };
    const Secret secrets[] = {
        {u"WebDAVUser", u"alice@example.org"},
        {u"WebDAVPassword", U16("p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x94\x91")},
        {u"DropboxRefreshToken", std::u16string(3000, u'T')},
    };
    SecretStore store;
    ASSERT_EQ(store.Available(), 1);
    for (const Secret& s : secrets)
        ASSERT_EQ(store.Store(s.name, s.value.c_str()), 1);

    // A second store has its own connection: what it reads is in the service.
    SecretStore other;
    for (const Secret& s : secrets) {
        SCOPED_TRACE(WideString(s.name).Utf8());
        WideString value;
        ASSERT_EQ(other.Lookup(s.name, value), 1);
        EXPECT_EQ(value.View(), s.value);
    }

    // Storing again replaces; the empty value is a value.
    ASSERT_EQ(store.Store(u"WebDAVUser", u"bob"), 1);
    WideString value;
    ASSERT_EQ(other.Lookup(u"WebDAVUser", value), 1);
    EXPECT_EQ(value, u"bob");
    ASSERT_EQ(store.Store(u"WebDAVUser", u""), 1);
    ASSERT_EQ(other.Lookup(u"WebDAVUser", value), 1);
    EXPECT_EQ(value, u"");

    ASSERT_EQ(store.Remove(u"WebDAVPassword"), 1);
    EXPECT_EQ(store.Remove(u"WebDAVPassword"), 1);  // nothing left is still success
    WideString kept(u"kept");
    EXPECT_EQ(other.Lookup(u"WebDAVPassword", kept), 0);
    EXPECT_EQ(other.Lookup(u"NeverStored", kept), 0);
    EXPECT_EQ(kept, u"kept");
    ASSERT_EQ(other.Lookup(u"DropboxRefreshToken", value), 1);  // the others stay
    EXPECT_EQ(value.Length(), 3000);

    EXPECT_EQ(store.Store(nullptr, u"x"), 0);
    EXPECT_EQ(store.Store(u"", u"x"), 0);
    EXPECT_EQ(store.Store(u"WebDAVUser", nullptr), 0);
}

// Saving unchanged settings must not touch the keyring (a locked one would ask to be
// unlocked at every exit): a value this store knows the service holds is not written again.
TEST(SecretStoreTest, ValuesAlreadyThereAreNotWrittenAgain) {
    START_KEYRING(session);
    SecretStore store;
    SecretStore other;  // changes the service behind the first one's back
    ASSERT_EQ(store.Store(u"WebDAVPassword", u"one"), 1);
    ASSERT_EQ(other.Remove(u"WebDAVPassword"), 1);
    EXPECT_EQ(store.Store(u"WebDAVPassword", u"one"), 1);  // known: not sent
    WideString value;
    EXPECT_EQ(other.Lookup(u"WebDAVPassword", value), 0);
    ASSERT_EQ(store.Store(u"WebDAVPassword", u"two"), 1);  // changed: sent
    ASSERT_EQ(other.Lookup(u"WebDAVPassword", value), 1);
    EXPECT_EQ(value, u"two");

    // What a lookup found counts as known too; what a removal left behind as well.
    ASSERT_EQ(other.Store(u"WebDAVUser", u"ann"), 1);
    SecretStore reader;
    ASSERT_EQ(reader.Lookup(u"WebDAVUser", value), 1);
    ASSERT_EQ(other.Store(u"WebDAVUser", u"bob"), 1);
    EXPECT_EQ(reader.Store(u"WebDAVUser", u"ann"), 1);  // what it read: not sent
    ASSERT_EQ(other.Lookup(u"WebDAVUser", value), 1);
    EXPECT_EQ(value, u"bob");
    // A lookup that found nothing proves nothing (a locked keyring looks the same): the
    // removal is sent. After it, the secret is known to be gone.
    EXPECT_EQ(reader.Lookup(u"NeverStored", value), 0);
    ASSERT_EQ(other.Store(u"NeverStored", u"x"), 1);
    EXPECT_EQ(reader.Remove(u"NeverStored"), 1);
    EXPECT_EQ(other.Lookup(u"NeverStored", value), 0);
    ASSERT_EQ(other.Store(u"NeverStored", u"y"), 1);
    EXPECT_EQ(reader.Remove(u"NeverStored"), 1);  // known to be gone: not sent
    ASSERT_EQ(other.Lookup(u"NeverStored", value), 1);
}

TEST(SecretStoreTest, AServiceThatGoesAwayFailsCallsAndRecheckNotices) {
    START_KEYRING(session);
    SecretStore store;
    ASSERT_EQ(store.Available(), 1);
    ASSERT_EQ(store.Store(u"WebDAVUser", u"alice"), 1);

    session.StopKeyring();
    EXPECT_EQ(store.Available(), 1);  // the answer is kept
    WideString value(u"kept");
    EXPECT_EQ(store.Lookup(u"WebDAVUser", value), 0);
    EXPECT_EQ(value, u"kept");
    EXPECT_EQ(store.Store(u"WebDAVUser", u"bob"), 0);
    EXPECT_EQ(store.Recheck(), 0);  // the bus is there, the service is not
    EXPECT_EQ(store.Available(), 0);
}

TEST(SecretStoreTest, NoSessionBusMeansNotAvailable) {
    TempDir dir;
    ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus"));
    SecretStore store;
    EXPECT_EQ(store.Available(), 0);
    WideString value(u"kept");
    EXPECT_EQ(store.Lookup(u"WebDAVPassword", value), 0);
    EXPECT_EQ(value, u"kept");
    EXPECT_EQ(store.Store(u"WebDAVPassword", u"secret"), 0);
    EXPECT_EQ(store.Remove(u"WebDAVPassword"), 0);
    EXPECT_EQ(store.Recheck(), 0);
}

TEST(SecretStoreTest, RecheckFindsASessionThatAppearedLater) {
    TempDir dir;
    SecretStore store;
    {
        ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus"));
        ASSERT_EQ(store.Available(), 0);
    }
    START_KEYRING(session);
    EXPECT_EQ(store.Available(), 0);  // asked once, answer kept
    ASSERT_EQ(store.Recheck(), 1);
    ASSERT_EQ(store.Store(u"DropboxRefreshToken", u"token"), 1);
    WideString value;
    ASSERT_EQ(store.Lookup(u"DropboxRefreshToken", value), 1);
    EXPECT_EQ(value, u"token");
}

// At the end of the program nobody answers a prompt any more: CancelCalls ends the call in
// progress at once (here one stuck on a bus that never answers, with limits no test reaches),
// and no later call waits for the user, until Forget.
TEST(SecretStoreTest, CancelCallsEndsTheCallInProgressAndWhatWouldWaitLater) {
    TempDir dir;
    SilentBus bus(dir / "bus");
    ASSERT_TRUE(bus.Listening());
    SecretStore store(600000, 600000);
    {
        ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
        std::thread canceller([&] {
            for (int i = 0; i < 12000 && bus.Connections() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            store.CancelCalls();
        });
        EXPECT_EQ(store.Available(), 0);
        canceller.join();
        EXPECT_EQ(bus.Connections(), 1);
        WideString value(u"kept");
        EXPECT_EQ(store.Lookup(u"WebDAVPassword", value), 0);
        EXPECT_EQ(value, u"kept");
    }

    START_KEYRING(session);
    store.Forget();
    ASSERT_EQ(store.Available(), 1);
    ASSERT_EQ(store.Store(u"WebDAVPassword", u"pw"), 1);
    WideString value;
    ASSERT_EQ(SecretStore().Lookup(u"WebDAVPassword", value), 1);
    EXPECT_EQ(value, u"pw");
}

}  // namespace
}  // namespace nimbo
