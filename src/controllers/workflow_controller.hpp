#pragma once

#include "routing/controller.hpp"

#include <string_view>

namespace controllers {

// The workflow resource. Create answers a placeholder object; fetch, search and delete echo
// their identifier or query to standard output and answer null.
class WorkflowController : public routing::Controller {
public:
    void Post() override;
    void Get() override;
    void Find();
    void Delete() override;

    static const routing::ControllerType& type();

private:
    void echoParam(std::string_view name);
};

}  // namespace controllers
