#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "web/forms.hpp"
#include "web/request.hpp"
#include "web/response.hpp"
#include "web/route_params.hpp"

namespace web {

class Session;

// Everything one request in flight owns. Reset completely before it serves another request.
struct Context {
    Request request;
    Response response;
    RouteParams params;
    boost::json::object data;  // what an action renders, under "json"
    std::string rawBody;       // filled only when request bodies are copied
    Form form;
    bool formParsed = false;
    bool enableGzip = false;  // the response-compression switch
    std::string xsrfToken;
    std::shared_ptr<Session> session;

    std::chrono::steady_clock::time_point start;
    std::chrono::system_clock::time_point startWall;
    bool matched = false;           // a static directory or a route row answered
    std::string_view routePattern;  // the matched row's pattern; points into the route table

    void reset() {
        request.reset();
        response.reset();
        params.clear();
        data.clear();
        rawBody.clear();
        form.clear();
        formParsed = false;
        enableGzip = false;
        xsrfToken.clear();
        session.reset();
        matched = false;
        routePattern = {};
    }
};

}  // namespace web
