#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace models {

// The service configuration record: where the database service is and how to log in to it.
struct Config {
    std::string MongoUrl;
    std::string MongoLogin;
    std::string MongoPassword;  // a secret: never logged, never put into an error text
};

// The one record of the process, created empty on the first call; safe from any thread.
Config& GetConfig();

// The record as a JSON object by field name, MongoPassword showing "redacted" when it is set,
// MongoUrl with its user information and secret query values redacted.
boost::json::object configJson(const Config& config);

inline constexpr std::string_view kSystemConfigFile = "/etc/kelvra/workflow.json";
inline constexpr std::string_view kLocalConfigFile = "./workflow.json";

inline constexpr std::string_view kDefaultMongoUrl = "http://localhost:4080";
inline constexpr std::string_view kDefaultMongoLogin = "admin";

// Receives the info lines of the assembly, for the service logger.
using InfoSink = std::function<void(std::string_view)>;

// Builds the configuration store from the environment entries ("NAME=value", in environment
// order), the system-wide file and the local file, and fills `target` from it. A file that
// cannot be used counts as absent. Writes one info line per file found, or one saying that
// none was.
void loadConfig(Config& target,
                const std::vector<std::string>& environment,
                std::string_view systemFile,
                std::string_view localFile,
                const InfoSink& info);

// Start-up: the process environment and the fixed file paths, into GetConfig().
void loadConfig(const InfoSink& info);

}  // namespace models
