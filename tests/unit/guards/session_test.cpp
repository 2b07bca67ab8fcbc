/*
 * Checks guards::SessionManager and the configuration it is built from. open() takes a context and
 * a time, finds the session named by the request's cookie or makes a new one, and announces a new
 * one in Set-Cookie. The tests chain requests by copying the cookie of one answer into the next
 * request, and so follow reuse, expiry, eviction, refusal of newcomers and concurrent use. The
 * last suites check how sessionConfigFrom() reads settings or JSON, and which configurations it or
 * the manager's constructor rejects.
 */
#include "guards/session.hpp"

#include "guards/cookies.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::seconds;
using Clock = guards::SessionManager::Clock;

// Passing times counted from this fixed point lets the tests cross a lifetime without sleeping.
const Clock::time_point kStart = Clock::time_point(seconds(1000));

std::string setCookieOf(const http::Context& ctx) {
    return std::string(ctx.response.headers.get("Set-Cookie"));
}

// A request that presents the session cookie of an earlier answer.
http::Context requestWithCookieOf(const http::Context& answered) {
    std::string header = setCookieOf(answered);
    http::Context ctx;
    // The text before the first semicolon is the name=value pair; the attributes after it don't
    // belong in a request. An answer without Set-Cookie would yield no session cookie at all, so
    // callers pass the answer that created the session.
    ctx.request.headers.add("Cookie", "other=1; " + header.substr(0, header.find(';')));
    return ctx;
}

TEST(Sessions, ANewSessionIsAnnouncedInAnHttpOnlyCookie) {
    guards::SessionManager manager(guards::SessionConfig{});
    http::Context ctx;
    auto session = manager.open(ctx, kStart);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->id().size(), 32u);
    EXPECT_EQ(setCookieOf(ctx), "kelvrasessionID=" + session->id() + "; Path=/; HttpOnly");
    EXPECT_EQ(manager.size(), 1u);
}

TEST(Sessions, ThePresentedCookieReusesItsSession) {
    guards::SessionManager manager(guards::SessionConfig{});
    http::Context first;
    auto session = manager.open(first, kStart);
    session->set("user", "ada");

    http::Context second = requestWithCookieOf(first);
    auto again = manager.open(second, kStart + seconds(10));
    // The pointers are compared, so the manager must hand out the same object and not a copy with
    // equal content.
    EXPECT_EQ(again, session);
    EXPECT_EQ(again->get("user"), "ada");
    EXPECT_FALSE(second.response.headers.has("Set-Cookie"));
    EXPECT_EQ(manager.size(), 1u);
}

// With a lifetime of 100, requests at 100 s and 200 s each come exactly 100 s after the last one
// and still count. The one at 301 s comes 101 s later and gets a fresh session, while the expired
// one leaves the store, so the size stays 1.
TEST(Sessions, ASessionExpiresAfterItsLifetimeWithoutRequests) {
    guards::SessionConfig config;
    config.gcMaxLifetime = 100;
    guards::SessionManager manager(config);
    http::Context first;
    auto session = manager.open(first, kStart);

    // Each request restarts the lifetime.
    http::Context within = requestWithCookieOf(first);
    EXPECT_EQ(manager.open(within, kStart + seconds(100)), session);
    http::Context stillWithin = requestWithCookieOf(first);
    EXPECT_EQ(manager.open(stillWithin, kStart + seconds(200)), session);

    http::Context late = requestWithCookieOf(first);
    auto fresh = manager.open(late, kStart + seconds(301));
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->id(), session->id());
    EXPECT_TRUE(late.response.headers.has("Set-Cookie"));
    EXPECT_EQ(manager.size(), 1u);
}

TEST(Sessions, ExpiredSessionsAreCollectedWithoutBeingAskedFor) {
    guards::SessionConfig config;
    config.gcMaxLifetime = 10;
    guards::SessionManager manager(config);
    for (int i = 0; i < 5; ++i) {
        http::Context ctx;
        manager.open(ctx, kStart);
    }
    EXPECT_EQ(manager.size(), 5u);
    http::Context later;
    // Eleven seconds exceed the lifetime of 10, so opening one unrelated session drops all five
    // old ones and leaves the newcomer alone.
    manager.open(later, kStart + seconds(11));
    EXPECT_EQ(manager.size(), 1u);
}

// True when the cookie of `answered` still names the same session.
bool stillKnown(guards::SessionManager& manager,
                const http::Context& answered,
                const std::shared_ptr<guards::Session>& session,
                Clock::time_point now) {
    http::Context again = requestWithCookieOf(answered);
    return manager.open(again, now) == session;
}

