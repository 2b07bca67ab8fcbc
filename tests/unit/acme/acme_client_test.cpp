/*
 * Drives an ACME client through whole certificate orders with no network: the fixture gives it a
 * scripted authority in place of HTTP and a recorder in place of sleeping. A test queues the
 * expected requests with their answers, calls obtain, then checks the returned chain or error,
 * what was published and withdrawn, and whether the script was used up. The order of the queue is
 * the protocol order under test: directory, nonce, account, order, authorization, challenge,
 * finalisation, certificate. The signed requests are kept, so their protected headers can be
 * decoded and checked for key, account and nonce.
 */
#include "acme/acme_client.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace acme;

// Prefixed to the paths given to expect(). The JSON bodies spell the same address out, so the two
// must change together.
constexpr char kCa[] = "https://ca.test";

// The nonce is "fresh" here, unlike the "first" of the nonce request, so a test can tell which
// answer a request took its nonce from.
HttpAnswer json(int status, std::string body, std::string location = "") {
    HttpAnswer answer{
        status, {{"Content-Type", "application/json"}, {"Replay-Nonce", "fresh"}}, std::move(body)};
    if (!location.empty()) answer.headers.emplace_back("Location", location);
    return answer;
}

// Both texts are pasted into the JSON unescaped, so they must hold no quote or backslash. The
// refusal carries a nonce too, which a retry can spend.
HttpAnswer problem(std::string type, std::string detail) {
    return {400,
            {{"Content-Type", "application/problem+json"}, {"Replay-Nonce", "fresh"}},
            R"({"type":")" + type + R"(","detail":")" + detail + R"("})"};
}

// The authority as a script: each request must be the next one expected, and gets its answer.
struct ScriptedAuthority {
    struct Step {
        std::string method, url;
        HttpAnswer answer;
    };

    std::deque<Step> steps;
    std::vector<HttpAsk> asked;

    // A request beyond the end of the script fails the test and gets a bare 500, without a nonce.
    HttpAnswer operator()(const HttpAsk& ask) {
        asked.push_back(ask);
        if (steps.empty()) {
            ADD_FAILURE() << "unexpected " << ask.method << " " << ask.url;
            return {500, {}, ""};
        }
        // Moved out before the pop, which destroys the front element. A mismatch is recorded but
        // the step is still spent and answered, so one wrong request can bring further failures
        // after it.
        Step step = std::move(steps.front());
        steps.pop_front();
        EXPECT_EQ(ask.method + " " + ask.url, step.method + " " + step.url);
        return step.answer;
    }

    void expect(std::string method, std::string path, HttpAnswer answer) {
        steps.push_back({std::move(method), kCa + path, std::move(answer)});
    }

    // The directory, a nonce and a new account.
    void expectAccount() {
        expect("GET", "/dir", json(200, R"({"newNonce":"https://ca.test/nonce",
            "newAccount":"https://ca.test/account","newOrder":"https://ca.test/order"})"));
        expect("HEAD", "/nonce", {200, {{"Replay-Nonce", "first"}}, ""});
        expect("POST", "/account", json(201, R"({"status":"valid"})", "https://ca.test/acct/1"));
    }

