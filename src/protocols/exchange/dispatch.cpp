/*
 * Runs the handler and turns an exception or an abandoned response into one bool, so callers need
 * no try block of their own.
 */
#include "protocols/exchange/dispatch.hpp"

#include "base/throw_trace.hpp"

#include <string>

namespace exchange {

bool dispatch(const ConnectionSettings& settings,
              http::Context& ctx,
              std::string_view protocol,
              logging::CallSite where) {
    ctx.request.listener = settings.listener;
    try {
        settings.handler.serve(ctx);
    } catch (...) {
        const base::Failure failure = base::currentFailure();
        std::string report(protocol);
        report.append(": panic serving ").append(ctx.request.remoteAddr).append(": ");
        report.append(failure.text);
        // Each frame gets its own line, but the whole report goes out as one log message.
        for (const std::string& frame : failure.frames) report.append("\n").append(frame);
        settings.log.httpServerMessage(report, where);
        return false;
    }
    return !ctx.response.abandon;
}

}  // namespace exchange
