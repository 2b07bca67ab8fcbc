/*
 * Checks which encoding is chosen for an Accept-Encoding value, one table row per rule, and the
 * name given to each encoding.
 */
#include "http/accept_encoding.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using http::Encoding;

struct SelectCase {
    std::string name, header;
    Encoding want;
};

// googletest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const SelectCase& c, std::ostream* os) {
    *os << c.name;
}

class SelectEncoding : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectEncoding, Chooses) {
    EXPECT_EQ(http::selectEncoding(GetParam().header), GetParam().want) << GetParam().header;
}

// Weighted items compete and the leftmost wins a tie: 0.5 against 0.5 gives deflate. An item
// without a weight can end the search at once, so "gzip;q=0.9, deflate" gives deflate and
// "identity, gzip" gives none. Spaces matter by position: "gzip; q=0.5" counts as weight zero,
// while a space after the number does no harm. A part without "q=" does not rule an item out, as
// "deflate;0.7" shows.
INSTANTIATE_TEST_SUITE_P(
    Table,
    SelectEncoding,
    testing::Values(
        SelectCase{"absent", "", Encoding::none},
        SelectCase{"gzip_then_deflate", "gzip, deflate", Encoding::gzip},
        SelectCase{"equal_weights_leftmost", "deflate;q=0.5, gzip;q=0.5", Encoding::deflate},
        SelectCase{"unknown_skipped", "br;q=1.0, gzip;q=0.8", Encoding::gzip},
        SelectCase{"space_before_q_is_zero", "gzip; q=0.5", Encoding::none},
        SelectCase{"weight_zero", "gzip;q=0", Encoding::none},
        SelectCase{"case_sensitive", "GZIP", Encoding::none},
        SelectCase{"star_is_gzip", "*", Encoding::gzip},
        SelectCase{"identity_ends_selection", "identity, gzip", Encoding::none},
        SelectCase{"higher_weight_wins", "gzip;q=0.2, deflate;q=0.9", Encoding::deflate},
        SelectCase{"bare_item_ends_selection", "gzip;q=0.9, deflate", Encoding::deflate},
        SelectCase{"two_semicolons_skipped", "deflate;q=1;x=2, gzip;q=0.1", Encoding::gzip},
        SelectCase{"trailing_space_in_weight", "gzip;q=0.5 ", Encoding::gzip},
        SelectCase{"space_after_q", "gzip;q= 0.5", Encoding::none},
        SelectCase{"not_a_number", "gzip;q=high", Encoding::none},
        SelectCase{"no_q_prefix", "deflate;0.7", Encoding::deflate},
        SelectCase{"negative_never_wins", "gzip;q=-1", Encoding::none},
        SelectCase{"empty_items", " , ,deflate", Encoding::deflate},
        SelectCase{"name_not_trimmed_before_semicolon", "gzip ;q=1", Encoding::none}),
    [](const auto& info) { return info.param.name; });

TEST(EncodingName, NamesEachEncoding) {
    EXPECT_EQ(http::encodingName(Encoding::gzip), "gzip");
    EXPECT_EQ(http::encodingName(Encoding::deflate), "deflate");
    EXPECT_EQ(http::encodingName(Encoding::none), "");
}

}  // namespace
