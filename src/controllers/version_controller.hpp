#pragma once

#include "routing/controller.hpp"

namespace controllers {

// The version resource: reports the interface version.
class VersionController : public routing::Controller {
public:
    void GetAll();

    static const routing::ControllerType& type();
};

}  // namespace controllers
