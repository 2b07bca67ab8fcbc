/*
 * Pins down what log lines look like and where they end up. The first tests call composeLine and
 * appendMessage directly, with a fixed moment and time zone. The next ones log through a Logger
 * whose lines a LogCapture collects, in a coloured and a plain form. The last ones write to real
 * destinations: a pipe put in place of standard output, and files made through makeOutput and
 * handed over with setOutputs before anything is logged. Where the time of a line can't be known,
 * parseLogLine splits it off and the rest is compared.
 */
#include "logging/logger.hpp"

#include "log_capture.hpp"
#include "scoped_time_zone.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono;
using logging::Level;

// 2024-03-09 13:05:07.123999999 UTC; 15:05:07.123 at UTC+2, the milliseconds truncated.
const system_clock::time_point kMoment =
    sys_days{year{2024} / March / 9} + 13h + 5min + 7s + 123'999'999ns;

TEST(ComposeLine, WithoutSourcePositionTwoSpacesFollowTheTag) {
    // POSIX zone strings count hours west of Greenwich, so KVT-2 is two hours ahead of UTC and the
    // 13:05 of kMoment prints as 15:05.
    ScopedTimeZone zone("KVT-2");
    EXPECT_EQ(logging::composeLine(
                  kMoment, Level::informational, "No config file found, using env", std::nullopt),
              "2024/03/09 15:05:07.123 \x1b[1;34m[I]\x1b[0m  No config file found, using env\n");
}

TEST(ComposeLine, SourcePositionShowsTheBaseName) {
    ScopedTimeZone zone("KVT-2");
    // The position goes between the tag and the two spaces, set off from the tag by one space; its
    // directories must not show.
    const logging::SourcePosition where{"/build/src/web/http_server.cpp", 42};
    EXPECT_EQ(logging::composeLine(
                  kMoment, Level::informational, "http server Running on http://:8080", where),
              "2024/03/09 15:05:07.123 \x1b[1;34m[I]\x1b[0m [http_server.cpp:42]  "
              "http server Running on http://:8080\n");
}

// The last argument turns colour off: the tag loses its escape codes, and the rest of the layout
// stays as it is.
TEST(ComposeLine, PlainLineHasNoColourCodes) {
    ScopedTimeZone zone("KVT-2");
    EXPECT_EQ(logging::composeLine(
                  kMoment, Level::error, "boom", logging::SourcePosition{"a.cpp", 7}, false),
              "2024/03/09 15:05:07.123 [E] [a.cpp:7]  boom\n");
}

TEST(ComposeLine, HeaderIsLocalTimeAcrossDateChangeAndBeforeTheEpoch) {
    ScopedTimeZone zone("KVT-2");
    // 22:59:59 UTC on 31 December is 00:59:59 on 1 January at UTC+2, so year, month and day must
    // all come from local time. Rounding the fraction up instead of cutting it would print
    // 01:00:00.000.
    const auto newYear = sys_days{year{2024} / December / 31} + 22h + 59min + 59s + 999'999'999ns;
    EXPECT_EQ(parseLogLine(logging::composeLine(newYear, Level::debug, "m", std::nullopt)).time,
              "2025/01/01 00:59:59.999");
    // This moment is 500 ms before the epoch, a negative count. Dividing towards zero would give
    // second 0 and a fraction of -500 ms; the expected 59.500 needs rounding down, to second -1
    // plus 500 ms.
    const auto beforeEpoch = sys_days{year{1969} / December / 31} + 23h + 59min + 59s + 500ms;
    EXPECT_EQ(parseLogLine(logging::composeLine(beforeEpoch, Level::debug, "m", std::nullopt)).time,
              "1970/01/01 01:59:59.500");
}

struct LevelCase {
    std::string name;
    Level level;
    std::string tag;
};

// GoogleTest finds this overload through the argument's namespace and shows a case by its name,
// not as a dump of the struct's bytes.
void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.name;
}

class LevelTags : public testing::TestWithParam<LevelCase> {};

TEST_P(LevelTags, TagIsColoured) {
    // No time zone is fixed here, because only the part after the time is compared.
    const std::string line = logging::composeLine(kMoment, GetParam().level, "x", std::nullopt);
    EXPECT_EQ(parseLogLine(line).afterTime, GetParam().tag + "  x\n");
}

