#include "models/config.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;

TEST(ConfigJson, RedactsThePasswordWhenSet) {
    models::Config config{"http://db:4080", "admin", "mongo-s3cret"};
    EXPECT_EQ(models::configJson(config),
              (json::object{{"MongoUrl", "http://db:4080"},
                            {"MongoLogin", "admin"},
                            {"MongoPassword", "redacted"}}));
    config.MongoPassword.clear();
    EXPECT_EQ(models::configJson(config).at("MongoPassword"), "");
}

}  // namespace
