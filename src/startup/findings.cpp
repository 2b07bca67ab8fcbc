/*
 * Gathers start-up findings in two stages. Located settings warnings wait in their own list, free
 * of repeats, until settling sorts them and appends them to the final one; until then hasWarnings
 * does not see them.
 */
#include "startup/findings.hpp"

#include <algorithm>

namespace startup {

void Findings::warning(const settings::SettingsOrigin* where, std::string_view text) {
    std::string line = where == nullptr ? std::string(text)
                                        : where->file.string() + ":" + std::to_string(where->line) +
                                              ": " + std::string(text);
    // The whole line is compared, position included, so the same text at two different lines is
    // kept twice.
    const bool seen = std::any_of(
        settings_.begin(), settings_.end(), [&](const Located& l) { return l.text == line; });
    if (!seen) settings_.push_back({where ? std::optional(*where) : std::nullopt, std::move(line)});
}

void Findings::settleSettingsWarnings() {
    // Those with a line first, by file and line; the rest in the order they came.
    std::stable_sort(settings_.begin(), settings_.end(), [](const Located& a, const Located& b) {
        // Two entries without a line compare as equal, which lets the stable sort keep their
        // order.
        if (!a.where || !b.where) return a.where.has_value() && !b.where.has_value();
        if (a.where->file != b.where->file) return a.where->file < b.where->file;
        return a.where->line < b.where->line;
    });
    for (Located& entry : settings_) found_.push_back({Severity::warning, std::move(entry.text)});
    // The texts were moved out above; clearing makes a second call add nothing.
    settings_.clear();
}

bool Findings::hasErrors() const {
    return std::any_of(found_.begin(), found_.end(), [](const Finding& f) {
        return f.severity == Severity::error;
    });
}

bool Findings::hasWarnings() const {
    return std::any_of(found_.begin(), found_.end(), [](const Finding& f) {
        return f.severity == Severity::warning;
    });
}

}  // namespace startup
