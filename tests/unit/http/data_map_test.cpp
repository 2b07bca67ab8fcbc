#include "http/data_map.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

namespace json = boost::json;

const json::value& sharedVersion() {
    static const json::value value = json::object{{"version", "1"}};
    return value;
}

class DataMapTest : public testing::Test {
protected:
    json::monotonic_resource arena_;
    http::DataMap data_{&arena_};
};

// Readers find the shared value itself, no copy of it.
TEST_F(DataMapTest, SharedValueIsReadInPlace) {
    data_.share("json", sharedVersion());
    EXPECT_EQ(data_.if_contains("json"), &sharedVersion());
    EXPECT_EQ(&data_.at("json"), &sharedVersion());
    EXPECT_EQ(data_.if_contains("other"), nullptr);
    EXPECT_FALSE(data_.empty());
}

// Changing a shared value changes the map's own copy; the shared one stays as it was.
TEST_F(DataMapTest, ChangingASharedValueCopiesItFirst) {
    data_.share("json", sharedVersion());
    json::value& mine = data_["json"];
    EXPECT_EQ(mine, sharedVersion());
    mine.as_object()["version"] = "2";
    EXPECT_EQ(data_.at("json"), (json::object{{"version", "2"}}));
    EXPECT_EQ(sharedVersion(), (json::object{{"version", "1"}}));
    EXPECT_EQ(mine.storage().get(), &arena_);
}

// The last store wins, whichever kind either was.
TEST_F(DataMapTest, LaterStoreReplacesEarlier) {
    data_["json"] = 7;
    data_.share("json", sharedVersion());
    EXPECT_EQ(&data_.at("json"), &sharedVersion());
    data_["json"] = 8;
    EXPECT_EQ(data_.at("json"), 8);
    data_.share("json", sharedVersion());
    data_.share("json", sharedVersion());
    EXPECT_EQ(&data_.at("json"), &sharedVersion());
}

TEST_F(DataMapTest, ClearForgetsEveryValue) {
    data_["own"] = "x";
    data_.share("json", sharedVersion());
    data_.clear();
    EXPECT_TRUE(data_.empty());
    EXPECT_EQ(data_.if_contains("own"), nullptr);
    EXPECT_THROW(data_.at("json"), std::out_of_range);
    data_["own"] = "y";
    EXPECT_EQ(data_.at("own"), "y");
}

// A copy owns its own values in its own storage and still shares what was shared.
TEST_F(DataMapTest, CopyKeepsSharing) {
    data_["own"] = "x";
    data_.share("json", sharedVersion());
    json::monotonic_resource other;
    const http::DataMap copy(data_, &other);
    EXPECT_EQ(&copy.at("json"), &sharedVersion());
    EXPECT_EQ(copy.at("own"), "x");
    EXPECT_NE(&copy.at("own"), &data_.at("own"));
    EXPECT_EQ(copy.storage().get(), &other);
}

}  // namespace
