/*
 * Gives settings tests a private directory tree and a substitute environment. The fixture creates
 * the directory before each test and deletes it afterwards, and environment() answers lookups from
 * a map instead of the process's own variables.
 */
#pragma once

#include "web/settings_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdlib.h>
#include <string>

namespace settings_test {

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDirTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvra-settings-XXXXXX");
        // mkdtemp replaces the X characters in pattern itself, so root can only be taken from it
        // after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }

    void TearDown() override { std::filesystem::remove_all(root); }

    // Writes `content` to `relative` under the root, creating directories on the way.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) {
        const std::filesystem::path path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::filesystem::path root;
};

inline web::EnvironmentLookup environment(std::map<std::string, std::string> variables) {
    return
        [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            // An unlisted name gives nullopt, while a name mapped to an empty string still counts
            // as set.
            if (found == variables.end()) return std::nullopt;
            return found->second;
        };
}

}  // namespace settings_test
