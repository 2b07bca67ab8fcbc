// What statics/ links, it sees.
#include "http/request.hpp"
#include "metrics/metrics.hpp"