// In the ANSI codes 1 is bold and 31 to 37 are text colours; debug alone uses 44, a blue
// background. The names given by the lambda become part of the test names, so they must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table,
    LevelTags,
    testing::Values(LevelCase{"emergency", Level::emergency, "\x1b[1;37m[M]\x1b[0m"},
                    LevelCase{"alert", Level::alert, "\x1b[1;36m[A]\x1b[0m"},
                    LevelCase{"critical", Level::critical, "\x1b[1;35m[C]\x1b[0m"},
                    LevelCase{"error", Level::error, "\x1b[1;31m[E]\x1b[0m"},
                    LevelCase{"warning", Level::warning, "\x1b[1;33m[W]\x1b[0m"},
                    LevelCase{"notice", Level::notice, "\x1b[1;32m[N]\x1b[0m"},
                    LevelCase{"informational", Level::informational, "\x1b[1;34m[I]\x1b[0m"},
                    LevelCase{"debug", Level::debug, "\x1b[1;44m[D]\x1b[0m"}),
    [](const auto& info) { return info.param.name; });

struct JoinCase {
    std::string name;
    std::string message;
    // These are views that own no text. The rows below fill them from string literals, which live
    // as long as the program; a temporary string here would dangle.
    std::vector<std::string_view> values;
    std::string want;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.name;
}

class JoinMessage : public testing::TestWithParam<JoinCase> {};

// The rows show three ways of joining. Without values the message is copied verbatim, percent
// signs included. With values and no percent sign, each value follows after a space. With values
// and a percent sign the message is a format, and its faults are spelled out in the text, in the
// style of Go's fmt, instead of failing.
TEST_P(JoinMessage, Joins) {
    const auto& values = GetParam().values;
    // Text already in the string has to survive, as appendMessage adds to its end; assigning to
    // the string would lose this prefix.
    std::string out = "kept:";
    // appendMessage takes a braced list; spread the case's values into one
    switch (values.size()) {
        case 0:
            logging::appendMessage(out, GetParam().message, {});
            break;
        case 1:
            logging::appendMessage(out, GetParam().message, {values[0]});
            break;
        case 2:
            logging::appendMessage(out, GetParam().message, {values[0], values[1]});
            break;
        case 3:
            logging::appendMessage(out, GetParam().message, {values[0], values[1], values[2]});
            break;
        case 4:
            logging::appendMessage(
                out, GetParam().message, {values[0], values[1], values[2], values[3]});
            break;
        default:
            // A row with more than four values fails here, so it can't pass without having been
            // run.
            FAIL() << "add an arity";
    }
    EXPECT_EQ(out, "kept:" + GetParam().want);
}

// Widths and precision count characters, not bytes. The micro sign and s are two characters in
// three bytes, so %5s puts three spaces before them, and %-4s puts three after the single accented
// letter. %03d sets its zero between sign and digit, turning -7 into -07. %.2s keeps two
// characters of the accented hello, which are three bytes. %q escapes an invalid byte as \xff but
// leaves valid UTF-8 alone.
INSTANTIATE_TEST_SUITE_P(
    Table,
    JoinMessage,
    testing::Values(JoinCase{"no_values_verbatim", "100% sure %s", {}, "100% sure %s"},
                    JoinCase{"one_value_after_a_space",
                             "Serve: ",
                             {"accept: too many open files"},
                             "Serve:  accept: too many open files"},
                    JoinCase{"each_value_after_a_space",
                             "Can't compress the file:",
                             {"/static/a.css", "EACCES"},
                             "Can't compress the file: /static/a.css EACCES"},
                    JoinCase{"format_fills_in_order",
                             "http server Running on http://%s",
                             {":8080"},
                             "http server Running on http://:8080"},
                    JoinCase{"quote_escapes",
                             "%s with the config %q got err:%s",
                             {"file", "{\"f\":\"a\tb\"}\n", "bad"},
                             "file with the config \"{\\\"f\\\":\\\"a\\tb\\\"}\\n\" got err:bad"},
                    JoinCase{"quote_control_and_invalid_bytes",
                             "%q",
                             {"\x01\x7f\xff\xc3\xa9"},
                             "\"\\x01\\x7f\\xff\xc3\xa9\""},
                    JoinCase{"percent_sign_and_v", "%v: %d%%", {"done", "50"}, "done: 50%"},
                    JoinCase{"widths_count_characters",
                             "[%5s|%-4s|%3d|%03d]",
                             {"\xc2\xb5s", "\xc3\xa9", "7", "-7"},
                             "[   \xc2\xb5s|\xc3\xa9   |  7|-07]"},
                    JoinCase{"width_never_cuts", "[%2s]", {"long"}, "[long]"},
                    JoinCase{"precision_cuts_characters", "%.2s", {"h\xc3\xa9llo"}, "h\xc3\xa9"},
                    JoinCase{"missing_value", "%s and %s", {"a"}, "a and %!s(MISSING)"},
                    JoinCase{
                        "extra_values", "%s", {"a", "b", "c"}, "a%!(EXTRA string=b, string=c)"},
                    JoinCase{"unknown_verb", "%t", {"a"}, "%!t(string=a)"},
                    JoinCase{"percent_at_end", "50%", {"a"}, "50%!(NOVERB)%!(EXTRA string=a)"}),
    [](const auto& info) { return info.param.name; });

