/*
 * Answers the monitoring listener's requests from one static table that pairs each path with a
 * summary and a member function. serve looks the path up, checks the method and calls through the
 * pointer; index prints the same table, so a new row is both served and listed. Readiness and
 * metrics are read anew on each request, while the route and settings pages return text handed
 * over at construction.
 */
#include "admin/monitor.hpp"

#include <utility>

namespace admin {

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kJson = "application/json; charset=utf-8";

void answer(http::Response& response, int status, std::string_view type, std::string_view body) {
    response.writeHeader(status);
    response.headers.set("Content-Type", type);
    response.write(body);
}

}  // namespace

const MonitorHandler::Page MonitorHandler::kPages[] = {
    {"/", "this list", &MonitorHandler::index},
    {"/healthz", "200 \"ok\" while the process serves", &MonitorHandler::health},
    {"/readyz",
     "200 once every listener accepts; 503 before that and while draining",
     &MonitorHandler::readiness},
    {"/metrics", "metrics in the Prometheus text format 0.0.4", &MonitorHandler::metrics},
    {"/routes",
     "the route table as JSON: method, pattern, controller, action",
     &MonitorHandler::routes},
    {"/settings",
     "the effective web server settings and service configuration as JSON, secrets redacted",
     &MonitorHandler::settings},
};

// Metrics and readiness are held by reference and must outlive the handler; the page texts are
// moved in and owned.
MonitorHandler::MonitorHandler(const metrics::Metrics& metrics,
                               const Readiness& readiness,
                               MonitorPages pages)
    : metrics_(metrics), readiness_(readiness), pages_(std::move(pages)) {}

void MonitorHandler::serve(http::Context& ctx) {
    http::Response& response = ctx.response;
    for (const Page& page : kPages) {
        // Paths must match exactly, and the path is tested before the method: a POST to "/metrics"
        // gets 405, a POST to an unknown path 404.
        if (ctx.request.path != page.path) continue;
        if (ctx.request.method != "GET" && ctx.request.method != "HEAD") {
            response.headers.set("Allow", "GET, HEAD");
            return answer(response, 405, kText, "405 method not allowed\n");
        }
        return (this->*page.answer)(response);
    }
    answer(response, 404, kText, "404 page not found\n");
}

void MonitorHandler::index(http::Response& response) const {
    std::string body = "kelvra-workflow monitoring\n\n";
    for (const Page& page : kPages) {
        body.append(page.path);
        // Pads paths to a ten-character column: "/healthz" gets two blanks, "/settings" one. A
        // path in kPages must not exceed ten characters, as the unsigned subtraction would wrap to
        // a huge count.
        body.append(10 - page.path.size(), ' ');
        body.append(page.summary).push_back('\n');
    }
    answer(response, 200, kText, body);
}

void MonitorHandler::health(http::Response& response) const {
    answer(response, 200, kText, "ok");
}

void MonitorHandler::readiness(http::Response& response) const {
    // Both states outside serving give 503, so a balancer needs only the status; the body tells a
    // person which one it is.
    switch (readiness_.state()) {
        case Readiness::State::serving:
            return answer(response, 200, kText, "ok");
        case Readiness::State::starting:
            return answer(response, 503, kText, "starting");
        case Readiness::State::draining:
            return answer(response, 503, kText, "draining");
    }
}

void MonitorHandler::metrics(http::Response& response) const {
    response.writeHeader(200);
    response.headers.set("Content-Type", kExposition);
    response.body = metrics_.render();
}

void MonitorHandler::routes(http::Response& response) const {
    answer(response, 200, kJson, pages_.routes);
}

void MonitorHandler::settings(http::Response& response) const {
    answer(response, 200, kJson, pages_.settings);
}

}  // namespace admin
