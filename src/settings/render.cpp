/*
 * Builds a JSON view of the settings, hiding secret values on the way. Plain settings arrive
 * through visitSettings and are sorted into one object per group, while maps, lists and the
 * settings outside that walk are added by hand. The group objects are filled separately and moved
 * into their parents only at the end.
 */
#include "settings/render.hpp"

#include "base/url_secrets.hpp"
#include "settings/apply.hpp"

#include <algorithm>
#include <array>

namespace settings {

namespace json = boost::json;

namespace {

// Matching is exact, case included, so an entry here must be spelled just as the key passed to
// secretOr; a new secret setting shows its value until it is listed.
constexpr std::array<std::string_view, 3> kSecrets = {
    "XSRFKey", "SessionProviderConfig", "sessionConfig"};

bool isSecret(std::string_view key) {
    return std::find(kSecrets.begin(), kSecrets.end(), key) != kSecrets.end();
}

// The settings holding a URL, whose user information and secret query values are redacted.
constexpr std::array<std::string_view, 1> kUrls = {"ACMEDirectory"};

bool isUrl(std::string_view key) {
    return std::find(kUrls.begin(), kUrls.end(), key) != kUrls.end();
}

// An unset secret stays empty: that it is missing is worth seeing, and tells nothing.
json::value secretOr(std::string_view key, std::string_view text) {
    // The secret test comes before the URL test, so a key in both lists would be hidden whole when
    // set.
    if (isSecret(key) && !text.empty()) return json::string(kRedacted);
    if (isUrl(key)) return json::string(base::redactUrlSecrets(text));
    return json::string(text);
}

// Booleans and integers keep their JSON type and skip the redaction; what remains must be text, as
// std::get throws for another alternative.
json::value jsonOf(std::string_view key, const SettingValue& value) {
    if (const bool* on = std::get_if<bool>(&value)) return *on;
    if (const int64_t* number = std::get_if<int64_t>(&value)) return *number;
    return secretOr(key, std::get<std::string_view>(value));
}

json::array textArray(const std::vector<std::string>& items) {
    json::array array;
    for (const std::string& item : items) array.emplace_back(item);
    return array;
}

}  // namespace

json::object settingsJson(const Settings& settings) {
    json::object top;
    json::object listen;
    json::object web;
    json::object log;
    json::object session;
    // A group name not matched here lands at the top level, so a new group needs its own object
    // and branch.
    visitSettings(settings, [&](std::string_view group, std::string_view key, const auto& value) {
        json::object& into = group == "Listen"      ? listen
                             : group == "WebConfig" ? web
                             : group == "Log"       ? log
                             : group == "Session"   ? session
                                                    : top;
        into[key] = jsonOf(key, value);
    });

    json::object staticDir;
    for (const auto& [prefix, dir] : settings.WebConfig.StaticDir) staticDir[prefix] = dir;
    web["StaticDir"] = std::move(staticDir);
    web["StaticExtensionsToGzip"] = textArray(settings.WebConfig.StaticExtensionsToGzip);
    // Session has to be complete by now, and this must happen before web itself is moved into top.
    web["Session"] = std::move(session);

    json::array outputs;
    for (const LogOutput& output : settings.Log.LogOutputs) {
        outputs.push_back(json::object{{"kind", output.kind}, {"config", output.config}});
    }
    log["LogOutputs"] = std::move(outputs);

    top["Listen"] = std::move(listen);
    top["WebConfig"] = std::move(web);
    top["Log"] = std::move(log);
    top["gzipMinLength"] = settings.compression.minLength;
    top["gzipCompressLevel"] = settings.compression.level;
    top["includedMethods"] = textArray(settings.compression.methods);
    // Set by hand, so it has to go through secretOr explicitly to be redacted.
    top["sessionConfig"] = secretOr("sessionConfig", settings.sessionConfig);
    top["MaxFormFields"] = settings.MaxFormFields;
    return top;
}

}  // namespace settings
