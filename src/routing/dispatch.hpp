#pragma once

#include "errors/error_pages.hpp"
#include "guards/session.hpp"
#include "http/context.hpp"
#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "routing/route_tree.hpp"
#include "settings/settings.hpp"
#include "statics/static_server.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace routing {

// Turns every parsed request into one answer: a static file, an error answer or a controller
// action. Everything it holds is read-only while serving.
class Dispatcher : public http::Handler {
public:
    // Every answered request is counted in `metrics` when there is one.
    Dispatcher(const settings::Settings& settings,
               logging::Logger& log,
               const RouteTable& routes,
               statics::StaticServer& statics,
               const errors::ErrorPages& errors,
               guards::SessionManager* sessions,
               metrics::Metrics* metrics = nullptr);

    uint64_t bodyWanted(const http::Request& request) const override;
    void serve(http::Context& ctx) override;

private:
    void handle(http::Context& ctx);
    bool readBodyAndForm(http::Context& ctx);
    void runController(http::Context& ctx, const RouteEntry& route);
    void complete(http::Context& ctx);
    void count(const http::Context& ctx);
    void errorAnswer(std::string_view code, http::Context& ctx);
    void writeAccessLine(const http::Context& ctx, int status, bool zeroTime);

    const settings::Settings& settings_;
    logging::Logger& log_;
    const RouteTable& routes_;
    statics::StaticServer& statics_;
    const errors::ErrorPages& errors_;
    guards::SessionManager* sessions_;
    metrics::Metrics* metrics_;
    // Whether anything reads a request's start times: the counting, or a console line.
    const bool timed_;
    // The metrics label of each route row, by the address of its pattern, which a matched
    // request's routePattern points at: found by comparing addresses, not by hashing the text.
    std::vector<std::pair<const char*, uint16_t>> routeLabels_;  // in address order
};

}  // namespace routing
