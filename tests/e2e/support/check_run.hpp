#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// The check is built beside the service (KELVRA_BINARY).
std::filesystem::path checkBinary();

struct CheckRun {
    int status = -1;
    std::string out;
    std::vector<std::string> errLines;  // the directories given back as DIR and BIN
};

// Runs kelvra-check from a directory of its own with `-C dir` and a minimal environment.
CheckRun runCheck(const std::filesystem::path& dir,
                  const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& variables = {});

}  // namespace e2e