TEST(Sessions, AFullStoreEvictsTheOldestSessionItsClientNeverPresented) {
    guards::SessionConfig config;
    config.maxSessions = 3;
    guards::SessionManager manager(config);
    http::Context kept, oldest, younger, newcomer;
    auto keptSession = manager.open(kept, kStart);
    auto oldestSession = manager.open(oldest, kStart + seconds(1));
    auto youngerSession = manager.open(younger, kStart + seconds(2));
    // Presented once, so it outlives every session nobody came back with, however old.
    ASSERT_TRUE(stillKnown(manager, kept, keptSession, kStart + seconds(3)));

    // The store is full at three. The session from 0 s is older but has been presented, so the one
    // from 1 s gives up its place.
    ASSERT_TRUE(manager.open(newcomer, kStart + seconds(4)));
    EXPECT_TRUE(newcomer.response.headers.has("Set-Cookie"));
    EXPECT_EQ(manager.size(), 3u);
    EXPECT_TRUE(stillKnown(manager, kept, keptSession, kStart + seconds(5)));
    EXPECT_TRUE(stillKnown(manager, younger, youngerSession, kStart + seconds(5)));
    EXPECT_FALSE(stillKnown(manager, oldest, oldestSession, kStart + seconds(5)));
}

TEST(Sessions, AStoreFullOfPresentedSessionsRefusesUntilOneExpires) {
    guards::SessionConfig config;
    config.gcMaxLifetime = 10;
    config.maxSessions = 2;
    guards::SessionManager manager(config);
    http::Context a, b, refused, later;
    auto sessionA = manager.open(a, kStart);
    auto sessionB = manager.open(b, kStart);
    ASSERT_TRUE(stillKnown(manager, a, sessionA, kStart + seconds(5)));
    ASSERT_TRUE(stillKnown(manager, b, sessionB, kStart + seconds(1)));

    // Neither session has expired at 6 s and both were presented, so nothing may be evicted and
    // open() returns an empty pointer. Callers must be ready for that.
    EXPECT_FALSE(manager.open(refused, kStart + seconds(6)));
    EXPECT_FALSE(refused.response.headers.has("Set-Cookie"));
    // Known clients keep their sessions meanwhile.
    EXPECT_TRUE(stillKnown(manager, a, sessionA, kStart + seconds(6)));

    // b was last seen at 1 s and expires after 11 s; its place goes to a newcomer.
    EXPECT_TRUE(manager.open(later, kStart + seconds(12)));
    // The check at 6 s counted as a request, so at 12 s this session is 6 s old and within its
    // lifetime of 10.
    EXPECT_TRUE(stillKnown(manager, a, sessionA, kStart + seconds(12)));
    EXPECT_FALSE(stillKnown(manager, b, sessionB, kStart + seconds(12)));
}

TEST(Sessions, AnUnknownOrMalformedCookieGetsANewSession) {
    guards::SessionManager manager(guards::SessionConfig{});
    // The samples are a value of the right length that names no session, one of the wrong form and
    // an empty one. The new id must differ from the value sent, so a client can't choose its own.
    for (std::string value : {std::string(32, 'a'), std::string("../../etc"), std::string()}) {
        http::Context ctx;
        ctx.request.headers.add("Cookie", "kelvrasessionID=" + value);
        auto session = manager.open(ctx, kStart);
        ASSERT_TRUE(session);
        EXPECT_NE(session->id(), value);
        EXPECT_TRUE(ctx.response.headers.has("Set-Cookie"));
    }
}

TEST(Sessions, TheCookieFollowsTheSessionGroup) {
    settings::Settings settings;
    settings::SessionSettings& group = settings.WebConfig.Session;
    group.SessionName = "sid";
    group.SessionDomain = "example.com";
    group.SessionCookieLifeTime = 60;
    group.SessionDisableHTTPOnly = true;
    group.SessionCookieSameSite = "Lax";
    guards::SessionManager manager(guards::sessionConfigFrom(settings));
    http::Context ctx;
    auto session = manager.open(ctx, kStart);
    std::string header = setCookieOf(ctx);
    // The date after Expires is left out of the comparison. The next check picks up behind it, and
    // finding SameSite right after Max-Age shows that neither HttpOnly nor Secure was written
    // between them.
    EXPECT_EQ(header.rfind("sid=" + session->id() + "; Path=/; Domain=example.com; Expires=", 0),
              0u)
        << header;
    EXPECT_NE(header.find("; Max-Age=60; SameSite=Lax"), std::string::npos) << header;
    EXPECT_EQ(header.find("HttpOnly"), std::string::npos);
}

// The switch affects the announcement alone: a session is still created and returned.
TEST(Sessions, WithoutAutoSetCookieNoCookieIsSent) {
    guards::SessionConfig config;
    config.enableSetCookie = false;
    guards::SessionManager manager(config);
    http::Context ctx;
    EXPECT_TRUE(manager.open(ctx, kStart));
    EXPECT_FALSE(ctx.response.headers.has("Set-Cookie"));
}

