#include "net/mapped_window.hpp"

#include "base/unique_fd.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using net::MappedWindow;
using View = MappedWindow::View;

// Bytes that tell every offset apart, over several pages and a part of one.
std::string pattern(size_t size, char salt = 0) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 4099 + salt) % 251);
    return bytes;
}

base::UniqueFd openFile(const std::string& path) {
    return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::string text(const View& view) {
    return {view.bytes.data(), view.bytes.size()};
}

TEST(MappedWindow, ViewsTheFileAsItIsNow) {
    TempDirectory dir;
    const std::string content = pattern(3 * 4096 + 100);
    base::UniqueFd file = openFile(dir.write("f", content));

    const struct {
        uint64_t offset;
        uint64_t count;
        View::Status status;
        size_t length;  // of the bytes viewed, from `offset` in the file
    } cases[] = {
        {0, content.size(), View::mapped, content.size()},
        {5000, 10, View::mapped, 10},                            // inside a page
        {4095, 2, View::mapped, 2},                              // across pages
        {12000, 1 << 20, View::mapped, content.size() - 12000},  // no further than the end
        {content.size() - 1, 1, View::mapped, 1},                // the last byte
        {content.size(), 1, View::ended, 0},                     // at the end
        {content.size() + 9000, 1, View::ended, 0},              // past it
    };

    MappedWindow window;
    for (const auto& c : cases) {
        const View view = window.view(file.fd(), c.offset, c.count);
        ASSERT_EQ(view.status, c.status) << c.offset;
        if (c.status == View::mapped) {
            EXPECT_EQ(text(view), content.substr(c.offset, c.length)) << c.offset;
        }
    }
}

TEST(MappedWindow, ALargerRegionIsMappedWindowAfterWindow) {
    TempDirectory dir;
    const std::string content = pattern(MappedWindow::kWindowBytes * 2 + 12345);
    base::UniqueFd file = openFile(dir.write("f", content));
    MappedWindow window;
    std::string read;
    while (read.size() < content.size()) {
        const View view = window.view(file.fd(), read.size(), content.size() - read.size());
        ASSERT_EQ(view.status, View::mapped) << read.size();
        ASSERT_LE(view.bytes.size(), MappedWindow::kWindowBytes);
        read += text(view);
    }
    EXPECT_TRUE(read == content);
}

// The mapping belongs to a file, not to a descriptor's number: another file opened under the
// same number is mapped afresh, as is the same file once released.
TEST(MappedWindow, AnotherFileUnderTheSameDescriptorIsNotServedFromTheOld) {
    TempDirectory dir;
    const std::string first = pattern(8192, 1);
    const std::string second = pattern(8192, 2);
    base::UniqueFd file = openFile(dir.write("first", first));
    MappedWindow window;
    EXPECT_EQ(text(window.view(file.fd(), 0, 100)), first.substr(0, 100));
    base::UniqueFd other = openFile(dir.write("second", second));
    ASSERT_EQ(::dup2(other.fd(), file.fd()), file.fd());
    EXPECT_EQ(text(window.view(file.fd(), 50, 100)), second.substr(50, 100));
    window.release();
    EXPECT_EQ(text(window.view(file.fd(), 4000, 200)), second.substr(4000, 200));
}

struct Copy {
    const char* from;
    size_t size;
    char* into;
};

void copyBytes(void* context) {
    const Copy& copy = *static_cast<Copy*>(context);
    std::memcpy(copy.into, copy.from, copy.size);
}

// A file cut short under its mapping: reading the lost pages faults, and the guard turns each
// such fault into a failed read, as often as it comes, while reads that do not fault succeed.
TEST(MappedWindow, AReadOfPagesTruncatedAwayFailsInsteadOfEndingTheProcess) {
    TempDirectory dir;
    const std::string path = dir.write("f", pattern(5 * 4096));
    base::UniqueFd file = openFile(path);
    MappedWindow window;
    const View view = window.view(file.fd(), 0, 5 * 4096);
    ASSERT_EQ(view.status, View::mapped);
    std::string into(view.bytes.size(), '\0');
    Copy whole{view.bytes.data(), view.bytes.size(), into.data()};
    EXPECT_TRUE(net::guardedRead(view.bytes, copyBytes, &whole));

    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(net::guardedRead(view.bytes, copyBytes, &whole)) << i;
    Copy kept{view.bytes.data(), 4096, into.data()};
    EXPECT_TRUE(net::guardedRead(view.bytes, copyBytes, &kept));
    EXPECT_EQ(window.view(file.fd(), 4096, 1).status, View::ended);
}

// Reads a page truncated away outside any guarded read, after a guarded one.
[[noreturn]] void readALostPage(const std::string& path) {
    base::UniqueFd file = openFile(path);
    MappedWindow window;
    const View view = window.view(file.fd(), 0, 3 * 4096);
    char byte = 0;
    Copy first{view.bytes.data(), 1, &byte};
    net::guardedRead(view.bytes, copyBytes, &first);  // the guard is in place
    if (::truncate(path.c_str(), 0) != 0) std::_Exit(3);
    volatile const char* lost = view.bytes.data() + 4096;
    byte = *lost;
    std::_Exit(byte == 0 ? 4 : 5);
}

// Killed by the fault, or ended by the report of a sanitizer that catches faults itself.
bool endedByTheFault(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// A fault that no guarded read made still ends the process, as it would without the guard.
TEST(MappedWindowDeathTest, AFaultOutsideAGuardedReadStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDirectory dir;
    const std::string path = dir.write("f", pattern(3 * 4096));
    EXPECT_EXIT(readALostPage(path), endedByTheFault, "");
}

}  // namespace
