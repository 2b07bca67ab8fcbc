/*
 * Runs the kelvra-check program in a child process and hands back its exit status, standard output
 * and lines of standard error. The child gets a fresh working directory and an environment built
 * from scratch, and writes into files that are read once it has ended. Paths that differ between
 * runs are replaced in the errors, so tests can compare whole lines.
 */
#include "support/check_run.hpp"

#include "temp_directory.hpp"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

namespace fs = std::filesystem;

// The check is expected beside the service: /b/kelvra gives /b/kelvra-check.
fs::path checkBinary() {
    const char* service = std::getenv("KELVRA_BINARY");
    if (service == nullptr) throw std::runtime_error("KELVRA_BINARY is not set");
    return fs::path(service).parent_path() / "kelvra-check";
}

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

// The child changes directory before it runs the check, so dir and KELVRA_BINARY must be absolute
// paths.
CheckRun runCheck(const fs::path& dir,
                  const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& variables) {
    const TempDirectory elsewhere;
    const fs::path binary = checkBinary();
    std::vector<std::string> argv{binary.string(), "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : variables) env.push_back(name + "=" + value);
    // Sanitizer settings are passed on so that an instrumented check behaves as the test run asks.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    const fs::path outFile = elsewhere.path() / "stdout";
    const fs::path errFile = elsewhere.path() / "stderr";

    const pid_t pid = ::fork();
    if (pid == 0) {
        // _exit skips the exit handlers and buffers copied from the parent.
        if (::chdir(elsewhere.path().c_str()) != 0) ::_exit(127);
        ::dup2(::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        std::vector<char*> argp;
        for (auto& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(binary.c_str(), argp.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);

    CheckRun run;
    // Death by signal 6 becomes 134.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readFile(outFile);
    std::string err = readFile(errFile);
    // The check names the directory as the system resolves it.
    replaceAll(err, fs::canonical(dir).string(), "DIR");
    // DIR goes first: if dir lay below the binary's directory, replacing BIN first would break up
    // its path.
    replaceAll(err, binary.parent_path().string(), "BIN");
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) run.errLines.push_back(line);
    return run;
}

}  // namespace e2e
