#include "base/url_secrets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct UrlCase {
    std::string name, in, want;
};

class UrlSecrets : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlSecrets, AreRedactedAndNothingElse) {
    EXPECT_EQ(base::redactUrlSecrets(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    UrlSecrets,
    testing::Values(
        // User information, whatever it holds, up to the last "@" ahead of the host.
        UrlCase{"password",
                "mongodb://svc:s3cret@db:27017/kelvra",
                "mongodb://redacted@db:27017/kelvra"},
        UrlCase{"user_only", "http://admin@db:4080/x", "http://redacted@db:4080/x"},
        UrlCase{"empty_password", "http://a:@db", "http://redacted@db"},
        UrlCase{"colon_in_password", "http://a:b:c@db", "http://redacted@db"},
        UrlCase{"at_in_password", "http://a:b@c@db/p", "http://redacted@db/p"},
        UrlCase{"slash_in_password", "mongodb://admin:PW/slash@db/x", "mongodb://redacted@db/x"},
        UrlCase{"hash_and_question_in_password",
                "mongodb://admin:P#W?x=1@db:27017/x",
                "mongodb://redacted@db:27017/x"},
        UrlCase{"no_scheme", "admin:PW@db:27017", "redacted@db:27017"},
        UrlCase{"host_list",
                "mongodb://u:p@a:1,b:2/x?replicaSet=rs",
                "mongodb://redacted@a:1,b:2/x?replicaSet=rs"},
        UrlCase{"ipv6_host", "http://u:p@[::1]:80/", "http://redacted@[::1]:80/"},
        // A password may hold "/", so an "@" in the path cannot be told from user information:
        // the safe reading redacts it.
        UrlCase{"at_in_path", "http://db:4080/a:b@c", "http://redacted@c"},
        // An "@" that no host follows is no end of user information.
        UrlCase{"at_in_query_value",
                "mongodb://db/x?mail=a@b.org&w=1",
                "mongodb://db/x?mail=a@b.org&w=1"},
        // Query parameters whose names say they hold a secret.
        UrlCase{"query_password", "mongodb://db/x?password=PW", "mongodb://db/x?password=redacted"},
        UrlCase{"query_names_any_case",
                "https://h/p?PassWord=1&apiKey=2&x_pwd=3&clientSecret=4&TOKEN=5&user=bob",
                "https://h/p?PassWord=redacted&apiKey=redacted&x_pwd=redacted&clientSecret="
                "redacted&TOKEN=redacted&user=bob"},
        UrlCase{"query_semicolons",
                "mongodb://db/?w=1;authKey=PW;j=true",
                "mongodb://db/?w=1;authKey=redacted;j=true"},
        UrlCase{"query_without_value", "https://h/?token&x=1", "https://h/?token&x=1"},
        UrlCase{"query_before_fragment",
                "https://h/?key=PW#key=frag",
                "https://h/?key=redacted#key=frag"},
        UrlCase{"both", "admin:PW@db/x?authSecret=S", "redacted@db/x?authSecret=redacted"},
        // What holds no secret stays as it is.
        UrlCase{"plain", "http://localhost:4080", "http://localhost:4080"},
        UrlCase{"plain_with_query",
                "https://acme-v02.api.letsencrypt.org/directory?x=1#f",
                "https://acme-v02.api.letsencrypt.org/directory?x=1#f"},
        UrlCase{"host_and_port", "db:27017", "db:27017"},
        UrlCase{"empty", "", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
