#pragma once

#include "settings/file.hpp"
#include "temp_directory.hpp"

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
    // Writes `content` to `relative` under the root, creating directories on the way.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) {
        return dir_.write(relative.string(), content);
    }

private:
    TempDirectory dir_;

protected:
    const std::filesystem::path root = dir_.path();
};

inline settings::EnvironmentLookup environment(std::map<std::string, std::string> variables) {
    return
        [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        };
}

}  // namespace settings_test