TEST(Sessions, ConcurrentRequestsOfOneClientShareItsSession) {
    guards::SessionManager manager(guards::SessionConfig{});
    http::Context first;
    auto session = manager.open(first);
    std::atomic<int> same{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The threads only read first and session, and count hits in an atomic. They hold
        // references to locals of the test, so they must be joined before it ends.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                http::Context ctx = requestWithCookieOf(first);
                if (manager.open(ctx) == session) ++same;
                http::Context stranger;
                manager.open(stranger);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(same.load(), 8 * 200);
    // One shared session plus a stranger for each of the 1600 rounds gives 1601. This relies on
    // the default limit and lifetime being large enough that no session is evicted or expires
    // during the run.
    EXPECT_EQ(manager.size(), 1u + 8 * 200);
}

// JSON text takes the place of the whole settings group and isn't merged with it: even "{}" yields
// the default cookie name, not the "ignored" set in the group.
TEST(SessionConfigJson, ReplacesTheGroup) {
    settings::Settings settings;
    settings.WebConfig.Session.SessionName = "ignored";
    settings.sessionConfig =
        R"({"cookieName":"s","gclifetime":10,"cookieLifeTime":5,"secure":true,)"
        R"("disableHTTPOnly":true,"sameSite":"Strict","domain":"a.example","enableSetCookie":false,)"
        R"("provider":"memory","providerConfig":"","maxSessions":7})";
    guards::SessionConfig config = guards::sessionConfigFrom(settings);
    EXPECT_EQ(config.cookieName, "s");
    EXPECT_EQ(config.gcMaxLifetime, 10);
    EXPECT_EQ(config.cookieLifeTime, 5);
    EXPECT_TRUE(config.secure);
    EXPECT_TRUE(config.disableHTTPOnly);
    EXPECT_EQ(config.sameSite, "Strict");
    EXPECT_EQ(config.domain, "a.example");
    EXPECT_FALSE(config.enableSetCookie);
    EXPECT_EQ(config.maxSessions, 7);

    settings.sessionConfig = "{}";
    EXPECT_EQ(guards::sessionConfigFrom(settings).cookieName, "kelvrasessionID");
}

struct BadCase {
    std::string name, json, inMessage;
};

class SessionConfigRefused : public testing::TestWithParam<BadCase> {};

TEST_P(SessionConfigRefused, WithAClearMessage) {
    settings::Settings settings;
    settings.sessionConfig = GetParam().json;
    // ADD_FAILURE records a failure without throwing, so a configuration that is wrongly accepted
    // is reported and doesn't land in the catch block.
    try {
        guards::sessionConfigFrom(settings);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        std::string message = e.what();
        EXPECT_EQ(message.rfind("sessionConfig: ", 0), 0u) << message;
        EXPECT_NE(message.find(GetParam().inMessage), std::string::npos) << message;
    }
}

// Keys are matched with their case, so "cookiename" is unknown. Values aren't converted: "10" in
// quotes is no number and 1 is no bool.
INSTANTIATE_TEST_SUITE_P(
    Table,
    SessionConfigRefused,
    testing::Values(BadCase{"not_json", "{cookieName:", "not valid JSON"},
                    BadCase{"trailing_text", "{} x", "not valid JSON"},
                    BadCase{"not_an_object", "[1]", "must be a JSON object"},
                    BadCase{"unknown_key", R"({"cookiename":"s"})", "unknown key \"cookiename\""},
                    BadCase{
                        "text_expected", R"({"cookieName":1})", "\"cookieName\" must be a text"},
                    BadCase{"number_expected", R"({"gclifetime":"10"})", "\"gclifetime\""},
                    BadCase{"bool_expected", R"({"secure":1})", "\"secure\""}),
    [](const auto& info) { return info.param.name; });

struct InvalidCase {
    std::string name;
    guards::SessionConfig config;
    std::string inMessage;
};

class SessionManagerRefuses : public testing::TestWithParam<InvalidCase> {};

TEST_P(SessionManagerRefuses, AnUnusableConfiguration) {
    try {
        guards::SessionManager manager(GetParam().config);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().inMessage), std::string::npos) << e.what();
    }
}

// Starts from the defaults and changes one field, so a refusal can be put down to that field. The
// parameter is a plain function pointer, which a lambda converts to as long as it captures
// nothing.
guards::SessionConfig with(void (*change)(guards::SessionConfig&)) {
    guards::SessionConfig config;
    change(config);
    return config;
}

// The domain sample holds a semicolon, which would end the attribute in Set-Cookie and start
// another one. Zero is refused for the session lifetime and the session limit, and a negative
// number for the cookie lifetime.
INSTANTIATE_TEST_SUITE_P(
    Table,
    SessionManagerRefuses,
    testing::Values(
        InvalidCase{"provider", with([](auto& c) { c.provider = "redis"; }), "\"redis\""},
        InvalidCase{"cookie_name", with([](auto& c) { c.cookieName = "a b"; }), "\"a b\""},
        InvalidCase{"lifetime", with([](auto& c) { c.gcMaxLifetime = 0; }), "lifetime"},
        InvalidCase{"cookie_lifetime", with([](auto& c) { c.cookieLifeTime = -1; }), "cookie"},
        InvalidCase{"max_sessions", with([](auto& c) { c.maxSessions = 0; }), "sessions"},
        InvalidCase{"domain", with([](auto& c) { c.domain = "a.com; Secure"; }), "domain"},
        InvalidCase{"same_site", with([](auto& c) { c.sameSite = "Sometimes"; }), "SameSite"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