class LoggerLines : public testing::Test {
protected:
    logging::Logger logger;
    // Members are initialised in the order they are declared, so this must stay below logger,
    // which has to exist before a capture can be attached to it. The fixture holds only a
    // reference and does not own the capture.
    LogCapture& captured = LogCapture::into(logger);
};

TEST_F(LoggerLines, JoinsValuesAndGivesColouredAndPlainLines) {
    logger.critical("Serve: ", {"broken pipe"});
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The message ends in a space and joining adds one more, hence two spaces before the value.
    EXPECT_EQ(lines[0].coloured.afterTime, "\x1b[1;35m[C]\x1b[0m  Serve:  broken pipe\n");
    EXPECT_EQ(lines[0].plain.afterTime, "[C]  Serve:  broken pipe\n");
    // Both forms must come from a single reading of the clock; two readings could differ by a
    // millisecond.
    EXPECT_EQ(lines[0].coloured.time, lines[0].plain.time);
}

TEST_F(LoggerLines, SourcePositionIsTheCallingStatement) {
    // The other tests of this fixture see no position in their lines, so it has to be asked for.
    logger.setShowSourcePosition(true);
    // This call and the statement after it must stay on neighbouring lines: the expected number is
    // the line of source_location::current() minus one. Anything put between them, even a comment,
    // makes the test fail.
    logger.info("hello");
    const auto line = std::source_location::current().line() - 1;
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].plain.afterTime,
              "[I] [logger_test.cpp:" + std::to_string(line) + "]  hello\n");
}

TEST_F(LoggerLines, HttpServerMessageDropsOneTrailingLineFeed) {
    logger.httpServerMessage("http: Accept error: too many open files; retrying in 5ms\n");
    // Just the last line feed is dropped. The one before it belongs to the text and comes out as
    // the four characters \x0A, so the call still writes one line.
    logger.httpServerMessage("100% odd\n\n");
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].plain.afterTime,
              "[M]  [HTTP] http: Accept error: too many open files; retrying in 5ms\n");
    EXPECT_EQ(lines[1].plain.afterTime, "[M]  [HTTP] 100% odd\\x0A\n");
}

// Messages and values may carry text from a request (a path, a form's error): whatever they
// hold, each call writes one line and no terminal control sequence.
TEST_F(LoggerLines, ControlBytesOfMessagesAndValuesAreEscaped) {
    // After its line feed the value looks like a log line with a time and a coloured tag. Written
    // raw, it would read as an entry of its own.
    logger.critical("the request url is ", {"/x\n2024/01/01 00:00:00.000 \x1b[1;31m[E]"});
    // Of the three control characters here the tab passes unchanged; the carriage return and the
    // bell are escaped.
    logger.error("Error parsing request body:bad \r\x07\tkey");
    // ESC ]0; up to the bell is the sequence that sets a terminal's window title.
    logger.httpServerMessage("http: panic serving 1.2.3.4: \x1b]0;t\x07\n");
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].plain.afterTime,
              "[C]  the request url is  /x\\x0A2024/01/01 00:00:00.000 \\x1B[1;31m[E]\n");
    EXPECT_EQ(lines[1].plain.afterTime, "[E]  Error parsing request body:bad \\x0D\\x07\tkey\n");
    EXPECT_EQ(lines[2].plain.afterTime,
              "[M]  [HTTP] http: panic serving 1.2.3.4: \\x1B]0;t\\x07\n");
    // The level tag keeps its colour.
    EXPECT_EQ(lines[0].coloured.afterTime.substr(0, 10), "\x1b[1;35m[C]");
}

