#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace settings {

// The web server settings record. Field names are the settings-file keys (matched without
// regard to case there); defaults are the built-in ones.
struct ListenSettings {
    bool Graceful = false;
    int64_t GracefulTimeout = 30;  // seconds a drain may take before what is left is cut; 0: no end
    int64_t DrainDelay = 0;      // seconds of serving on, /readyz saying 503, before a stop's drain
    int64_t ServerTimeOut = 0;   // seconds; 0: no time-out
    int64_t HeaderTimeOut = 60;  // seconds a request head (and a TLS handshake) may take; 0: none
    int64_t IdleTimeOut = 75;    // seconds a kept-alive connection waits for a request; 0: none
    bool ListenTCP4 = false;
    bool EnableHTTP = true;
    bool AutoTLS = false;
    std::string TLSCacheDir = ".";
    std::string AutoTLSDomains;  // ";"-separated; required with AutoTLS
    std::string ACMEDirectory = "https://acme-v02.api.letsencrypt.org/directory";
    std::string ACMEEmail;
    std::string ACMECAFile;  // extra roots for reaching the ACME server
    std::string HTTPAddr;
    int64_t HTTPPort = 8080;
    bool EnableHTTPS = false;
    bool EnableMutualHTTPS = false;
    std::string HTTPSAddr;
    int64_t HTTPSPort = 10443;
    std::string HTTPSCertFile;
    std::string HTTPSKeyFile;
    std::string TrustCaFile;
    int64_t ClientAuth = 4;
    bool EnableAdmin = false;
    std::string AdminAddr;
    int64_t AdminPort = 8088;
    bool EnableFcgi = false;
    bool EnableStdIo = false;
    bool EnableHTTP2 = true;  // the TLS listener offers "h2" by ALPN
    bool EnableH2C = false;   // the plain listener also takes HTTP/2 with prior knowledge
    int64_t HTTP2MaxConcurrentStreams = 128;
    int64_t HTTP2MaxFrameSize = 16384;         // 16384 to 16777215
    int64_t HTTP2InitialWindowSize = 1048576;  // 65535 to 2147483647
};

struct SessionSettings {
    bool SessionOn = false;
    std::string SessionProvider = "memory";
    std::string SessionName = "kelvrasessionID";
    int64_t SessionGCMaxLifetime = 3600;
    std::string SessionProviderConfig;
    int64_t SessionCookieLifeTime = 0;
    bool SessionAutoSetCookie = true;
    std::string SessionDomain;
    bool SessionDisableHTTPOnly = false;
    bool SessionEnableSidInHTTPHeader = false;
    std::string SessionNameInHTTPHeader = "Kelvrasessionid";
    bool SessionEnableSidInURLQuery = false;
    std::string SessionCookieSameSite;
    std::string SessionIDPrefix;
};

struct WebSettings {
    bool AutoRender = true;
    bool EnableDocs = false;
    std::string FlashName = "KELVRA_FLASH";
    std::string FlashSeparator = "KELVRAFLASH";
    bool DirectoryIndex = false;
    std::map<std::string, std::string> StaticDir{{"/static", "static"}};
    std::vector<std::string> StaticExtensionsToGzip{".css", ".js"};
    int64_t StaticCacheFileSize = 102400;
    int64_t StaticCacheFileNum = 1000;
    std::string TemplateLeft = "{{";
    std::string TemplateRight = "}}";
    std::string ViewsPath = "views";
    std::string CommentRouterPath = "controllers";
    bool EnableXSRF = false;
    std::string XSRFKey;  // no built-in value: a secret the operator sets
    int64_t XSRFExpire = 0;
    SessionSettings Session;
};

struct LogOutput {
    std::string kind;    // "console", "file"
    std::string config;  // the output's own configuration text
    bool operator==(const LogOutput&) const = default;
};

struct LogSettings {
    bool AccessLogs = false;
    bool EnableStaticLogs = false;
    std::string AccessLogsFormat = "APACHE_FORMAT";
    bool FileLineNum = true;
    std::vector<LogOutput> LogOutputs{{"console", ""}};
};

// Response compression tuning, read from the settings file when serving begins.
struct CompressionSettings {
    int64_t minLength = 20;
    int level = 1;
    std::vector<std::string> methods{"GET"};  // upper case
};

struct Settings {
    std::string AppName = "kelvra";
    std::string RunMode = "prod";
    bool RouterCaseSensitive = true;
    std::string ServerName = "kelvra-web/" KELVRA_VERSION;
    bool RecoverPanic = true;
    bool CopyRequestBody = false;
    bool EnableGzip = false;
    bool EnableErrorsShow = true;
    bool EnableErrorsRender = true;
    int64_t MaxMemory = int64_t(1) << 26;
    int64_t MaxUploadSize = int64_t(1) << 30;
    ListenSettings Listen;
    WebSettings WebConfig;
    LogSettings Log;

    CompressionSettings compression;
    std::string sessionConfig;      // JSON object replacing the Session group when not empty
    int64_t MaxFormFields = 10000;  // fields a parsed form may hold; past it 413

    bool devMode() const { return RunMode == "dev"; }
};

}  // namespace settings
