// kelvra-check run as an operator runs it, against settings directories made for each case.
#include "held_port.hpp"
#include "support/check_run.hpp"
#include "support/pki.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::CheckRun;
using e2e::runCheck;

// A directory for each case; a name ending in "/" is a directory of its own.
void writeEntry(const TempDirectory& dir, const std::string& name, const std::string& content) {
    // The ending decides the kind: "swagger/" makes an empty directory and `content` is ignored,
    // while "conf/app.conf" makes a file. A row can put a directory where the settings file
    // belongs this way, as "conf/app.conf/" does to provoke the read error.
    if (name.ends_with('/')) {
        fs::create_directories(dir.path() / name);
    } else {
        // Rows name files such as conf/app.conf without an entry for conf/, so the write has to
        // make the parent directories.
        dir.write(name, content);
    }
}

// One run of the check and what it must leave behind. The defaults describe a clean run with no
// arguments: the documentation directory exists, nothing comes on standard error and the exit
// status is 0. A row then names just the fields that differ, in the order they are declared here,
// as designated initializers require.
struct CheckCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within its table.
    std::string name;
    std::map<std::string, std::string> files = {};  // relative path -> content; "name/" a directory
    // Compared by position, so the order in which the findings are printed is part of what a row
    // states.
    std::vector<std::string> lines = {};            // on standard error; "..." at the end: a prefix
    // 0 when there are at most warnings, 1 for an error or, under --strict, a warning, and 2 for a
    // command line that cannot be used.
    int status = 0;
    // Variables for the check's process. Some rows test one the check reads itself,
    // KELVRA_RUNMODE; another gives the value for the ${SOCKET} in its settings file.
    std::map<std::string, std::string> env = {};
    std::vector<std::string> args = {};
    // Switched off by a single row, the one that expects the warning about the missing directory.
    bool documentation = true;             // the swagger directory exists
    std::vector<std::string> absent = {};  // what the service would make and the check must not
};

// The three tables below all run through this one fixture. It holds no state: the temporary
// directory belongs to the test's body, so one row cannot affect another.
class CheckTable : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckTable, ReportsEachFindingOnALine) {
    const CheckCase& c = GetParam();
    const TempDirectory dir;
    // Without the directory, a run that gets as far as the static directories would print an extra
    // warning, and the line count of its row would be off by one.
    if (c.documentation) writeEntry(dir, "swagger/", "");
    for (const auto& [name, content] : c.files) writeEntry(dir, name, content);

    // The lines come back with the temporary directory written as DIR, which is why the rows can
    // state whole lines although the directory differs from run to run.
    const CheckRun run = runCheck(dir.path(), c.args, c.env);
    EXPECT_EQ(run.status, c.status);
    // Stops the test on a different count, since the loop below indexes both lists by the same
    // number. The printed lines show which finding is missing or new.
    ASSERT_EQ(run.errLines.size(), c.lines.size()) << testing::PrintToString(run.errLines);
    for (size_t i = 0; i < c.lines.size(); ++i) {
        if (c.lines[i].ends_with("...")) {
            // Cuts the three dots and compares the rest as a prefix: "host not found..." accepts
            // whatever detail follows "host not found". Dots in the middle of a line have no such
            // meaning: the line about switches holds "1/0, ..." and is compared whole.
            EXPECT_TRUE(run.errLines[i].starts_with(c.lines[i].substr(0, c.lines[i].size() - 3)))
                << run.errLines[i];
        } else {
            EXPECT_EQ(run.errLines[i], c.lines[i]);
        }
    }
    // Findings belong on standard error alone. Standard output is for --print, so a row with that
    // argument does not fit this table.
    EXPECT_EQ(run.out, "");
    // Looked at after the run. `absent` names paths the row did not create itself, so one that
    // exists must have come from the check.
    for (const std::string& made : c.absent) EXPECT_FALSE(fs::exists(dir.path() / made)) << made;
}

// Relative to the temporary directory. Messages show the same file as DIR/conf/app.conf, so a new
// name here has to be carried into the expected lines too.
const std::string kConf = "conf/app.conf";

