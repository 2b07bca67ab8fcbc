// The file of a Unix-domain listener is made with its mode by bind itself, whatever the
// process's umask, so nothing put at the path after bind has its mode changed.
#include "net/listener.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set while a test plays the local user who swaps the socket file for a link to another file
// as soon as the path is changed by name.
std::string plantAt;
std::string linkTo;

mode_t modeOf(const std::string& path) {
    struct stat status {};

    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

}  // namespace

// Every chmod of this test binary comes here first.
extern "C" int chmod(const char* path, mode_t mode) noexcept {
    if (!plantAt.empty() && plantAt == path) {
        ::unlink(path);
        ::symlink(linkTo.c_str(), path);
    }
    using Chmod = int (*)(const char*, mode_t);
    static const auto next = reinterpret_cast<Chmod>(::dlsym(RTLD_NEXT, "chmod"));
    return next(path, mode);
}

namespace {

class UnixSocketFile : public testing::TestWithParam<mode_t> {
protected:
    void SetUp() override { umaskBefore_ = ::umask(GetParam()); }

    void TearDown() override {
        plantAt.clear();
        ::umask(umaskBefore_);
    }

    TempDirectory dir_;
    const std::string path_ = dir_.pathOf("fcgi.sock");

private:
    mode_t umaskBefore_ = 0;
};

TEST_P(UnixSocketFile, HasMode0660AndTheUmaskIsLeftAsItWas) {
    net::OpenedListener opened = net::openUnixListener(path_);
    ASSERT_EQ(opened.error, "");
    EXPECT_TRUE(S_ISSOCK(modeOf(path_)));
    EXPECT_EQ(modeOf(path_) & 07777, 0660u);
    EXPECT_EQ(::umask(GetParam()), GetParam());
    net::closeListener(opened);
}

TEST_P(UnixSocketFile, ALinkPutInItsPlaceAfterBindKeepsItsTargetsMode) {
    const std::string victim = dir_.write("victim", "another's file\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    plantAt = path_;
    linkTo = victim;
    net::OpenedListener opened = net::openUnixListener(path_);
    plantAt.clear();
    EXPECT_EQ(modeOf(victim) & 07777, 0600u);
    EXPECT_TRUE(S_ISSOCK(modeOf(path_)));
    net::closeListener(opened);
}

INSTANTIATE_TEST_SUITE_P(Umasks,
                         UnixSocketFile,
                         testing::Values(mode_t(0), mode_t(022), mode_t(077)),
                         [](const auto& info) {
                             const mode_t m = info.param;
                             return "umask_0" + std::to_string(m >> 6 & 7) +
                                    std::to_string(m >> 3 & 7) + std::to_string(m & 7);
                         });

}  // namespace
