/*
 * Covers configuration from its sources to the lookup: a layer built from environment entries, a
 * layer read from a file, and a store that searches layers for a dotted key. The two source tests
 * wrap their layer in a store of one to read a value back, so a broken lookup makes them fail as
 * well. Found values are compared as serialized JSON, which keeps the text "5" apart from the
 * number 5 and a stored null apart from a missing key.
 */
#include "config/environment_layer.hpp"
#include "config/file_layer.hpp"
#include "config/store.hpp"
#include "temp_directory.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// This is not valid JSON, so it cannot be confused with a found value: the same characters stored
// as text would serialize with quotes around them.
constexpr const char* kAbsent = "<absent>";

// A null pointer means that the key was not found, whereas a JSON null that was found serializes
// as null.
std::string describe(const boost::json::value* value) {
    return value == nullptr ? kAbsent : boost::json::serialize(*value);
}

// The temporary store lives until the end of the full expression, so the pointer returned by find
// is used before the store is destroyed.
std::string describe(const config::Layer& layer, std::string_view key) {
    return describe(config::Store({layer}).find(key));
}

// --- environment layer ---

struct EnvironmentCase {
    std::string name;
    // Entries have the form NAME=value, and their order matters where two of them meet at one key.
    std::vector<std::string> environment;
    std::string key;
    std::string want;  // the serialized value found, or kAbsent

    friend void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }
};

class EnvironmentLayer : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(EnvironmentLayer, StoresPrefixedVariables) {
    const auto& c = GetParam();
    // A name has to start with the prefix in upper case followed by the separator, hence the two
    // underscores. KELVRAWORKFLOW__MONGO_URL leaves MONGO_URL, which is lowered and split at "_"
    // into the key mongo.url. The same prefix in lower case is ignored.
    const auto layer = config::environmentLayer(c.environment, "_", "KelvraWorkflow_");
    EXPECT_EQ(describe(layer, c.key), c.want);
}

// Where entries clash over a key, the later one wins, even if it replaces a map by text or text by
// a map. A repeated identical name is different: its value is looked up by name and the first
// entry answers, so "first" is expected. MONGOURL and MongoUrl are two names for one key, so there
// the later "mixed" wins.
INSTANTIATE_TEST_SUITE_P(
    Table,
    EnvironmentLayer,
    testing::Values(
        EnvironmentCase{"two_underscores", {"KELVRAWORKFLOW__MONGOURL=u"}, "mongourl", R"("u")"},
        EnvironmentCase{
            "one_underscore_ignored", {"KELVRAWORKFLOW_MONGOURL=u"}, "mongourl", kAbsent},
        EnvironmentCase{
            "lower_case_prefix_ignored", {"kelvraworkflow__mongourl=u"}, "mongourl", kAbsent},
        EnvironmentCase{
            "mixed_case_key_lowered", {"KELVRAWORKFLOW__MongoUrl=u"}, "mongourl", R"("u")"},
        EnvironmentCase{
            "empty_value_stays_text", {"KELVRAWORKFLOW__MONGOURL="}, "mongourl", R"("")"},
        EnvironmentCase{
            "value_keeps_later_equals", {"KELVRAWORKFLOW__MONGOURL=a=b"}, "mongourl", R"("a=b")"},
        EnvironmentCase{"separator_nests", {"KELVRAWORKFLOW__MONGO_URL=x"}, "mongo.url", R"("x")"},
        EnvironmentCase{
            "nested_key_not_seen_flat", {"KELVRAWORKFLOW__MONGO_URL=x"}, "mongourl", kAbsent},
        EnvironmentCase{"text_on_the_way_replaced_by_map",
                        {"KELVRAWORKFLOW__MONGO=a", "KELVRAWORKFLOW__MONGO_URL=b"},
                        "mongo",
                        R"({"url":"b"})"},
        EnvironmentCase{"map_replaced_by_later_text",
                        {"KELVRAWORKFLOW__MONGO_URL=b", "KELVRAWORKFLOW__MONGO=a"},
                        "mongo",
                        R"("a")"},
        EnvironmentCase{"duplicate_name_reads_first_entry",
                        {"KELVRAWORKFLOW__MONGOURL=first", "KELVRAWORKFLOW__MONGOURL=second"},
                        "mongourl",
                        R"("first")"},
        EnvironmentCase{"later_name_for_same_key_wins",
                        {"KELVRAWORKFLOW__MONGOURL=upper", "KELVRAWORKFLOW__MongoUrl=mixed"},
                        "mongourl",
                        R"("mixed")"},
        // The name is trimmed, and the value is what the environment holds for the trimmed
        // name: here nothing, so the empty text.
        EnvironmentCase{"padded_name_reads_value_of_trimmed_name",
                        {" \tKELVRAWORKFLOW__MONGOURL\n=v"},
                        "mongourl",
                        R"("")"}),
    [](const auto& info) { return info.param.name; });

