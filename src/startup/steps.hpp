#pragma once

#include "startup/service.hpp"
#include "startup/startup_error.hpp"

#include <stdexcept>
#include <system_error>

// The steps of the plan (plan.cpp lists them in order), by the file that holds them.
namespace startup::steps {

// settings_steps.cpp
void settings(Service& service);
void logOutputs(Service& service);
void routes(Service& service);
void configuration(Service& service);
void documentationDirectory(Service& service);

// serving_steps.cpp
void mediaTypesAndErrorPages(Service& service);
void sessions(Service& service);
void xsrf(Service& service);
void modes(Service& service);
void monitoring(Service& service);
void staticDirectories(Service& service);
void dispatch(Service& service);

// tls_step.cpp
void tls(Service& service);

// listeners_step.cpp
void listeners(Service& service);

// Runs `body`, turning the refusal of a library below (a std::runtime_error) into the start-up
// error it is; a refused thread or allocation passes as it is.
template <class Body>
void refusedAsStartupError(Body&& body) {
    try {
        body();
    } catch (const StartupError&) {
        throw;
    } catch (const std::system_error&) {
        throw;
    } catch (const std::runtime_error& refusal) {
        throw StartupError(refusal.what());
    }
}

}  // namespace startup::steps
