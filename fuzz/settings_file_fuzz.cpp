// The web server settings file: sections, key = value lines, ${VAR} values and include lines.
// Include lines are pointed at the file itself or at one fixed neighbour, so a run never
// reads anything outside its own directory.

#include "check.hpp"
#include "settings/file.hpp"
#include "temp_directory.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

const TempDirectory& directory() {
    static const TempDirectory dir;
    static const bool neighbourWritten = [] {
        dir.write("other.conf", "[dev]\nhttpport = 9000\nAppName = ${APP||other}\n");
        return true;
    }();
    (void)neighbourWritten;
    return dir;
}

bool hasUpperCase(std::string_view text) {
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

// Every line that could name a file to include (no "=", "include" in it in any case) names
// app.conf or other.conf instead, as chosen by the length of the line.
std::string confined(std::string_view content) {
    std::string out;
    while (!content.empty()) {
        const size_t end = content.find('\n');
        const std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        if (line.find('=') == std::string_view::npos &&
            lowerCase(line).find("include") != std::string::npos) {
            out += line.size() % 2 == 0 ? "include app.conf" : "include \"other.conf\"";
        } else {
            out += line;
        }
        if (end != std::string_view::npos) out.push_back('\n');
    }
    return out;
}

std::optional<std::string> environment(const std::string& name) {
    if (name == "APP") return "fuzzed";
    if (name == "EMPTY") return "";
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = directory().write(
        "app.conf", confined(std::string_view(reinterpret_cast<const char*>(data), size)));

    settings::SettingsFile settings;
    try {
        settings = settings::SettingsFile::read(file, environment);
    } catch (const settings::SettingsError& e) {
        FUZZ_CHECK(std::string_view(e.what()).starts_with(file));
        return 0;
    }
    for (const auto& [section, keys] : settings.sections()) {
        FUZZ_CHECK(!hasUpperCase(section));
        for (const auto& [key, value] : keys) {
            FUZZ_CHECK(!hasUpperCase(key));
            FUZZ_CHECK(settings.find(section, key) == &value);
            // Every kind of lookup takes any stored text without fault.
            for (std::string_view runMode : {std::string_view(section), std::string_view("PROD")}) {
                const auto text = settings.lookupText(key, runMode);
                FUZZ_CHECK(!text || !text->empty());
                settings.lookupSwitch(key, runMode);
                settings.lookupInteger(key, runMode);
                const auto list = settings.lookupList(key, runMode);
                FUZZ_CHECK(!list || !list->empty());
            }
        }
    }
    return 0;
}
