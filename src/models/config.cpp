/*
 * Gathers settings from environment entries, a system-wide file and a local file into a list of
 * layers, then fills the record's three fields from it, with a fallback for each. The start-up
 * overload of loadConfig hands the process-wide record and the fixed paths to the general one. For
 * display the record goes through configJson, which masks the password field and passes the URL to
 * redactUrlPassword.
 */
#include "models/config.hpp"

#include "config/environment_layer.hpp"
#include "config/file_layer.hpp"
#include "config/store.hpp"

#include <algorithm>
#include <optional>

namespace models {
namespace {

constexpr std::string_view kEnvironmentPrefix = "KELVRAWORKFLOW_";
constexpr std::string_view kEnvironmentSeparator = "_";

// A file that cannot be used is treated as absent; why it failed is not reported.
std::optional<config::Layer> optionalFileLayer(std::string_view path) {
    std::string ignored;
    return config::fileLayer(path, ignored);
}

}  // namespace

Config& GetConfig() {
    static Config instance;
    return instance;
}

std::string redactUrlPassword(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const size_t start = scheme + 3;
    // Without a '/', '?' or '#' after the host the search gives npos, which the minimum turns into
    // the end of the URL.
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = url.substr(start, end - start);
    // Taking the last '@' masks a password that itself holds an '@'. The ':' is then sought only
    // before it, so a port is not taken for a password.
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start + colon + 1)) + "redacted" +
           std::string(url.substr(start + at));
}

boost::json::object configJson(const Config& config) {
    // An unset password stays empty: that it is missing is worth seeing, and tells nothing.
    return {{"MongoUrl", redactUrlPassword(config.MongoUrl)},
            {"MongoLogin", config.MongoLogin},
            {"MongoPassword", config.MongoPassword.empty() ? "" : "redacted"}};
}

void loadConfig(Config& target,
                const std::vector<std::string>& environment,
                std::string_view systemFile,
                std::string_view localFile,
                const InfoSink& info) {
    config::Layer environmentLayer =
        config::environmentLayer(environment, kEnvironmentSeparator, kEnvironmentPrefix);

    std::optional<config::Layer> systemLayer = optionalFileLayer(systemFile);
    if (systemLayer) info("Config file found : " + std::string(systemFile));

    std::optional<config::Layer> localLayer = optionalFileLayer(localFile);
    if (localLayer) {
        info("Local config file found " + std::string(localFile) + ", overriding default file");
    }

    std::vector<config::Layer> layers;
    if (!systemLayer && !localLayer) info("No config file found, using env");
    // The message above says the local file overrides the system one, so their relative order in
    // this list must stay.
    if (systemLayer) layers.push_back(std::move(*systemLayer));
    if (localLayer) layers.push_back(std::move(*localLayer));
    layers.push_back(std::move(environmentLayer));
    const config::Store store(std::move(layers));

    // These assignments take no lock, so loading has to finish before other threads read the
    // record.
    target.MongoUrl = store.text("mongourl", kDefaultMongoUrl);
    target.MongoLogin = store.text("mongologin", kDefaultMongoLogin);
    target.MongoPassword = store.text("mongopassword", "");
}

void loadConfig(const InfoSink& info) {
    loadConfig(
        GetConfig(), config::processEnvironment(), kSystemConfigFile, kLocalConfigFile, info);
}

}  // namespace models