INSTANTIATE_TEST_SUITE_P(
    Warnings,
    CheckTable,
    testing::Values(
        CheckCase{
            .name = "clean_directory_gives_no_line",
            .files = {{kConf,
                       "RunMode = dev\nHTTPAddr = ${BIND||127.0.0.1}\nEnableGzip = on\n"
                       "gzipCompressLevel = 5\nStaticDir = download:down\n"
                       "LogOutputs = console,;file,{\"filename\":\"app.log\"}\n"
                       "include extra.conf\n[dev]\nHTTPPort = 9090\n[listen]\nHTTPAddr = ::1\n"},
                      {"conf/extra.conf", "AccessLogs = true\n"},
                      {"down/", ""},
                      {"workflow.json", R"({"mongourl": "http://db:4080"})"}}},
        CheckCase{.name = "no_settings_file",
                  .lines = {"warning: no settings file: the service reads conf/app.conf, which "
                            "is neither in DIR nor in BIN; the built-in settings apply"}},
        CheckCase{.name = "unknown_key_with_the_nearest_one",
                  .files = {{kConf, "HTTPPrt = 9000\n"}},
                  .lines = {"warning: DIR/conf/app.conf:1: \"httpprt\" in [default] is not a "
                            "setting (did you mean HTTPPort?); it is ignored"}},
        CheckCase{.name = "unknown_key_near_nothing",
                  .files = {{kConf, "[dev]\nColour = blue\n"}},
                  .lines = {"warning: DIR/conf/app.conf:2: \"colour\" in [dev] is not a setting; "
                            "it is ignored",
                            "warning: DIR/conf/app.conf:2: section [dev] is not read in the run "
                            "mode \"prod\"; its keys are ignored"}},
        CheckCase{
            .name = "unknown_key_in_an_included_file",
            .files = {{kConf, "include extra.conf\n"}, {"conf/extra.conf", "MaxMemroy = 1\n"}},
            .lines = {"warning: DIR/conf/extra.conf:1: \"maxmemroy\" in [default] is not a "
                      "setting (did you mean MaxMemory?); it is ignored"}},
        CheckCase{.name = "time_outs_of_a_request_and_of_an_idle_connection_are_settings",
                  .files = {{kConf, "HeaderTimeOut = 10\nIdleTimeOut = never\n"}},
                  .lines = {"warning: DIR/conf/app.conf:2: IdleTimeOut = \"never\" is not an "
                            "integer; the value is not used"}},
        CheckCase{.name = "integer_that_is_not_one",
                  .files = {{kConf, "HTTPPort = eighty\n"}},
                  .lines = {"warning: DIR/conf/app.conf:1: HTTPPort = \"eighty\" is not an "
                            "integer; the value is not used"}},
        CheckCase{.name = "switch_that_is_not_one_in_the_run_mode_section",
                  .files = {{kConf, "RunMode = dev\n[dev]\nEnableGzip = maybe\n"}},
                  .lines = {"warning: DIR/conf/app.conf:3: EnableGzip = \"maybe\" is not a switch "
                            "(true/false, on/off, 1/0, ...); the value is not used"}},
        CheckCase{.name = "log_outputs_without_a_comma_leave_no_output",
                  .files = {{kConf, "LogOutputs = console\n"}},
                  .lines = {"warning: DIR/conf/app.conf:1: LogOutputs item \"console\" has no "
                            "\",\" and is dropped (write \"console,\" for no configuration)",
                            "warning: DIR/conf/app.conf:1: LogOutputs keeps no output: the web "
                            "server logger writes nothing"}},
        CheckCase{.name = "log_output_dropped_beside_another",
                  .files = {{kConf, "LogOutputs = console,;file\n"}},
                  .lines = {"warning: DIR/conf/app.conf:1: LogOutputs item \"file\" has no \",\" "
                            "and is dropped (write \"file,\" for no configuration)"}},
        CheckCase{.name = "run_mode_variable_naming_no_file",
                  .lines = {"warning: KELVRA_RUNMODE=staging names conf/staging.app.conf, which "
                            "is neither in DIR nor in BIN: the built-in settings apply, in the "
                            "run mode \"prod\""},
                  .env = {{"KELVRA_RUNMODE", "staging"}}},
        CheckCase{.name = "run_mode_variable_naming_no_section",
                  .files = {{"conf/staging.app.conf", "HTTPPort = 8080\n"}},
                  .lines = {"warning: KELVRA_RUNMODE=staging names no section of "
                            "DIR/conf/staging.app.conf, and has the effects of neither \"dev\" "
                            "nor \"prod\" (JSON answers are indented)"},
                  .env = {{"KELVRA_RUNMODE", "staging"}}},
        CheckCase{.name = "run_mode_naming_no_section",
                  .files = {{kConf, "RunMode = production\n"}},
                  .lines = {"warning: DIR/conf/app.conf:1: RunMode = production names no section "
                            "of DIR/conf/app.conf, and has the effects of neither \"dev\" nor "
                            "\"prod\" (JSON answers are indented)"}},
        CheckCase{.name = "run_mode_in_upper_case",
                  .files = {{kConf, "RunMode = DEV\n"}},
                  .lines = {"warning: DIR/conf/app.conf:1: RunMode = DEV: run modes are compared "
                            "exactly, so the [dev] section is read, but none of the effects of "
                            "\"dev\" apply"}},
        CheckCase{.name = "static_directory_missing",
                  .files = {{kConf, "StaticDir = download:down static\n"}, {"static/", ""}},
                  .lines = {"warning: static directory \"down\" (served under /download) does "
                            "not exist"}},
        CheckCase{.name = "static_directory_is_a_file",
                  .files = {{kConf, "StaticDir = download:down\n"}, {"down", "x"}},
                  .lines = {"warning: static directory \"down\" (served under /download) is not "
                            "a directory"}},
        CheckCase{.name = "documentation_directory_missing",
                  .files = {{kConf, ""}},
                  .lines = {"warning: static directory \"swagger\" (served under /swagger) does "
                            "not exist"},
                  .documentation = false},
        CheckCase{.name = "configuration_file_that_does_not_parse",
                  .files = {{kConf, ""}, {"workflow.json", "{\"mongourl\": "}},
                  .lines = {"warning: ./workflow.json: invalid JSON: incomplete JSON; the service "
                            "starts without it"}},
        CheckCase{.name = "configuration_file_that_is_no_object",
                  .files = {{kConf, ""}, {"workflow.json", "[1]"}},
                  .lines = {"warning: ./workflow.json: the top-level JSON value is not an object; "
                            "the service starts without it"}},
        CheckCase{.name = "settings_without_effect",
                  .files = {{kConf, "EnableDocs = true\nDirectoryIndex = false\n"}},
                  .lines = {"warning: DIR/conf/app.conf:1: EnableDocs has no effect in this "
                            "service",
                            "warning: DIR/conf/app.conf:2: DirectoryIndex has no effect in this "
                            "service"}},
        CheckCase{.name = "group_section_key_of_another_group",
                  .files = {{kConf, "[listen]\nAccessLogs = true\n"}},
                  .lines = {"warning: DIR/conf/app.conf:2: section [listen] sets AccessLogs, "
                            "which is not a text setting of the Listen group; it is ignored"}},
        CheckCase{.name = "compression_level_out_of_range",
                  .files = {{kConf, "EnableGzip = true\ngzipCompressLevel = 12\n"}},
                  .lines = {"warning: DIR/conf/app.conf:2: gzipCompressLevel 12 is outside 0 to "
                            "9; 1 applies"}},
        CheckCase{.name = "key_set_twice_in_a_section",
                  .files = {{kConf, "HTTPPort = 9000\nRunMode = dev\nhttpport = 9001\n"}},
                  .lines = {"warning: DIR/conf/app.conf:1: \"httpport\" in [default] is set again "
                            "on line 3; the last value wins"}},
        CheckCase{.name = "key_set_again_by_an_included_file",
                  .files = {{kConf, "[dev]\nAppName = a\ninclude extra.conf\nRunMode = dev\n"},
                            {"conf/extra.conf", "[dev]\nAppName = b\n"}},
                  .lines = {"warning: DIR/conf/app.conf:2: \"appname\" in [dev] is set again in "
                            "DIR/conf/extra.conf:2; the last value wins",
                            "warning: DIR/conf/extra.conf:2: section [dev] is not read in the run "
                            "mode \"prod\"; its keys are ignored"}},
        CheckCase{.name = "same_key_in_two_sections_is_no_repetition",
                  .files = {{kConf, "RunMode = dev\nHTTPPort = 9000\n[dev]\nHTTPPort = 9001\n"}}},
        CheckCase{.name = "section_the_run_mode_never_reads",
                  .files = {{kConf, "HTTPPort = 9000\n[prdo]\nAppName = x\n"}},
                  .lines = {"warning: DIR/conf/app.conf:3: section [prdo] is not read in the run "
                            "mode \"prod\"; its keys are ignored"}},
        CheckCase{.name = "auto_tls_needs_no_certificate_pair",
                  .files = {{kConf,
                             "EnableHTTPS = true\nAutoTLS = true\nAutoTLSDomains = example.test\n"
                             "TLSCacheDir = cache\n"}}},
        CheckCase{.name = "fastcgi_on_every_interface",
                  .files = {{kConf, "EnableFcgi = true\nHTTPPort = 9000\n"}},
                  .lines = {"warning: EnableFcgi is on and HTTPAddr is empty: FastCGI listens on "
                            "every interface, where anyone who reaches port 9000 sets REMOTE_ADDR "
                            "and HTTPS as they like; set HTTPAddr = 127.0.0.1 (or the path of a "
                            "Unix-domain socket, with HTTPPort = 0)"}},
        CheckCase{.name = "fastcgi_on_every_interface_fails_the_strict_check",
                  .files = {{kConf, "EnableFcgi = true\nHTTPPort = 9000\n"}},
                  .lines = {"warning: EnableFcgi is on and HTTPAddr is empty: FastCGI listens on "
                            "every interface, where anyone who reaches port 9000 sets REMOTE_ADDR "
                            "and HTTPS as they like; set HTTPAddr = 127.0.0.1 (or the path of a "
                            "Unix-domain socket, with HTTPPort = 0)"},
                  .status = 1,
                  .args = {"--strict"}},
        CheckCase{.name = "fastcgi_on_one_interface",
                  .files = {{kConf, "EnableFcgi = true\nHTTPAddr = 127.0.0.1\n"}}},
        CheckCase{.name = "fastcgi_on_a_unix_socket",
                  .files = {{kConf, "EnableFcgi = true\nHTTPAddr = ${SOCKET}\nHTTPPort = 0\n"}},
                  .env = {{"SOCKET", "/tmp/kelvra-check-no-such.sock"}}},
        CheckCase{.name = "monitoring_on_every_interface",
                  .files = {{kConf, "EnableAdmin = true\n"}},
                  .lines = {"warning: EnableAdmin is on and AdminAddr is empty: the monitoring "
                            "listener serves "
                            "/settings and /metrics without authentication on every interface; "
                            "set AdminAddr = 127.0.0.1 (or a private interface)"}},
        CheckCase{.name = "monitoring_on_every_interface_fails_the_strict_check",
                  .files = {{kConf, "EnableAdmin = true\n"}},
                  .lines = {"warning: EnableAdmin is on and AdminAddr is empty: the monitoring "
                            "listener serves "
                            "/settings and /metrics without authentication on every interface; "
                            "set AdminAddr = 127.0.0.1 (or a private interface)"},
                  .status = 1,
                  .args = {"--strict"}},
        CheckCase{.name = "monitoring_on_one_interface",
                  .files = {{kConf, "EnableAdmin = true\nAdminAddr = 127.0.0.1\n"}}},
        // Run as root before the service starts as its own user, a check that made the log file
        // or the certificate cache would leave them root's, and the service could not open them.
        CheckCase{.name = "log_file_is_not_made",
                  .files = {{kConf,
                             "HTTPAddr = 127.0.0.1:0\nHTTPPort = 0\n"
                             "LogOutputs = file,{\"filename\":\"logs/app.log\"}\n"},
                            {"logs/", ""}},
                  .args = {"--bind"},
                  .absent = {"logs/app.log"}},
        CheckCase{.name = "certificate_cache_is_not_made",
                  .files = {{kConf,
                             "HTTPAddr = 127.0.0.1:0\nHTTPPort = 0\nEnableHTTPS = true\n"
                             "HTTPSAddr = 127.0.0.1:0\nHTTPSPort = 0\nAutoTLS = true\n"
                             "AutoTLSDomains = example.test\nTLSCacheDir = state/cache\n"}},
                  .args = {"--bind"},
                  .absent = {"state"}},
        CheckCase{.name = "account_key_is_not_made",
                  .files = {{kConf,
                             "EnableHTTPS = true\nAutoTLS = true\nAutoTLSDomains = example.test\n"
                             "TLSCacheDir = state\n"},
                            {"state/", ""}},
                  .absent = {"state/acme-account.key"}},
        CheckCase{.name = "strict_fails_on_a_warning",
                  .files = {{kConf, "HTTPPort = eighty\n"}},
                  .lines = {"warning: DIR/conf/app.conf:1: HTTPPort = \"eighty\" is not an "
                            "integer; the value is not used"},
                  .status = 1,
                  .args = {"--strict"}}),
    [](const auto& info) { return info.param.name; });

// An error gives status 1; http2_with_fcgi has warnings only and expects 0. Where both kinds
// occur, the warnings come first. The check goes on after an error in a listener's settings: a
// missing certificate and HTTPSPort 100000, above the highest port 65535, give two lines. A
// settings file that cannot be applied ends the check at once, so the misspelt HTTPPrt beside the
// refused [listen] section gets no warning of its own.
INSTANTIATE_TEST_SUITE_P(
    Errors,
    CheckTable,
    testing::Values(
        CheckCase{.name = "line_that_fits_no_rule",
                  .files = {{kConf, "listen 9000\n"}},
                  .lines = {"error: DIR/conf/app.conf:1: read the content error: \"listen 9000\", "
                            "should key = val"},
                  .status = 1},
        CheckCase{.name = "settings_file_that_cannot_be_read",
                  .files = {{"conf/app.conf/", ""}},
                  .lines = {"error: read DIR/conf/app.conf: Is a directory"},
                  .status = 1},
        CheckCase{.name = "group_section_setting_an_integer",
                  .files = {{kConf, "HTTPPrt = 1\n[listen]\nHTTPPort = 9000\n"}},
                  .lines = {"error: applying the settings file to the web server settings failed: "
                            "DIR/conf/app.conf: section [listen] sets HTTPPort (integer); a "
                            "section named Listen can set only text settings of that group"},
                  .status = 1},
        CheckCase{
            .name = "log_output_that_cannot_open",
            .files = {{kConf, "LogOutputs = file,{\"filename\":\"nodir/app.log\"}\n"}},
            .lines = {"error: file with the config \"{\\\"filename\\\":\\\"nodir/app.log\\\"}\" "
                      "got err:cannot open the log file \"nodir/app.log\": No such file or "
                      "directory"},
            .status = 1},
        CheckCase{.name = "xsrf_without_a_key",
                  .files = {{kConf, "EnableXSRF = true\n"}},
                  .lines = {"error: EnableXSRF is on but XSRFKey is empty: set XSRFKey to a secret "
                            "in the settings file"},
                  .status = 1},
        CheckCase{.name = "session_configuration_that_does_not_parse",
                  .files = {{kConf, "SessionOn = true\nsessionConfig = {bad\n"}},
                  .lines = {"error: sessionConfig: not valid JSON: syntax error"},
                  .status = 1},
        CheckCase{.name = "graceful_with_fcgi_on_standard_input",
                  .files = {{kConf, "EnableFcgi = true\nEnableStdIo = true\nGraceful = true\n"}},
                  .lines = {"error: Graceful is switched on, but a restart hands over TCP sockets "
                            "only, and FastCGI listens on standard input"},
                  .status = 1},
        CheckCase{.name = "fcgi_without_the_plain_listener",
                  .files = {{kConf, "EnableFcgi = true\nEnableHTTP = false\n"}},
                  .lines = {"error: EnableFcgi is switched on, but the plain listener it serves "
                            "FastCGI on is not (EnableHTTP is off)"},
                  .status = 1},
        CheckCase{.name = "http2_with_fcgi",
                  .files = {{kConf,
                             "EnableFcgi = true\nEnableH2C = true\nHTTP2MaxFrameSize = 32768\n"
                             "HTTPAddr = 127.0.0.1\n"}},
                  .lines = {"warning: DIR/conf/app.conf:2: EnableH2C has no effect with EnableFcgi "
                            "on: HTTP/2 is off",
                            "warning: DIR/conf/app.conf:3: HTTP2MaxFrameSize has no effect with "
                            "EnableFcgi on: HTTP/2 is off"}},
        CheckCase{.name = "http2_frame_size_out_of_range",
                  .files = {{kConf, "HTTP2MaxFrameSize = 1024\n"}},
                  .lines = {"error: HTTP2MaxFrameSize is 1024, outside 16384 to 16777215"},
                  .status = 1},
        CheckCase{.name = "no_listener",
                  .files = {{kConf, "EnableHTTP = false\n"}},
                  .lines = {"error: no listener is enabled (EnableHTTP and EnableHTTPS are off)"},
                  .status = 1},
        CheckCase{.name = "mutual_tls_without_the_tls_listener",
                  .files = {{kConf, "EnableMutualHTTPS = true\n"}},
                  .lines = {"error: EnableMutualHTTPS is switched on, but the TLS listener it "
                            "checks client certificates for is not (EnableHTTPS is off)"},
                  .status = 1},
        CheckCase{.name = "tls_listener_port_out_of_range",
                  .files = {{kConf,
                             "EnableHTTPS = true\nHTTPSCertFile = missing.pem\n"
                             "HTTPSPort = 100000\n"}},
                  .lines = {"error: HTTPSCertFile missing.pem: open: No such file or directory",
                            "error: listen tcp :100000: invalid port"},
                  .status = 1},
        CheckCase{.name = "monitoring_listener_port_out_of_range",
                  .files = {{kConf, "EnableAdmin = true\nAdminPort = 80880\n"}},
                  .lines = {"warning: EnableAdmin is on and AdminAddr is empty: the monitoring "
                            "listener serves "
                            "/settings and /metrics without authentication on every interface; "
                            "set AdminAddr = 127.0.0.1 (or a private interface)",
                            "error: listen tcp :80880: invalid port"},
                  .status = 1},
        CheckCase{.name = "port_out_of_range",
                  .files = {{kConf, "HTTPPort = 99999\n"}},
                  .lines = {"error: listen tcp :99999: invalid port"},
                  .status = 1},
        CheckCase{.name = "port_out_of_range_with_a_host",
                  .files = {{kConf, "HTTPAddr = 127.0.0.1\nHTTPPort = 70000\n"}},
                  .lines = {"error: listen tcp 127.0.0.1:70000: invalid port"},
                  .status = 1},
        CheckCase{.name = "unknown_host",
                  .files = {{kConf, "HTTPAddr = no-such-host.invalid\n"}},
                  .lines = {"error: listen tcp no-such-host.invalid:8080: host not found..."},
                  .status = 1},
        CheckCase{.name = "tls_files_missing",
                  .files = {{kConf,
                             "EnableHTTPS = true\nHTTPSCertFile = missing.pem\n"
                             "HTTPSKeyFile = missing.key\n"}},
                  .lines = {"error: HTTPSCertFile missing.pem: open: No such file or directory"},
                  .status = 1},
        CheckCase{
            .name = "tls_certificate_that_is_no_pem",
            .files = {{kConf,
                       "EnableHTTPS = true\nHTTPSCertFile = cert.pem\nHTTPSKeyFile = k.pem\n"},
                      {"cert.pem", "not a certificate\n"}},
            .lines = {"error: HTTPSCertFile cert.pem: holds no PEM certificate"},
            .status = 1},
        CheckCase{.name = "auto_tls_without_domains",
                  .files = {{kConf, "EnableHTTPS = true\nAutoTLS = true\n"}},
                  .lines = {"error: AutoTLSDomains is empty: name the hosts certificates may be "
                            "obtained for (separated by \";\")"},
                  .status = 1},
        CheckCase{.name = "auto_tls_cache_under_a_file",
                  .files = {{kConf,
                             "EnableHTTPS = true\nAutoTLS = true\nAutoTLSDomains = example.test\n"
                             "TLSCacheDir = afile/cache\n"},
                            {"afile", "x"}},
                  .lines = {"error: TLSCacheDir afile/cache: create: Not a directory"},
                  .status = 1},
        CheckCase{.name = "auto_tls_cache_that_is_a_file",
                  .files = {{kConf,
                             "EnableHTTPS = true\nAutoTLS = true\nAutoTLSDomains = example.test\n"
                             "TLSCacheDir = afile\n"},
                            {"afile", "x"}},
                  .lines = {"error: TLSCacheDir afile: not a directory: Not a directory"},
                  .status = 1},
        CheckCase{.name = "monitoring_listener_on_the_plain_port",
                  .files = {{kConf, "EnableAdmin = true\nAdminPort = 8080\n"}},
                  .lines = {"warning: EnableAdmin is on and AdminAddr is empty: the monitoring "
                            "listener serves "
                            "/settings and /metrics without authentication on every interface; "
                            "set AdminAddr = 127.0.0.1 (or a private interface)",
                            "error: AdminPort and HTTPPort are both 8080: the admin listener on "
                            ":8080 and the http listener on :8080 cannot share the port"},
                  .status = 1},
        CheckCase{.name = "graceful_timeout_below_zero",
                  .files = {{kConf, "Graceful = true\nGracefulTimeout = -5\n"}},
                  .lines = {"error: GracefulTimeout is -5: it is a number of seconds, or 0 for a "
                            "drain without an end"},
                  .status = 1},
        CheckCase{.name = "drain_delay_below_zero",
                  .files = {{kConf, "Graceful = true\nDrainDelay = -1\n"}},
                  .lines = {"error: DrainDelay is -1: it is a number of seconds, or 0 for a "
                            "drain at once"},
                  .status = 1},
        CheckCase{.name = "errors_and_warnings_together",
                  .files = {{kConf, "HTTPPort = eighty\nEnableFcgi = true\nEnableHTTP = false\n"}},
                  .lines = {"warning: DIR/conf/app.conf:1: HTTPPort = \"eighty\" is not an "
                            "integer; the value is not used",
                            "error: EnableFcgi is switched on, but the plain listener it serves "
                            "FastCGI on is not (EnableHTTP is off)"},
                  .status = 1}),
    [](const auto& info) { return info.param.name; });

// Command-line faults are no findings: the line starts with the program's name instead of "error:
// " and the status is 2, so a script can tell a wrong call from wrong settings. Both messages end
// by pointing to --help.
INSTANTIATE_TEST_SUITE_P(
    CommandLine,
    CheckTable,
    testing::Values(
        CheckCase{.name = "unknown_argument",
                  .lines = {"kelvra-check: unknown argument \"--frob\"; see kelvra-check --help"},
                  .status = 2,
                  .args = {"--frob"}},
        CheckCase{.name = "directory_that_is_not_there",
                  .lines = {"kelvra-check: -C missing: No such file or directory; see "
                            "kelvra-check --help"},
                  .status = 2,
                  .args = {"-C", "missing"}}),
    [](const auto& info) { return info.param.name; });

// Runs the same settings twice while the port is held. Without --bind the check does not try to
// listen, so it passes; with it, the address in use becomes an error.
TEST(Check, BindFindsAPortInUse) {
    HeldPort holder;
    // Port 0 means the holder got no port, and the rest would then test nothing.
    ASSERT_NE(holder.port(), 0);
    const std::string port = std::to_string(holder.port());

    const TempDirectory dir;
    writeEntry(dir, "swagger/", "");
    dir.write(kConf, "HTTPAddr = 127.0.0.1\nHTTPPort = " + port + "\n");
    // Shows that the directory is otherwise in order, so the failure of the second run can come
    // only from the port and not from the settings.
    const CheckRun unbound = runCheck(dir.path(), {});
    EXPECT_EQ(unbound.status, 0);
    EXPECT_TRUE(unbound.errLines.empty()) << testing::PrintToString(unbound.errLines);
    const CheckRun bound = runCheck(dir.path(), {"--bind"});
    // Both runs are over, so the port can go before the expectations; `port` keeps the number for
    // the message.
    holder.release();
    EXPECT_EQ(bound.status, 1);
    // The whole list is compared, so a second line of any kind fails the test.
    EXPECT_EQ(bound.errLines,
              std::vector<std::string>{"error: listen tcp 127.0.0.1:" + port +
                                       ": bind: address already in use"});
}

// The files are loaded by the TLS listener's own code: a pair that matches passes, one that does
// not is the start-up failure it would be.
TEST(Check, TlsFilesAreLoadedAsTheListenerLoadsThem) {
    const TempDirectory dir;
    // Puts its certificates and keys in the same directory, which is why the message below shows
    // them as DIR/client.key and DIR/server.pem.
    const e2e::TestPki pki(dir.path());
    writeEntry(dir, "swagger/", "");
    // The plain listener is off, so the outcome rests on the TLS files, and both halves of the
    // test share these settings.
    const std::string tls = "EnableHTTP = false\nEnableHTTPS = true\nHTTPSAddr = 127.0.0.1\n";
    // A matching pair and, for the client certificates of mutual TLS, a CA file: all of them have
    // to load without a finding.
    dir.write(kConf,
              tls + "HTTPSCertFile = " + pki.serverCert + "\nHTTPSKeyFile = " + pki.serverKey +
                  "\nEnableMutualHTTPS = true\nTrustCaFile = " + pki.caFile + "\n");
    const CheckRun matching = runCheck(dir.path(), {});
    EXPECT_EQ(matching.status, 0);
    EXPECT_TRUE(matching.errLines.empty()) << testing::PrintToString(matching.errLines);

    // Replaces the settings and keeps the server's certificate, now with the client's key. Each
    // file is well formed on its own, so only comparing the public key in the certificate with the
    // private key can find the fault.
    dir.write(
        kConf,
        tls + "HTTPSCertFile = " + pki.serverCert + "\nHTTPSKeyFile = " + pki.clientKey + "\n");
    const CheckRun mismatched = runCheck(dir.path(), {});
    EXPECT_EQ(mismatched.status, 1);
    // The one line names both settings and both files, since either of them may be the wrong one.
    EXPECT_EQ(mismatched.errLines,
              std::vector<std::string>{"error: HTTPSKeyFile DIR/client.key: does not match the "
                                       "certificate in HTTPSCertFile DIR/server.pem"});
}

TEST(Check, PrintShowsTheSettingsInForceAndNoSecret) {
    const TempDirectory dir;
    writeEntry(dir, "swagger/", "");
    // Each secret in this test contains "s3cret", so a single search of the output covers all of
    // them, including a copy printed under another key. XSRFKey has to be set in any case, because
    // EnableXSRF without it is an error and the run would not end with 0.
    dir.write(kConf,
              "HTTPPort = 9090\nEnableXSRF = true\nXSRFKey = xsrf-s3cret\n"
              "SessionProviderConfig = provider-s3cret\n");
    // The URL carries two secrets in awkward places. The password "url/s3cret" holds a slash, so
    // code that ends the user information at the first "/" would leave "s3cret@db" in the output;
    // the other secret is a query parameter. The variables reach the settings MongoPassword and
    // MongoUrl.
    const CheckRun run =
        runCheck(dir.path(),
                 {"--print"},
                 {{"KELVRAWORKFLOW__MONGOPASSWORD", "mongo-s3cret"},
                  {"KELVRAWORKFLOW__MONGOURL", "mongodb://admin:url/s3cret@db/x?password=s3cret"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.errLines.empty()) << testing::PrintToString(run.errLines);
    // The broad rule comes first; the expectations after it make sure that the values were
    // replaced and the settings not merely left out.
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"("MongoPassword": "redacted")"), std::string::npos) << run.out;
    // The scheme, host, path and parameter name stay readable. The whole "admin:url/s3cret" before
    // the "@" is replaced, user name included, and so is the parameter's value.
    EXPECT_NE(run.out.find(R"("MongoUrl": "mongodb://redacted@db/x?password=redacted")"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(R"("XSRFKey": "redacted")"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"("SessionProviderConfig": "redacted")"), std::string::npos) << run.out;
    // From the file, and from start-up itself.
    EXPECT_NE(run.out.find(R"("HTTPPort": 9090)"), std::string::npos) << run.out;
    // Neither the /swagger directory nor DirectoryIndex is in the file written above, so their
    // presence shows that --print gives the settings after start-up has made its own changes.
    EXPECT_NE(run.out.find(R"("/swagger": "swagger")"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"("DirectoryIndex": true)"), std::string::npos) << run.out;
}

TEST(Check, PrintIsLeftOutWhenTheSettingsStopTheStart) {
    const TempDirectory dir;
    dir.write(kConf, "XSRFKey = xsrf-s3cret\nlisten 9000\n");
    const CheckRun run = runCheck(dir.path(), {"--print"});
    EXPECT_EQ(run.status, 1);
    // The settings from before the bad line are not printed either: the output is all or nothing.
    EXPECT_EQ(run.out, "");
    // There is no swagger directory here and still only one line: the settings error ends the run
    // before a warning about static directories. The assert also guards the index below.
    ASSERT_EQ(run.errLines.size(), 1u);
    EXPECT_EQ(run.errLines[0].find("s3cret"), std::string::npos);
}

// Whether a log file could be appended to or made is told from the permissions of the user the
// service runs as, never by opening it.
TEST(Check, WeighsLogFilesAgainstTheUserTheServiceRunsAs) {
    // The check is started by root here and judges for nobody, an account without special rights
    // whose user id the test needs for chown.
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" here";
    // Only root may give a file to another user, which the file_of_the_user cases need. The last
    // run of each case also counts on root's rights.
    if (::geteuid() != 0) GTEST_SKIP() << "files of another owner need root to be made";

    // How logs/ and the log file are set up for one case, and whether the user nobody could log
    // there.
    struct Case {
        std::string name;
        // Applies to logs/, which root owns, so for nobody the last digit counts: 5 allows reading
        // and searching, 7 also making a file.
        mode_t dirMode;
        std::optional<mode_t> fileMode;  // none: no file yet
        bool nobodyOwnsTheFile;
        // The verdict expected for nobody; root must pass in each case.
        bool usable;
    };

    // For a missing file the directory decides: 0755 gives nobody no write permission to make one,
    // 0777 does. For an existing file its own mode decides, so 0666 is usable inside the 0755
    // directory. The first digit applies to the owner: 0644 gives nobody 6, read and write, when
    // it owns the file, but 4, read only, when root does. With 0444 even the owner may not write.
    const std::vector<Case> cases{
        {"directory_closed_to_the_user", 0755, std::nullopt, false, false},
        {"directory_open_to_the_user", 0777, std::nullopt, false, true},
        {"file_of_another_user", 0755, 0644, false, false},
        {"file_anyone_may_write", 0755, 0666, false, true},
        {"file_of_the_user", 0755, 0644, true, true},
        {"file_of_the_user_without_write", 0755, 0444, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDirectory dir;
        // The user nobody has to be able to search the parent directory. Were it closed to others,
        // each case would end in "Permission denied" and the modes below it would not matter.
        fs::permissions(dir.path(), fs::perms(0755));
        writeEntry(dir, "swagger/", "");
        writeEntry(dir, "logs/", "");
        // Set after the directory is made, because the umask takes bits away at creation: with
        // 022, a directory asked for with 0777 comes out as 0755, which would turn the second case
        // into the first.
        fs::permissions(dir.path() / "logs", fs::perms(c.dirMode));
        const fs::path file = dir.path() / "logs/app.log";
        if (c.fileMode) {
            dir.write("logs/app.log", "");
            fs::permissions(file, fs::perms(*c.fileMode));
            // The -1 leaves the group unchanged. A failed chown stops the test, since the case
            // would then describe a file of root's.
            if (c.nobodyOwnsTheFile) ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, -1), 0);
        }
        dir.write(kConf, "LogOutputs = file,{\"filename\":\"logs/app.log\"}\n");
        const CheckRun run = runCheck(dir.path(), {"--user", "nobody"});
        // The process is started by root, for whom a trial opening would succeed in each case; the
        // denials have to come from weighing the modes against nobody.
        EXPECT_EQ(run.status, c.usable ? 0 : 1);
        if (c.usable) {
            EXPECT_TRUE(run.errLines.empty()) << testing::PrintToString(run.errLines);
        } else {
            EXPECT_EQ(run.errLines,
                      std::vector<std::string>{
                          "error: file with the config \"{\\\"filename\\\":\\\"logs/app.log\\\"}\" "
                          "got err:cannot open the log file \"logs/app.log\": Permission denied"});
        }
        // The file is there afterwards exactly when the case made it, so a missing file in an open
        // directory is judged usable without being created.
        EXPECT_EQ(fs::exists(file), c.fileMode.has_value());
        // Root itself may write anything the mount lets it.
        EXPECT_EQ(runCheck(dir.path(), {}).status, 0);
    }
}

// The directory has neither settings nor swagger, yet the only line is about the user: the command
// line is judged before anything in the directory. The status is 2, as for the other command-line
// faults.
TEST(Check, UnknownUserIsACommandLineError) {
    const TempDirectory dir;
    const CheckRun run = runCheck(dir.path(), {"--user", "no-such-user-here"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errLines,
              std::vector<std::string>{"kelvra-check: --user no-such-user-here: no user "
                                       "\"no-such-user-here\" on this system; see kelvra-check "
                                       "--help"});
}

}  // namespace
