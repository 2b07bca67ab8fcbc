// metrics/ sits below the protocols that count into it.
#include "protocols/http1/http1_connection.hpp"