// The percent signs of the path must not be taken for a format. The plain form loses just the
// colour of the level tag: the colours of status and method are part of the request line's own
// text and stay in it.
TEST_F(LoggerLines, RequestAndAccessLinesKeepPercentSigns) {
    logger.requestLine({.clientAddr = "::1", .status = 404, .method = "GET", .path = "/a%20b"});
    // zeroTime gives the line the fixed time 01/Jan/0001 12:00:00, so the expected text does not
    // depend on the clock.
    logger.accessLine({.remoteAddr = "::1",
                       .zeroTime = true,
                       .method = "GET",
                       .target = "/a%20b",
                       .protocol = "HTTP/1.1",
                       .status = 404},
                      true);
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0].plain.afterTime,
        "[D]  |            ::1|\x1b[97;43m 404 \x1b[0m|           0s| nomatch|\x1b[97;44m GET    "
        " \x1b[0m /a%20b\n");
    EXPECT_EQ(lines[1].plain.afterTime,
              "[M]  ::1 - - [01/Jan/0001 12:00:00] \"GET /a%20b HTTP/1.1 404 0\" 0.000000\n");
}

// Points standard output at a pipe for the life of the object.
class CapturedStdout {
public:
    CapturedStdout() {
        // GoogleTest's fatal assertions can't be used in a constructor, so a failing pipe ends the
        // process.
        if (::pipe(pipe_) != 0) std::abort();
        // The duplicate keeps the real standard output reachable, as the dup2 that follows closes
        // whatever the descriptor held before.
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(pipe_[1], STDOUT_FILENO);
    }

    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // Both steps do nothing if they have already been taken, so the object may be destroyed after
    // finish() or closeReadEnd().
    ~CapturedStdout() {
        restore();
        closeReadEnd();
    }

    void closeReadEnd() {
        if (pipe_[0] >= 0) ::close(pipe_[0]);
        // Marks the end as closed. A second close of the same number could hit another file that
        // has been given it since.
        pipe_[0] = -1;
    }

    // Restores standard output and returns what was written meanwhile.
    std::string finish() {
        // Must come before the reading. It closes both write ends of the pipe, the one at standard
        // output and pipe_[1]; while either is open, read would wait for more and never report the
        // end. Nothing empties the pipe until then, so a test may write only as much as the pipe
        // holds.
        restore();
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        return text;
    }

private:
    void restore() {
        // A negative saved_ means standard output is already back, which makes a second call
        // harmless: finish() calls this first and the destructor calls it again.
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(pipe_[1]);
        saved_ = -1;
    }

    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

TEST(ConsoleOutput, WritesColouredLinesToStandardOutput) {
    // Made before the logger and the first line, so that everything the logger writes goes into
    // the pipe.
    CapturedStdout captured;
    logging::Logger logger;
    logger.warning("careful");
    logger.info("done");
    // Standard output is given back before the checks, so that the report of a failing one reaches
    // the terminal and not the pipe.
    const std::string text = captured.finish();
    const auto lines = parseLogLines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0].afterTime, "\x1b[1;33m[W]\x1b[0m  careful");
    EXPECT_EQ(lines[1].afterTime, "\x1b[1;34m[I]\x1b[0m  done");
    // parseLogLines hands out lines without their line feeds, so the last one has to be looked for
    // in the raw text.
    EXPECT_TRUE(text.ends_with('\n')) << text;
}

TEST(ConsoleOutput, FailedWriteIsIgnored) {
    // as the service does: a closed reader then fails the write with EPIPE
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    {
        // The enclosing block puts standard output back before the old handling of SIGPIPE
        // returns. The default action ends the process, so no write may meet the closed pipe after
        // that.
        CapturedStdout captured;
        captured.closeReadEnd();
        logging::Logger logger;
        EXPECT_NO_THROW(logger.emergency("nobody reads this"));
    }
    std::signal(SIGPIPE, previous);
}

