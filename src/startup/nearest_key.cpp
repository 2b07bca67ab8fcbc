/*
 * Suggests the known key nearest to a mistyped one by edit distance, comparing both in lower case
 * and keeping the best candidate under two limits.
 */
#include "startup/nearest_key.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace startup {

namespace {

// Levenshtein distance: insertions, deletions and substitutions.
size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), size_t(0));
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before row[j] is overwritten: the next column needs the previous row's value
            // as its diagonal.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::optional<std::string_view> nearestKey(std::string_view key,
                                           std::span<const std::string_view> known) {
    const std::string lowered = base::lowerCase(key);
    std::optional<std::string_view> best;
    size_t bestDistance = 3;
    for (std::string_view candidate : known) {
        const size_t distance = editDistance(lowered, base::lowerCase(candidate));
        // The strict comparison keeps the earlier of two equal candidates. A four-letter key
        // allows one edit (2 < 4) but not two (4 < 4 fails).
        if (distance < bestDistance && 2 * distance < lowered.size()) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace startup
