/*
 * Exercises the on-disk certificate cache against real temporary directories, and the parser of
 * the semicolon-separated domain list. The cache tests look at the file system itself, through
 * modes and a directory listing, as well as at what the cache reads back. Bad setup is expected to
 * surface as an exception from the constructor or the parser, and its text is searched for the
 * part that tells the operator what was wrong.
 */
#include "acme/certificate_cache.hpp"

#include "acme/certificate_manager.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace acme;

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};

    ::stat(path.c_str(), &st);
    // The mask drops the file type bits, so a directory compares equal to plain 0700.
    return st.st_mode & 07777;
}

TEST(CertificateCache, MakesMissingFoldersForTheOwnerAloneAndFilesOfMode0600) {
    TempDirectory dir;
    const auto cacheDir = dir.path() / "a" / "b";
    CertificateCache cache(cacheDir);
    EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(cacheDir), 0700u);

    cache.write(CertificateCache::certificateFile("a.test"), "first");
    // Writing the same name again makes this call replace an existing file, so the mode and
    // content checked below are those after a replacement.
    cache.write(CertificateCache::certificateFile("a.test"), "second");
    EXPECT_EQ(modeOf(cacheDir / "a.test.pem"), 0600u);
    EXPECT_EQ(cache.read("a.test.pem"), "second");
    EXPECT_EQ(cache.read(CertificateCache::kAccountKey), std::nullopt);
    // Nothing of the replacements stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cacheDir), {}), 1);
}

TEST(CertificateCache, LeavesTheModeOfADirectoryThatExists) {
    TempDirectory dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    CertificateCache cache(dir.path());
    EXPECT_EQ(modeOf(dir.path()), 0755u);
}

TEST(CertificateCache, RefusesADirectoryThatCannotBeWritten) {
    TempDirectory dir;
    const std::string file = dir.write("plain", "x");
    // A regular file and a path below one can never become directories, so both cases fail even
    // for root, whom a read-only mode would not stop.
    for (const std::filesystem::path& path :
         {std::filesystem::path(file), std::filesystem::path(file) / "below"}) {
        try {
            CertificateCache cache(path);
            ADD_FAILURE() << path;
        } catch (const CacheSetupError& e) {
            EXPECT_NE(std::string(e.what()).find("TLSCacheDir " + path.string()), std::string::npos)
                << e.what();
        }
    }
}

TEST(DomainList, TakesNamesSeparatedBySemicolonsLowerCasedOnceEach) {
    EXPECT_EQ(parseDomainList(" a.test; B.Test ;;a.test;x-1.example.org "),
              (std::vector<std::string>{"a.test", "b.test", "x-1.example.org"}));
}

TEST(DomainList, RefusesWhatNoCertificateCanBeObtainedFor) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "AutoTLSDomains is empty"},
        {" ; ;", "AutoTLSDomains is empty"},
        {"*.a.test", "wildcard"},
        {"a.test;127.0.0.1", "127.0.0.1: not a DNS name"},
        {"::1", "not a DNS name"},
        {"a..test", "not a DNS name"},
        {"-a.test", "not a DNS name"},
        {"a_b.test", "not a DNS name"},
        {"a.test/x", "not a DNS name"},
        {std::string_view("a."), "not a DNS name"},
    };
    for (const auto& [list, message] : cases) {
        try {
            parseDomainList(list);
            ADD_FAILURE() << list;
        } catch (const AutoTlsSetupError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