class FileOutput : public testing::Test {
protected:
    // Returns the whole file. One that can't be opened reads as an empty string, so a missing log
    // shows up as a failed comparison.
    std::string readFile(const std::filesystem::path& path) const {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // GoogleTest builds a new fixture for each test, and this directory with it.
    const TempDirectory directory;
};

TEST_F(FileOutput, CreatesThenAppendsPlainLines) {
    const auto path = directory.path() / "app.log";
    // The path goes into the JSON as it stands, so it must hold no quote or backslash.
    const std::string config = R"({"filename":")" + path.string() + R"("})";
    // Each turn makes an output of its own and lets go of it at the end. The second one finds the
    // file already there and must append to it; truncating would leave only "second".
    for (const std::string_view message : {"first", "second"}) {
        std::string error;
        auto output = logging::makeOutput("file", config, error);
        ASSERT_NE(output, nullptr) << error;
        EXPECT_EQ(error, "");
        // An output is handed both forms of a line; a file must take the last one, the plain text.
        output->write(Level::informational, "coloured\n", std::string(message) + "\n");
    }
    EXPECT_EQ(readFile(path), "first\nsecond\n");
}

TEST_F(FileOutput, LinesOfConcurrentCallersStayWhole) {
    const auto path = directory.path() / "app.log";
    std::string error;
    auto output = logging::makeOutput("file", R"({"filename":")" + path.string() + R"("})", error);
    ASSERT_NE(output, nullptr) << error;
    std::vector<std::unique_ptr<logging::Output>> outputs;
    outputs.push_back(std::move(output));
    logging::Logger logger;
    logger.setOutputs(std::move(outputs));

    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    const std::string payload(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The logger and
        // the payload are shared by reference, which holds since the threads are joined before
        // either goes away.
        threads.emplace_back([&logger, &payload, t] {
            for (int i = 0; i < kLines; ++i) logger.info("line", {std::to_string(t), payload});
        });
    }
    for (auto& thread : threads) thread.join();

    std::istringstream lines(readFile(path));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const LogLine parsed = parseLogLine(line);
        ASSERT_EQ(parsed.tag, "[I]") << line;
        // The thread number is one digit, so each message has 7 + 200 = 207 characters. Two lines
        // run together, or one cut apart, would give another length.
        ASSERT_EQ(parsed.message.size(), std::string("line 0 ").size() + payload.size()) << line;
        ASSERT_TRUE(parsed.message.starts_with("line ")) << line;
    }
    // 4 threads with 300 lines each make 1200; fewer would mean lost lines.
    EXPECT_EQ(count, kThreads * kLines);
}

// A logger writing to one file output at `path`.
std::unique_ptr<logging::Logger> fileLogger(const std::filesystem::path& path) {
    std::string error;
    auto output = logging::makeOutput("file", R"({"filename":")" + path.string() + R"("})", error);
    // The ASSERT macros return without a value, which this function can't do, so the failure is
    // recorded with ADD_FAILURE.
    if (!output) ADD_FAILURE() << error;
    std::vector<std::unique_ptr<logging::Output>> outputs;
    outputs.push_back(std::move(output));
    auto logger = std::make_unique<logging::Logger>();
    logger->setOutputs(std::move(outputs));
    return logger;
}

// The messages of the lines of a log file, in order.
std::vector<std::string> messagesIn(const std::string& text) {
    std::vector<std::string> messages;
    for (const LogLine& line : parseLogLines(text)) messages.push_back(line.message);
    return messages;
}

// As logrotate's "create" does: the file is moved away and a new one takes its name; the lines
// written before the reopen still reach the moved file, the next ones the new file.
TEST_F(FileOutput, ReopenSendsTheNextLinesToTheFileNowAtItsName) {
    const auto path = directory.path() / "app.log";
    const auto rotated = directory.path() / "app.log.1";
    const auto logger = fileLogger(path);
    logger->info("before");
    // A rename leaves the open descriptor on the same file, so until reopen() the logger goes on
    // writing to it under its new name.
    std::filesystem::rename(path, rotated);
    logger->info("moved");
    // An empty list means that no output had an error to report.
    EXPECT_EQ(logger->reopen(), std::vector<std::string>{});
    logger->info("after");
    EXPECT_EQ(messagesIn(readFile(rotated)), (std::vector<std::string>{"before", "moved"}));
    EXPECT_EQ(messagesIn(readFile(path)), std::vector<std::string>{"after"});
}

TEST_F(FileOutput, AFileThatCannotBeReopenedIsKept) {
    // The log gets a directory of its own, so that renaming the directory leaves the path without
    // a parent. Reopening then fails, while the open file can still be read under "gone".
    const auto path = directory.path() / "logs" / "app.log";
    std::filesystem::create_directories(path.parent_path());
    const auto logger = fileLogger(path);
    logger->info("before");
    std::filesystem::rename(directory.path() / "logs", directory.path() / "gone");
    EXPECT_EQ(logger->reopen(),
              std::vector<std::string>{"cannot open the log file \"" + path.string() +
                                       "\": No such file or directory"});
    // A failed reopen must not cost the logger the file it has: this line still goes to the old
    // one.
    logger->info("still here");
    EXPECT_EQ(messagesIn(readFile(directory.path() / "gone" / "app.log")),
              (std::vector<std::string>{"before", "still here"}));
}

