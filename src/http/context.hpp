#pragma once

#include "http/data_map.hpp"
#include "http/forms.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/route_params.hpp"

#include <boost/json/monotonic_resource.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace guards {
class Session;
}  // namespace guards

namespace http {

// Everything one request in flight owns. Reset completely before it serves another request;
// its buffers are kept for the next one, so a recycled context rarely allocates.
struct Context {
    Context() = default;

    // A copy renders its data map from its own arena.
    Context(const Context& other)
        : request(other.request),
          response(other.response),
          params(other.params),
          data(other.data, &dataResource_),
          rawBody(other.rawBody),
          form(other.form),
          formParsed(other.formParsed),
          enableGzip(other.enableGzip),
          xsrfToken(other.xsrfToken),
          session(other.session),
          start(other.start),
          startWall(other.startWall),
          matched(other.matched),
          routePattern(other.routePattern) {}

    Context& operator=(const Context&) = delete;

    Request request;
    Response response;
    RouteParams params;

private:
    // What actions store in the data map lives here, released as a whole per request.
    alignas(std::max_align_t) unsigned char dataArena_[512];
    boost::json::monotonic_resource dataResource_{dataArena_, sizeof dataArena_};

public:
    DataMap data{&dataResource_};  // what an action renders, under "json"
    std::string rawBody;           // filled only when request bodies are copied
    Form form;
    bool formParsed = false;
    bool enableGzip = false;  // the response-compression switch
    std::string xsrfToken;
    std::shared_ptr<guards::Session> session;

    std::chrono::steady_clock::time_point start;
    std::chrono::system_clock::time_point startWall;
    bool matched = false;           // a static directory or a route row answered
    std::string_view routePattern;  // the matched row's pattern; points into the route table

    // About what this context holds, itself and the buffers it keeps (the parts that grow).
    size_t heldBytes() const {
        return sizeof(Context) + request.body.capacity() + response.body.capacity() +
               rawBody.capacity() + request.headers.heldBytes() + response.headers.heldBytes() +
               (form.query.capacity() + form.body.capacity()) * sizeof(FormValues::value_type);
    }

    void reset() {
        request.reset();
        response.reset();
        params.clear();
        data.clear();
        dataResource_.release();
        rawBody.clear();
        // A large body once does not pin its memory to this context for good.
        constexpr size_t kKeptCapacity = 64 * 1024;
        if (request.body.capacity() > kKeptCapacity) std::string().swap(request.body);
        if (response.body.capacity() > kKeptCapacity) std::string().swap(response.body);
        if (rawBody.capacity() > kKeptCapacity) std::string().swap(rawBody);
        form.clear();
        constexpr size_t kKeptFields = 64;
        if (form.query.capacity() > kKeptFields) FormValues().swap(form.query);
        if (form.body.capacity() > kKeptFields) FormValues().swap(form.body);
        formParsed = false;
        enableGzip = false;
        xsrfToken.clear();
        session.reset();
        matched = false;
        routePattern = {};
    }
};

}  // namespace http
