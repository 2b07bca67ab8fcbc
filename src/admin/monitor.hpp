#pragma once

#include "admin/readiness.hpp"
#include "http/handler.hpp"
#include "metrics/metrics.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace admin {

// The pages whose content is fixed before serving, as the settings and the route table are.
struct MonitorPages {
    std::string routes;    // JSON: the route table, one object per method of each row
    std::string settings;  // JSON: the effective settings and configuration, secrets redacted
};

// The monitoring listener's handler: a small table of its own pages, GET and HEAD only. The
// service's dispatch, error pages and access log never see these requests.
class MonitorHandler : public http::Handler {
public:
    MonitorHandler(const metrics::Metrics& metrics, const Readiness& readiness, MonitorPages pages);

    // Requests to these pages carry no body worth reading.
    uint64_t bodyWanted(const http::Request&) const override { return 0; }

    void serve(http::Context& ctx) override;

private:
    void index(http::Response& response) const;
    void health(http::Response& response) const;
    void readiness(http::Response& response) const;
    void metrics(http::Response& response) const;
    void routes(http::Response& response) const;
    void settings(http::Response& response) const;

    struct Page {
        std::string_view path;
        std::string_view summary;
        void (MonitorHandler::*answer)(http::Response&) const;
    };

    static const Page kPages[];

    const metrics::Metrics& metrics_;
    const Readiness& readiness_;
    const MonitorPages pages_;
};

}  // namespace admin
