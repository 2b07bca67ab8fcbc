/*
 * Assembles the service configuration from the environment and up to two files, and keeps it in
 * one process-wide record. The short loadConfig supplies the real environment, paths and record to
 * the long one, which works on whatever it is given. That one turns each source into a layer,
 * stacks the layers in a store and copies three settings out, with defaults for those not found.
 */
#include "models/config.hpp"

#include "base/url_secrets.hpp"
#include "config/environment_layer.hpp"
#include "config/file_layer.hpp"
#include "config/store.hpp"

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
    // The language guards only the construction; the fields have no lock, so loading has to finish
    // before other threads read them.
    static Config instance;
    return instance;
}

boost::json::object configJson(const Config& config) {
    // An unset password stays empty: that it is missing is worth seeing, and tells nothing.
    return {{"MongoUrl", base::redactUrlSecrets(config.MongoUrl)},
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
    if (systemLayer) layers.push_back(std::move(*systemLayer));
    if (localLayer) layers.push_back(std::move(*localLayer));
    // The order ranks the sources: the local file follows the system file it overrides, and the
    // environment comes last.
    layers.push_back(std::move(environmentLayer));
    const config::Store store(std::move(layers));

    target.MongoUrl = store.text("mongourl", kDefaultMongoUrl);
    target.MongoLogin = store.text("mongologin", kDefaultMongoLogin);
    // The default is empty, so configJson shows a password that was not configured as empty, not
    // as "redacted".
    target.MongoPassword = store.text("mongopassword", "");
}

void loadConfig(const InfoSink& info) {
    loadConfig(
        GetConfig(), config::processEnvironment(), kSystemConfigFile, kLocalConfigFile, info);
}

}  // namespace models