// --- file layer ---

// Files under test hold this as their secret; no error may repeat it.
constexpr std::string_view kSecret = "hunter2";

struct FileCase {
    std::string name;
    std::string fileName;
    std::optional<std::string> content;    // no file at all when absent
    // No value here means that the file has to load.
    std::optional<std::string> wantError;  // exact error text; "" for any failure
    // The defaults suit rows that end after the error column: they expect mongourl to hold the
    // text "u".
    std::string key = "mongourl";
    std::string want = R"("u")";  // on success: the serialized value at `key`

    friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

class FileLayer : public testing::TestWithParam<FileCase> {
protected:
    // GoogleTest builds a new fixture for each row, so a file written for one row is not sitting
    // in the directory object of the next.
    TempDirectory directory_;
};

TEST_P(FileLayer, ReadsFirstJsonObject) {
    const auto& c = GetParam();
    // A row without content only asks for the path and writes nothing, which is how the missing
    // file is produced.
    const std::string path =
        c.content ? directory_.write(c.fileName, *c.content) : directory_.pathOf(c.fileName);
    std::string error;
    const auto layer = config::fileLayer(path, error);
    if (!c.wantError) {
        // Has to be an assertion that stops the test, because the layer is dereferenced on the
        // next line.
        ASSERT_TRUE(layer) << error;
        EXPECT_EQ(describe(*layer, c.key), c.want);
        return;
    }
    EXPECT_FALSE(layer);
    EXPECT_FALSE(error.empty());
    // Exact wording is pinned only for unregistered formats; the other failures just need some
    // error text.
    if (!c.wantError->empty()) {
        EXPECT_EQ(error, *c.wantError);
    }
    // Several broken files contain the secret, so an error message that quotes the offending input
    // would be caught here.
    EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
}

// Pushes the mongourl key more than 10000 bytes into its file, so the reader has to keep going
// until the object closes.
const std::string kLongText(10000, 'x');

// Reading ends where the first object closes, so {"mongourl":"u"}hunter2 loads although the rest
// is not JSON. An array, a text or a number at the top level fails, as does a file with no value.
// The extension selects the format regardless of case: JSON is accepted and YAML is reported as
// "yaml". A dot in a directory name, as in conf.d/workflow, does not count as an extension.
INSTANTIATE_TEST_SUITE_P(
    Table,
    FileLayer,
    testing::Values(
        FileCase{"numbers_stay_numbers",
                 "workflow.json",
                 R"({"mongourl":"u","mongo":{"port":4080}})",
                 std::nullopt,
                 "mongo.port",
                 "4080"},
        FileCase{"upper_case_extension", "workflow.JSON", R"({"mongourl":"u"})", std::nullopt},
        FileCase{"trailing_value_not_read",
                 "workflow.json",
                 R"({"mongourl":"u"} {"mongopassword":"hunter2")",
                 std::nullopt},
        FileCase{"trailing_bytes_right_after_value",
                 "workflow.json",
                 R"({"mongourl":"u"}hunter2)",
                 std::nullopt},
        FileCase{"value_longer_than_one_read",
                 "workflow.json",
                 R"({"pad":")" + kLongText + R"(","mongourl":"u"} trailing)",
                 std::nullopt},
        FileCase{"empty_file", "workflow.json", "", ""},
        FileCase{"whitespace_only", "workflow.json", " \n\t ", ""},
        FileCase{"malformed", "workflow.json", R"({"mongopassword":"hunter2",})", ""},
        FileCase{"truncated", "workflow.json", R"({"mongopassword":"hunter2")", ""},
        FileCase{"top_level_array", "workflow.json", R"(["hunter2"])", ""},
        FileCase{"top_level_text", "workflow.json", R"("hunter2")", ""},
        FileCase{"top_level_number", "workflow.json", "42", ""},
        FileCase{"missing_file", "workflow.json", std::nullopt, ""},
        FileCase{"yaml_extension",
                 "workflow.YAML",
                 "mongopassword: hunter2",
                 R"(format "yaml" is not registered)"},
        FileCase{"no_extension", "workflow", "{}", R"(format "" is not registered)"},
        FileCase{
            "dot_only_in_directory", "conf.d/workflow", "{}", R"(format "" is not registered)"},
        FileCase{
            "quote_in_extension", "workflow.j\"s", "{}", R"(format "j\"s" is not registered)"}),
    [](const auto& info) { return info.param.name; });

// --- store lookup ---

struct StoreCase {
    std::string name;
    std::vector<std::string> layers;  // JSON objects, lowest precedence first
    std::string key;
    std::string wantFound;  // serialized value, or kAbsent
    // The default comes back for a missing key and also for a found value that is not text.
    std::string wantText;   // text lookup with the default "fallback"

    friend void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }
};

class StoreLookup : public testing::TestWithParam<StoreCase> {};

TEST_P(StoreLookup, HighestLayerWithKeyDecides) {
    const auto& c = GetParam();
    std::vector<config::Layer> layers;
    for (const auto& text : c.layers) layers.push_back(boost::json::parse(text).as_object());
    // The layers are moved into the store, so the local vector must not be read after this line.
    const config::Store store(std::move(layers));
    // Both lookups use the same key, which shows where they part: for a 5 above the text "low",
    // find gives 5 while text gives the default and does not go on to the lower layer.
    EXPECT_EQ(describe(store.find(c.key)), c.wantFound);
    EXPECT_EQ(store.text(c.key, "fallback"), c.wantText);
}

// A value at the full key hides lower layers whatever its type, even null. A value in the middle
// of the path does not: with {"a":"flat"} on top, a.b cannot be reached there, so the layer counts
// as lacking the key and the lower one supplies "low".
INSTANTIATE_TEST_SUITE_P(
    Table,
    StoreLookup,
    testing::Values(
        StoreCase{
            "higher_layer_wins", {R"({"k":"low"})", R"({"k":"high"})"}, "k", R"("high")", "high"},
        StoreCase{
            "lower_layer_when_higher_lacks_key", {R"({"k":"low"})", "{}"}, "k", R"("low")", "low"},
        StoreCase{"number_in_higher_layer_hides_lower_text",
                  {R"({"k":"low"})", R"({"k":5})"},
                  "k",
                  "5",
                  "fallback"},
        StoreCase{"null_in_higher_layer_hides_lower_text",
                  {R"({"k":"low"})", R"({"k":null})"},
                  "k",
                  "null",
                  "fallback"},
        StoreCase{"map_at_last_segment_is_found",
                  {R"({"a":{"b":"x"}})"},
                  "a",
                  R"({"b":"x"})",
                  "fallback"},
        StoreCase{
            "dotted_key_descends", {R"({"a":{"b":{"c":"deep"}}})"}, "a.b.c", R"("deep")", "deep"},
        StoreCase{"non_map_on_the_way_falls_to_lower_layer",
                  {R"({"a":{"b":"low"}})", R"({"a":"flat"})"},
                  "a.b",
                  R"("low")",
                  "low"},
        StoreCase{"absent_everywhere", {R"({"a":{"b":"x"}})"}, "a.c", kAbsent, "fallback"},
        StoreCase{"no_layers", {}, "k", kAbsent, "fallback"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
