#pragma once

#include "routing/controller.hpp"

namespace controllers {

// The version resource: reports the interface version.
class VersionController : public web::Controller {
public:
    void GetAll();

    static const web::ControllerType& type();
};

}  // namespace controllers