    void expectOrder() {
        // The Location header gives the order its own URL, the one expectIssuance() has polled
        // later.
        expect("POST",
               "/order",
               json(201,
                    R"({"status":"pending","authorizations":["https://ca.test/authz/1"],
                   "finalize":"https://ca.test/finalize/1"})",
                    "https://ca.test/order/1"));
    }

    void expectPendingAuthorization() {
        // The tokens differ so that the published text shows which challenge was taken, and dns-01
        // stands first so that taking the first entry blindly would fail.
        expect("POST", "/authz/1", json(200, R"({"status":"pending","challenges":[
            {"type":"dns-01","url":"https://ca.test/chall/dns","token":"tokD"},
            {"type":"tls-alpn-01","url":"https://ca.test/chall/alpn","token":"tokA"},
            {"type":"http-01","url":"https://ca.test/chall/http","token":"tokH"}]})"));
    }

    // The order after its authorization: finalised, then issued.
    void expectIssuance() {
        // The order is read once before finalisation and twice after it: the finalize answer and
        // the next poll both say "processing", and only the last poll names the certificate.
        expect("POST", "/order/1", json(200, R"({"status":"ready"})"));
        expect("POST", "/finalize/1", json(200, R"({"status":"processing"})"));
        expect("POST", "/order/1", json(200, R"({"status":"processing"})"));
        expect("POST",
               "/order/1",
               json(200, R"({"status":"valid","certificate":"https://ca.test/cert/1"})"));
        expect("POST",
               "/cert/1",
               {200,
                {{"Content-Type", "application/pem-certificate-chain"}, {"Replay-Nonce", "fresh"}},
                "-----BEGIN CERTIFICATE-----\nchain\n"});
    }
};

// Decodes the unpadded base64url of the JWS header. Each character adds six bits, and a byte is
// taken whenever eight are waiting: "eyJ" gives 30, 50 and 9, so after two characters 1970 >> 4 is
// 123, '{', and after the third the low byte of 126089 >> 2 is 34, a double quote. Bits already
// used stay in the upper part of value, where the mask drops them.
boost::json::object protectedHeader(const HttpAsk& ask) {
    const auto jws = boost::json::parse(ask.body).as_object();
    std::string text(jws.at("protected").as_string());
    std::string decoded;
    unsigned bits = 0, value = 0;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (char c : text) {
        value = value << 6 | unsigned(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            decoded += char(value >> bits & 0xff);
        }
    }
    return boost::json::parse(decoded).as_object();
}

// The callbacks hold the address of this object, so it must stay where it was built. Between
// rounds clear the lists; assigning a new Published would bring in callbacks that point at the
// temporary.
struct Published {
    std::vector<std::string> published, withdrawn;
    ChallengeAnswers answers{
        [this](const std::string& type,
               const std::string& name,
               const std::string& token,
               const std::string& keyAuthorization) {
            published.push_back(type + " " + name + " " + token + " " + keyAuthorization);
        },
        [this](const std::string& type, const std::string& name, const std::string& token) {
            withdrawn.push_back(type + " " + name + " " + token);
        }};
};

class AcmeClientTest : public testing::Test {
protected:
    // The callbacks reach the fixture through this, so a script replaced or extended after the
    // client is made is still the one it talks to. The fixture owns the account key and must
    // outlive the client.
    AcmeClient client(std::vector<std::string> types) {
        return AcmeClient(
            {std::string(kCa) + "/dir", "ops@a.test", std::move(types)},
            accountKey.get(),
            [this](const HttpAsk& ask) { return authority(ask); },
            [this](std::chrono::milliseconds d) { waited.push_back(d); });
    }

    KeyPtr accountKey = generateP256Key();
    KeyPtr certificateKey = generateP256Key();
    ScriptedAuthority authority;
    Published published;
    std::vector<std::chrono::milliseconds> waited;
    // Computed from accountKey, which therefore has to be declared above it.
    const std::string thumbprint = jwkThumbprint(publicJwk(accountKey.get()));
};

TEST_F(AcmeClientTest, ObtainsAChainThroughTheFirstAllowedValidationTheAuthorityOffers) {
    struct Case {
        std::vector<std::string> allowed;
        std::string type, path, token;
    };

    // The first case allows both types and expects http-01 although the authority lists
    // tls-alpn-01 earlier: the order of the allowed list decides.
    for (const Case& c : {Case{{"http-01", "tls-alpn-01"}, "http-01", "/chall/http", "tokH"},
                          Case{{"tls-alpn-01"}, "tls-alpn-01", "/chall/alpn", "tokA"}}) {
        // Also empties asked, so the indices below count from this round's directory request.
        authority = {};
        published.published.clear();
        published.withdrawn.clear();
        authority.expectAccount();
        authority.expectOrder();
        authority.expectPendingAuthorization();
        authority.expect("POST", c.path, json(200, R"({"status":"pending"})"));
        authority.expect("POST", "/authz/1", json(200, R"({"status":"pending"})"));
        authority.expect("POST", "/authz/1", json(200, R"({"status":"valid"})"));
        authority.expectIssuance();

        EXPECT_EQ(client(c.allowed).obtain("a.test", certificateKey.get(), published.answers),
                  "-----BEGIN CERTIFICATE-----\nchain\n");
        EXPECT_TRUE(authority.steps.empty());
        // The key authorization is the token, a dot and the thumbprint of the account key, as in
        // "tokH." followed by the thumbprint.
        EXPECT_EQ(published.published,
                  std::vector<std::string>{c.type + " a.test " + c.token + " " + c.token + "." +
                                           thumbprint});
        EXPECT_EQ(published.withdrawn, std::vector<std::string>{c.type + " a.test " + c.token});

        // The account is made with the key itself; everything after names the account, and
        // every request spends the nonce of the answer before it.
        const auto first = protectedHeader(authority.asked[2]);
        EXPECT_TRUE(first.contains("jwk"));
        EXPECT_EQ(first.at("nonce"), "first");
        for (size_t i = 3; i < authority.asked.size(); ++i) {
            const auto header = protectedHeader(authority.asked[i]);
            EXPECT_EQ(header.at("kid"), "https://ca.test/acct/1");
            EXPECT_EQ(header.at("nonce"), "fresh");
            EXPECT_EQ(header.at("url").as_string(), authority.asked[i].url);
        }
    }
}

TEST_F(AcmeClientTest, SkipsAnAuthorizationStillValidAndReusesTheAccountForTheNextName) {
    AcmeClient acme = client({"http-01"});
    // One client serves both rounds. The second queues no directory, nonce or account step, so
    // asking for one of them again would not match the script.
    for (int round = 0; round < 2; ++round) {
        if (round == 0) authority.expectAccount();
        authority.expectOrder();
        authority.expect("POST", "/authz/1", json(200, R"({"status":"valid"})"));
        authority.expectIssuance();
        acme.obtain("a.test", certificateKey.get(), published.answers);
    }
    EXPECT_TRUE(authority.steps.empty());
    EXPECT_TRUE(published.published.empty());
}

TEST_F(AcmeClientTest, RetriesARefusedNonceWithTheOneTheRefusalCarries) {
    authority.expectAccount();
    // The last step queued by expectAccount() is the account request, so only its answer changes
    // and the retry is queued after it.
    authority.steps.back().answer = problem("urn:ietf:params:acme:error:badNonce", "stale");
    authority.expect("POST", "/account", json(201, "{}", "https://ca.test/acct/1"));
    authority.expectOrder();
    authority.expect("POST", "/authz/1", json(200, R"({"status":"valid"})"));
    authority.expectIssuance();
    client({"http-01"}).obtain("a.test", certificateKey.get(), published.answers);
    EXPECT_TRUE(authority.steps.empty());
    // Request 2 was refused, so 3 is the retry, and its nonce has to come from the refusal.
    EXPECT_EQ(protectedHeader(authority.asked[3]).at("nonce"), "fresh");
}

TEST_F(AcmeClientTest, ReportsTheProblemOfAnAuthorityThatKeepsRefusing) {
    authority.expectAccount();
    // Drops the successful account answer, leaving the directory and the nonce.
    authority.steps.pop_back();
    // Eleven refusals are one attempt and ten retries. Giving up sooner leaves steps in the queue,
    // and trying once more meets an empty script; both fail the test.
    for (int i = 0; i < 11; ++i) {
        authority.expect(
            "POST", "/account", problem("urn:ietf:params:acme:error:badNonce", "stale"));
    }
    try {
        client({"http-01"}).obtain("a.test", certificateKey.get(), published.answers);
        // Reached only if obtain returns instead of throwing.
        ADD_FAILURE();
    } catch (const AcmeProblem& p) {
        EXPECT_EQ(p.type, "urn:ietf:params:acme:error:badNonce");
        EXPECT_EQ(p.detail, "stale");
    }
    EXPECT_TRUE(authority.steps.empty());
}

TEST_F(AcmeClientTest, AFailedValidationReportsTheChallengesErrorAndWithdrawsTheAnswer) {
    authority.expectAccount();
    authority.expectOrder();
    authority.expectPendingAuthorization();
    authority.expect("POST", "/chall/http", json(200, R"({"status":"pending"})"));
    // The error sits inside the challenge, not at the top of the authorization, and has to be
    // taken from there.
    authority.expect("POST", "/authz/1", json(200, R"({"status":"invalid","challenges":[
        {"type":"http-01","status":"invalid","error":{"type":"urn:ietf:params:acme:error:connection",
        "detail":"connection refused"}}]})"));
    try {
        client({"http-01"}).obtain("a.test", certificateKey.get(), published.answers);
        ADD_FAILURE();
    } catch (const AcmeProblem& p) {
        EXPECT_EQ(p.type, "urn:ietf:params:acme:error:connection");
        EXPECT_EQ(p.detail, "connection refused");
    }
    // The answer must be withdrawn even though obtain leaves by an exception.
    EXPECT_EQ(published.withdrawn.size(), 1u);
}

TEST_F(AcmeClientTest, RefusesAnOrderWhoseValidationsTheListenersCannotAnswer) {
    authority.expectAccount();
    authority.expectOrder();
    // The only challenge offered is of a type not allowed. The script ends here, so a request to
    // start it would fail the test as well.
    authority.expect("POST", "/authz/1", json(200, R"({"status":"pending","challenges":[
        {"type":"dns-01","url":"https://ca.test/chall/dns","token":"tokD"}]})"));
    EXPECT_THROW(client({"http-01", "tls-alpn-01"})
                     .obtain("a.test", certificateKey.get(), published.answers),
                 AcmeError);
    EXPECT_TRUE(published.published.empty());
}

TEST_F(AcmeClientTest, ADirectoryThatIsNotOneIsAClearError) {
    // The status is 200, so the client has to judge the body, and it must stop after this one
    // request.
    authority.expect("GET", "/dir", {200, {{"Content-Type", "text/html"}}, "<html>"});
    try {
        client({"http-01"}).obtain("a.test", certificateKey.get(), published.answers);
        ADD_FAILURE();
    } catch (const AcmeError& e) {
        EXPECT_NE(std::string(e.what()).find("is not an ACME directory"), std::string::npos);
    }
}

}  // namespace