// Rotations while threads log: every line reaches one of the files, whole.
TEST_F(FileOutput, ReopenUnderLoadLosesAndTearsNoLine) {
    const auto path = directory.path() / "app.log";
    const auto logger = fileLogger(path);
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    constexpr int kRotations = 20;
    const std::string payload(100, 'x');
    // Threads still logging. The rotation loop also stops when this reaches zero, as rotating an
    // idle log would test nothing.
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) logger->info("line", {std::to_string(t), payload});
            --running;
        });
    }
    // Declared outside the loop because the reading below needs to know how many rotated files
    // there are; it may be fewer than kRotations.
    int rotations = 0;
    for (; rotations < kRotations && running > 0; ++rotations) {
        // The rename needs a file at path on each turn: fileLogger made the first one, and each
        // reopen() makes the next. The old ones become app.log.0, app.log.1 and so on.
        std::filesystem::rename(path, path.string() + "." + std::to_string(rotations));
        EXPECT_EQ(logger->reopen(), std::vector<std::string>{});
        // Gives the threads time to write to the new file before it is moved as well.
        std::this_thread::sleep_for(milliseconds(1));
    }
    for (auto& thread : threads) thread.join();

    // The current file is read first and the rotated ones after it, so the lines are not in order
    // of time. That is enough here, since only their number, 4 * 2000 = 8000, and their length, 7
    // + 100 = 107, are checked.
    std::string all = readFile(path);
    for (int r = 0; r < rotations; ++r) all += readFile(path.string() + "." + std::to_string(r));
    const std::vector<std::string> messages = messagesIn(all);
    EXPECT_EQ(messages.size(), size_t(kThreads * kLines));
    for (const std::string& message : messages) {
        ASSERT_EQ(message.size(), std::string("line 0 ").size() + payload.size()) << message;
    }
}

// A Logger that was given no outputs writes to the console, which has no file to open again, so
// there is no error to return.
TEST(ConsoleOutput, HasNothingToReopen) {
    logging::Logger logger;
    EXPECT_EQ(logger.reopen(), std::vector<std::string>{});
}

TEST(MakeOutput, ConsoleIgnoresItsConfiguration) {
    // Starts out non-empty to show that makeOutput clears the text when it succeeds.
    std::string error = "stale";
    EXPECT_NE(logging::makeOutput("console", "anything", error), nullptr);
    EXPECT_EQ(error, "");
}

struct BadOutputCase {
    std::string name;
    std::string kind;
    std::string config;
    // Looked for anywhere in the error, so the rest of the wording may change.
    std::string errorPart;
};

void PrintTo(const BadOutputCase& c, std::ostream* os) {
    *os << c.name;
}

class BadOutput : public testing::TestWithParam<BadOutputCase> {};

TEST_P(BadOutput, IsRefusedWithAReason) {
    std::string error;
    EXPECT_EQ(logging::makeOutput(GetParam().kind, GetParam().config, error), nullptr);
    EXPECT_NE(error.find(GetParam().errorPart), std::string::npos) << error;
}

// An array, an object without the key and a filename that is a number are all valid JSON and share
// one error. The last row is refused only when the file is opened, and relies on that directory
// not existing.
INSTANTIATE_TEST_SUITE_P(
    Table,
    BadOutput,
    testing::Values(
        BadOutputCase{"unknown_kind", "syslog", "", "unknown log output kind \"syslog\""},
        BadOutputCase{"file_without_config", "file", "", "not valid JSON"},
        BadOutputCase{"file_config_cut_short", "file", R"({"filename":)", "not valid JSON"},
        BadOutputCase{
            "file_config_not_object", "file", R"(["logs/app.log"])", "needs a \"filename\" text"},
        BadOutputCase{"file_without_filename",
                      "file",
                      R"({"name":"logs/app.log"})",
                      "needs a \"filename\" text"},
        BadOutputCase{
            "file_filename_not_text", "file", R"({"filename":3})", "needs a \"filename\" text"},
        BadOutputCase{
            "file_in_missing_directory",
            "file",
            R"({"filename":"/nonexistent-kelvra/app.log"})",
            "cannot open the log file \"/nonexistent-kelvra/app.log\": No such file or directory"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
