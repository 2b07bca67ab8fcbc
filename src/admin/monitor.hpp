#pragma once

#include "admin/readiness.hpp"
#include "http/handler.hpp"
#include "metrics/metrics.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace web {

// The pages whose content is fixed before serving, as the settings and the route table are.
struct MonitorPages {
    std::string routes;    // JSON: the route table, one object per method of each row
    std::string settings;  // JSON: the effective settings and configuration, secrets redacted
};

// The monitoring listener's handler: a small table of its own pages, GET and HEAD only. The
// service's dispatch, error pages and access log never see these requests.
class MonitorHandler : public Handler {
public:
    MonitorHandler(const Metrics& metrics, const Readiness& readiness, MonitorPages pages);

    // Requests to these pages carry no body worth reading.
    uint64_t bodyWanted(const Request&) const override { return 0; }

    void serve(Context& ctx) override;

private:
    void index(Response& response) const;
    void health(Response& response) const;
    void readiness(Response& response) const;
    void metrics(Response& response) const;
    void routes(Response& response) const;
    void settings(Response& response) const;

    struct Page {
        std::string_view path;
        std::string_view summary;
        void (MonitorHandler::*answer)(Response&) const;
    };

    static const Page kPages[];

    const Metrics& metrics_;
    const Readiness& readiness_;
    const MonitorPages pages_;
};

}  // namespace web
