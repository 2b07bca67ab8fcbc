/*
 * Takes each request through a fixed series of steps to an answer, then logs and counts it. serve
 * wraps the work in failure recovery; handle tries the method check, static files, body and form,
 * session and route look-up in that order, and stops at the first step that answers. A matched
 * route goes on to runController, which runs the hooks and the action on a new controller. The
 * context carries the results between steps: matched, routePattern and formParsed are set along
 * the way and read later by the action choice, the logging and the counting.
 */
#include "routing/dispatch.hpp"

#include "base/throw_trace.hpp"
#include "errors/recovery.hpp"
#include "guards/xsrf.hpp"
#include "http/compress.hpp"
#include "http/methods.hpp"
#include "http/path.hpp"
#include "logging/request_log.hpp"
#include "routing/controller.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

namespace routing {

namespace {

bool isGetOrHead(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

bool isMultipart(const http::Request& request) {
    return request.headers.get("Content-Type").find("multipart/form-data") !=
           std::string_view::npos;
}

bool hasUrlEncodedBody(const http::Request& request) {
    if (request.method != "POST" && request.method != "PUT" && request.method != "PATCH")
        return false;
    std::string_view type = request.headers.get("Content-Type");
    // Drops parameters such as "; charset=utf-8"; without a semicolon find gives npos and substr
    // keeps the whole value.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    return base::iequals(type, "application/x-www-form-urlencoded");
}

}  // namespace

Dispatcher::Dispatcher(const settings::Settings& settings,
                       logging::Logger& log,
                       const RouteTable& routes,
                       statics::StaticServer& statics,
                       const errors::ErrorPages& errors,
                       guards::SessionManager* sessions,
                       metrics::Metrics* metrics)
    : settings_(settings),
      log_(log),
      routes_(routes),
      statics_(statics),
      errors_(errors),
      sessions_(sessions),
      metrics_(metrics),
      timed_(metrics || settings.devMode() || settings.Log.AccessLogs) {
    if (!metrics_) return;
    for (const auto& entry : routes_.entries()) {
        routeLabels_.emplace_back(entry->pattern().data(), metrics_->routeLabel(entry->pattern()));
    }
    // count finds a row by binary search, which needs this order. The addresses point into the
    // route entries, so the table has to stay unchanged while the dispatcher is in use.
    std::sort(routeLabels_.begin(), routeLabels_.end());
}

// The answer has to agree with what readBodyAndForm later uses. GET, HEAD and unrecognised methods
// get 0 because handle does not read their bodies.
uint64_t Dispatcher::bodyWanted(const http::Request& request) const {
    if (isGetOrHead(request.method) || !http::isRecognisedMethod(request.method)) return 0;
    // A negative setting becomes 0 before the cast; otherwise -1 would turn into the largest
    // 64-bit number and lift the limit.
    const auto maxMemory = uint64_t(std::max<int64_t>(settings_.MaxMemory, 0));
    if (isMultipart(request)) return uint64_t(std::max<int64_t>(settings_.MaxUploadSize, 0));
    if (settings_.CopyRequestBody) {
        // readBodyAndForm refuses such a request by its declared length alone, so none of its body
        // is needed: with a limit of 1000, a Content-Length of 1001 gives 0.
        if (request.contentLength && *request.contentLength > maxMemory) return 0;
        return maxMemory;
    }
    return hasUrlEncodedBody(request) ? maxMemory : 0;
}

void Dispatcher::serve(http::Context& ctx) {
    if (timed_) {
        ctx.start = std::chrono::steady_clock::now();
        ctx.startWall = std::chrono::system_clock::now();
    }
    // Without recovery an exception leaves from here, and the request is then neither completed
    // nor counted.
    if (!settings_.RecoverPanic) {
        // The failure goes on to the HTTP server, which drops the connection.
        handle(ctx);
        complete(ctx);
        if (metrics_) count(ctx);
        return;
    }
    try {
        handle(ctx);
        complete(ctx);
    } catch (...) {
        // Has to be read inside the catch block, while the exception is still the current one.
        const base::Failure failure = base::currentFailure();
        const int status =
            recoverFailure(ctx, settings_, log_, errors_, failure.text, failure.frames);
        // A failure named by a status code got that code's error answer, access line included.
        if (status != 0 && settings_.Log.AccessLogs) writeAccessLine(ctx, status, true);
    }
    // Placed after the catch block so that a recovered failure is counted too, with the status the
    // response has by then.
    if (metrics_) count(ctx);
}

// Labelled by the route row's pattern, never the path, so the label sets stay as few as the
// rows.
void Dispatcher::count(const http::Context& ctx) {
    // Also the label of requests answered before the route look-up, such as a 405 or a 413, since
    // matched is not set for them.
    uint16_t route = metrics::Metrics::kNotFoundRoute;
    // handle sets matched without a pattern only when a static file was served.
    if (ctx.matched && ctx.routePattern.empty()) {
        route = metrics::Metrics::kStaticRoute;
    } else if (ctx.matched) {
        // handle took this view from the route entry itself, so its address is the one stored by
        // the constructor. An address that is not found falls back to a look-up by the pattern's
        // text.
        const char* pattern = ctx.routePattern.data();
        const auto it = std::lower_bound(
            routeLabels_.begin(), routeLabels_.end(), pattern, [](const auto& row, const char* p) {
                return row.first < p;
            });
        route = it != routeLabels_.end() && it->first == pattern
                    ? it->second
                    : metrics_->routeLabel(ctx.routePattern);
    }
    metrics_->local().countRequest(ctx.request.listener,
                                   route,
                                   metrics::Metrics::methodLabel(ctx.request.method),
                                   ctx.response.statusOrOk(),
                                   std::chrono::steady_clock::now() - ctx.start);
}

void Dispatcher::handle(http::Context& ctx) {
    http::Request& request = ctx.request;
    ctx.enableGzip = settings_.EnableGzip;
    if (settings_.devMode()) ctx.response.headers.set("Server", settings_.ServerName);

    if (!http::isRecognisedMethod(request.method)) return errorAnswer("405", ctx);

    // Cleaned once, for the static directories and the route lookup both; reused per thread,
    // so cleaning allocates nothing once a thread is warm.
    thread_local std::string cleaned;
    // The view may point into the thread's buffer, so it holds only until this thread cleans its
    // next path.
    const std::string_view path = cleanRequestPath(request.path, cleaned);
    // An empty path skips the static files but still goes on to the body, the session and the
    // route look-up.
    if (!path.empty() && statics_.serve(ctx, path)) {
        ctx.matched = true;
        return;
    }

    // False means the error answer has already been given, so nothing more may be done with the
    // request.
    if (!isGetOrHead(request.method) && !readBodyAndForm(ctx)) return;

    // Static files are served before this point and so open no session, while a path without a
    // route does open one. sessions_ must be set whenever SessionOn is.
    if (settings_.WebConfig.Session.SessionOn) {
        ctx.session = sessions_->open(ctx);
        if (!ctx.session) {
            log_.error("session could not be opened");
            return errorAnswer("503", ctx);
        }
    }

    const RouteEntry* route = routes_.find(request.method, path, ctx.params);
    if (!route) return errorAnswer("404", ctx);
    ctx.matched = true;
    // Must stay a view of the entry's own pattern, not of a copy, because count looks it up by
    // address.
    ctx.routePattern = route->pattern();
    runController(ctx, *route);
}

// Body limits, the copied body and form parsing; false when an error answer was given.
bool Dispatcher::readBodyAndForm(http::Context& ctx) {
    http::Request& request = ctx.request;
    const bool multipart = isMultipart(request);
    if (!multipart && settings_.CopyRequestBody) {
        const auto maxMemory = uint64_t(std::max<int64_t>(settings_.MaxMemory, 0));
        // The declared length catches an oversized body from its header; bodyOverLimit catches one
        // that ran over while it was read, whatever was declared.
        if ((request.contentLength && *request.contentLength > maxMemory) ||
            request.bodyOverLimit) {
            log_.error("payload too large");
            errorAnswer("413", ctx);
            return false;
        }
        // The copy is held in memory, bounded by MaxMemory like the body itself.
        if (request.spooled) {
            // The bytes have to be copied before the reset, which lets go of the spooled body.
            request.body.assign(request.bodyBytes());
            request.spooled.reset();
        }
        // The inflated size is held to the same limit as the compressed one, so a small body
        // cannot grow past MaxMemory. Going over gives a 413, damaged data a 500.
        if (request.headers.get("Content-Encoding") == "gzip" && !request.body.empty()) {
            bool tooLarge = false;
            auto inflated = http::gunzip(request.body, maxMemory, tooLarge);
            if (!inflated) {
                log_.error(tooLarge ? "payload too large"
                                    : "Error parsing request body:gzip: invalid compressed body");
                errorAnswer(tooLarge ? "413" : "500", ctx);
                return false;
            }
            request.body = std::move(*inflated);
        }
        // Taken after inflation, so the raw body is the decompressed one.
        ctx.rawBody = request.body;
    }

    const http::FormLimits limits{settings_.MaxFormFields, settings_.MaxMemory};
    http::FormResult parsed = multipart ? parseMultipartForm(request, limits, ctx.form)
                                        : parseForm(request, limits, ctx.form);
    if (!parsed.ok) {
        log_.error("Error parsing request body:" + parsed.error);
        errorAnswer(parsed.bodyTooLarge ? "413" : "500", ctx);
        return false;
    }
    // Reached only when parsing succeeded; runController relies on it before it looks for
    // "_method" in the form.
    ctx.formParsed = true;
    return true;
}

void Dispatcher::runController(http::Context& ctx, const RouteEntry& route) {
    std::string_view method = ctx.request.method;
    // A POST whose form has _method=DELETE runs the action for DELETE; values other than PUT and
    // DELETE are ignored. The route was already found with POST, and the request's own method is
    // left alone, so logs and metrics still show POST.
    if (method == "POST" && ctx.formParsed) {
        auto override = ctx.form.first("_method");
        if (override && (*override == "PUT" || *override == "DELETE")) method = *override;
    }
    const NamedAction action = route.resolve(method);

    auto controller = route.makeController();
    // The controller's context and settings pointers are null until this call, so it has to come
    // before the hooks.
    controller->init(ctx, settings_);
    controller->Prepare();
    if (settings_.WebConfig.EnableXSRF) guards::checkXsrf(ctx, settings_);
    // If Prepare or the XSRF check has started the response, the action is skipped but Finish
    // still runs. An exception from any of these steps skips Finish.
    if (!ctx.response.started) runAction(*controller, action);
    controller->Finish();
}

void Dispatcher::complete(http::Context& ctx) {
    const int status = ctx.response.statusOrOk();
    // The access line takes the place of the development console line: with access logs on, the
    // latter is not written even in development mode.
    if (settings_.Log.AccessLogs) {
        writeAccessLine(ctx, status, false);
        return;
    }
    if (!settings_.devMode()) return;
    const http::Request& request = ctx.request;
    logging::RequestLineFields fields;
    const std::string client =
        logging::clientAddress(request.headers.get("X-Forwarded-For"), request.remoteAddr);
    fields.clientAddr = client;
    fields.status = status;
    fields.elapsed = std::chrono::steady_clock::now() - ctx.start;
    fields.matched = ctx.matched;
    fields.method = request.method;
    fields.path = request.path;
    fields.routePattern = ctx.routePattern;
    log_.requestLine(fields);
}

void Dispatcher::errorAnswer(std::string_view code, http::Context& ctx) {
    // The code names an error page; the status logged is the one that page's answer reports.
    const int status = errors_.answer(code, ctx);
    if (settings_.Log.AccessLogs) writeAccessLine(ctx, status, true);
}

void Dispatcher::writeAccessLine(const http::Context& ctx, int status, bool zeroTime) {
    const http::Request& request = ctx.request;
    // Applies to error answers as well: with "/static" as a static prefix, a request for
    // "/static/app.js" gets no line whether or not the file was found.
    if (!settings_.Log.EnableStaticLogs) {
        const std::string cleaned = http::cleanPath(request.path);
        if (cleaned == "/favicon.ico" || cleaned == "/robots.txt") return;
        for (const auto& [prefix, dir] : settings_.WebConfig.StaticDir) {
            if (cleaned.compare(0, prefix.size(), prefix) == 0) return;
        }
    }
    const std::string client =
        logging::clientAddress(request.headers.get("X-Forwarded-For"), request.remoteAddr);
    logging::AccessRecord record;
    record.remoteAddr = client;
    record.requestTime = ctx.startWall;
    record.zeroTime = zeroTime;
    record.method = request.method;
    record.target = request.target;
    record.protocol = request.version;
    record.host = request.host;
    record.status = status;
    // This is the length declared for the request's body, not the size of the response.
    record.bodyBytes = request.declaredBodyLength();
    // Error answers pass zeroTime and so show no elapsed time, however long the request took.
    record.elapsed =
        zeroTime ? std::chrono::nanoseconds(0) : std::chrono::steady_clock::now() - ctx.start;
    record.referrer = request.headers.get("Referer");
    record.userAgent = request.headers.get("User-Agent");
    record.remoteUser = request.headers.get("Remote-User");
    if (settings_.Listen.EnableMutualHTTPS && request.tls) {
        record.clientCertSubject = request.clientCertSubject;
    }
    log_.accessLine(record, settings_.Log.AccessLogsFormat == "APACHE_FORMAT");
}

}  // namespace routing
