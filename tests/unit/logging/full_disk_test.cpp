#include "log_line.hpp"
#include "logging/dropped_lines.hpp"
#include "logging/logger.hpp"
#include "small_tmpfs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Descriptor `target` sent to `fd` for the life of the object (which takes `fd` over).
class Redirected {
public:
    Redirected(int target, int fd) : target_(target), saved_(::dup(target)) {
        ::dup2(fd, target);
        ::close(fd);
    }

    Redirected(const Redirected&) = delete;
    Redirected& operator=(const Redirected&) = delete;

    ~Redirected() { restore(); }

    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, target_);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int target_;
    int saved_;
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct FullDiskCase {
    std::string name;
    bool console;  // standard output sent to the file, else a file output
};

void PrintTo(const FullDiskCase& c, std::ostream* os) {
    *os << c.name;
}

class FullDisk : public testing::TestWithParam<FullDiskCase> {};

// A 64 KiB file system that a filler shares with the log: the log fills the rest, then the
// filler goes and the log has room again. No line is torn, none is glued to another, and the
// dropped ones are counted and said once on standard error.
TEST_P(FullDisk, LinesAreWrittenWholeOrDroppedAndCounted) {
    const SmallTmpfs disk(64 * 1024);
    if (!disk.refused().empty()) GTEST_SKIP() << "no small tmpfs here: " << disk.refused();
    const auto filler = disk.path() / "filler";
    std::ofstream(filler) << std::string(16 * 1024, 'f');
    const auto path = disk.path() / "app.log";

    int errors[2];
    ASSERT_EQ(::pipe2(errors, O_NONBLOCK), 0);
    const int errorsRead = errors[0];
    std::unique_ptr<Redirected> console;
    auto logger = std::make_unique<logging::Logger>();
    std::string output = "console";
    if (GetParam().console) {
        console = std::make_unique<Redirected>(
            STDOUT_FILENO, ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    } else {
        output = "file:" + path.string();
        std::string error;
        std::vector<std::unique_ptr<logging::Output>> outputs;
        outputs.push_back(
            logging::makeOutput("file", R"({"filename":")" + path.string() + R"("})", error));
        ASSERT_NE(outputs.back(), nullptr) << error;
        logger->setOutputs(std::move(outputs));
    }
    const uint64_t droppedBefore = logging::DroppedLines::of(output).count();

    constexpr int kLines = 1500;
    constexpr int kLater = 10;
    const std::string payload(80, 'x');
    {
        Redirected standardError(STDERR_FILENO, errors[1]);
        for (int i = 0; i < kLines; ++i) logger->info("line", {std::to_string(i), payload});
        std::filesystem::remove(filler);
        for (int i = 0; i < kLater; ++i) logger->info("later", {std::to_string(i), payload});
    }
    if (console) console->restore();

    const std::string text = readFile(path);
    ASSERT_TRUE(text.ends_with('\n'))
        << text.substr(text.size() - std::min<size_t>(text.size(), 200));
    std::vector<std::string> messages;
    for (const LogLine& line : parseLogLines(text)) {
        ASSERT_EQ(line.tag, GetParam().console ? "\x1b[1;34m[I]\x1b[0m" : "[I]") << line.message;
        messages.push_back(line.message);
    }
    const uint64_t dropped = logging::DroppedLines::of(output).count() - droppedBefore;
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(messages.size() + dropped, size_t(kLines + kLater));
    // Each line is whole, and the lines after the filler went are all there, at the end.
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string& message = messages[i];
        const bool later = i + kLater >= messages.size();
        const std::string head = later ? "later " : "line ";
        ASSERT_TRUE(message.starts_with(head) && message.ends_with(" " + payload)) << message;
        if (later) {
            EXPECT_EQ(message, head + std::to_string(i + kLater - messages.size()) + " " + payload);
        }
    }

    char said[4096];
    const ssize_t n = ::read(errorsRead, said, sizeof said);
    ::close(errorsRead);
    EXPECT_EQ(std::string(said, size_t(std::max<ssize_t>(n, 0))),
              "log output " + output + ": 1 line dropped: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Table,
                         FullDisk,
                         testing::Values(FullDiskCase{"file_output", false},
                                         FullDiskCase{"console_to_a_file", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
