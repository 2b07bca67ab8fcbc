/*
 * Pins which content type a file name maps to, using a table built with a small host database, a
 * table built without one, and the shared table that registerMimeTypes replaces. The expectations
 * fix an order of precedence: a first set of built-in rows, then the host's rows, then a second
 * set of built-in rows. An empty string is the answer for a name whose extension is missing or
 * unknown. The last test swaps the shared table twice, so each group of its expectations depends
 * on the registration just before it.
 */
#include "statics/mime.hpp"

#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// A host database that disagrees with the built-in rows where the order matters.
constexpr std::string_view kHostDatabase =
    "# comment line\n"
    "application/javascript\tjs\n"
    "application/yaml\t\t\tyaml yml # trailing comment\n"
    "font/woff\t\t\t\twoff\n"
    "text/x-custom\t\t\tcustom\n"
    "image/x-host-webp\t\twebp\n"
    "application/first\t\tdup\n"
    "application/second\t\tdup\n"
    "not-a-type\t\t\tbad\n"
    "text/upper\t\t\tUPPERONLY\n";

// The name becomes the suffix of the generated test, so it must be unique and made of letters,
// digits and underscores. The expected value is the complete header value, charset included.
struct MimeCase {
    std::string name, file, want;
};

class MimeLookup : public testing::TestWithParam<MimeCase> {};

TEST_P(MimeLookup, ByFileName) {
    // Being static and const, the table is parsed once and shared by the cases, and no case can
    // change what another one sees.
    static const statics::MimeTypes types(kHostDatabase);
    EXPECT_EQ(types.byFileName(GetParam().file), GetParam().want);
}

// Examples of the order: "a.webp" gives the host's image/x-host-webp although a built-in webp row
// exists, and "a.dup" gives the first of its two host rows. "APP.JS" has no row in its exact case
// and is found as "js", while "UPPERONLY" matches as written. A host type under text/ gains the
// charset: text/x-custom becomes "text/x-custom; charset=utf-8".
INSTANTIATE_TEST_SUITE_P(
    Table,
    MimeLookup,
    testing::Values(MimeCase{"html", "swagger/index.html", "text/html; charset=utf-8"},
                    MimeCase{"htm", "a.htm", "text/html; charset=utf-8"},
                    MimeCase{"css", "swagger-ui.css", "text/css; charset=utf-8"},
                    MimeCase{"js_table_beats_host", "app.js", "application/javascript"},
                    MimeCase{"json", "a.json", "application/json"},
                    MimeCase{"map", "swagger-ui.js.map", "application/x-navimap"},
                    MimeCase{"png", "a.png", "image/png"},
                    MimeCase{"gif", "a.gif", "image/gif"},
                    MimeCase{"jpg", "a.jpg", "image/jpeg"},
                    MimeCase{"jpeg", "a.jpeg", "image/jpeg"},
                    MimeCase{"svg", "a.svg", "image/svg+xml"},
                    MimeCase{"ico", "favicon.ico", "image/x-icon"},
                    MimeCase{"txt", "robots.txt", "text/plain; charset=utf-8"},
                    MimeCase{"xml", "a.xml", "text/xml; charset=utf-8"},
                    MimeCase{"pdf", "a.pdf", "application/pdf"},
                    MimeCase{"zip", "a.zip", "application/zip"},
                    MimeCase{"upper_case_falls_back_to_lower", "APP.JS", "application/javascript"},
                    MimeCase{"last_extension_only", "a.tar.gz", "application/gzip"},
                    MimeCase{"dot_in_directory_only", "v1.2/README", ""},
                    MimeCase{"no_extension", "LICENSE", ""},
                    MimeCase{"unknown", "a.unknownext", ""},
                    MimeCase{"yaml_from_host", "openapi.yaml", "application/yaml"},
                    MimeCase{"yml_from_host", "openapi.yml", "application/yaml"},
                    MimeCase{"woff_from_host", "font.woff", "font/woff"},
                    MimeCase{"host_text_gets_charset", "x.custom", "text/x-custom; charset=utf-8"},
                    MimeCase{"host_before_newer_rows", "a.webp", "image/x-host-webp"},
                    MimeCase{"first_host_row_wins", "a.dup", "application/first"},
                    MimeCase{"host_line_without_type_skipped", "a.bad", ""},
                    MimeCase{"host_exact_case", "a.UPPERONLY", "text/upper; charset=utf-8"},
                    MimeCase{"newer_row_avif", "a.avif", "image/avif"},
                    MimeCase{"newer_row_mjs", "a.mjs", "text/javascript; charset=utf-8"},
                    MimeCase{"newer_row_wasm", "a.WASM", "application/wasm"}),
    [](const auto& info) { return info.param.name; });

TEST(MimeTypes, WithoutHostDatabaseYamlAndFontsAreUnknown) {
    const statics::MimeTypes builtIn;
    // These extensions have no built-in row, so their type depends on what the host database
    // offers.
    for (const char* name : {"a.yaml", "a.yml", "a.woff", "a.woff2", "a.ttf"}) {
        EXPECT_EQ(builtIn.byFileName(name), "") << name;
    }
    // The same name yields image/x-host-webp in the table cases above, which shows that this row
    // is a fallback behind the host's.
    EXPECT_EQ(builtIn.byFileName("a.webp"), "image/webp");
}

TEST(MimeTypes, RegisterReadsTheHostFileAndToleratesItsAbsence) {
    const TempDirectory dir;
    const std::string file = dir.write("mime.types", "application/x-registered\tregistered\n");

    statics::registerMimeTypes(file.c_str());
    EXPECT_EQ(statics::mimeTypes().byFileName("a.registered"), "application/x-registered");
    EXPECT_EQ(statics::mimeTypes().byFileName("a.js"), "application/javascript");

    // A missing file is no error: the table is rebuilt from the built-in rows. It is replaced and
    // not added to, so the extension registered above is gone again.
    statics::registerMimeTypes(dir.pathOf("missing").c_str());
    EXPECT_EQ(statics::mimeTypes().byFileName("a.registered"), "");
    EXPECT_EQ(statics::mimeTypes().byFileName("a.css"), "text/css; charset=utf-8");
}

}  // namespace
