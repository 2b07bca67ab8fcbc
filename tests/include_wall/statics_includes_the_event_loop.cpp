// statics/ does not link runtime/: the event loop must stay out of its sight.
#include "runtime/event_loop.hpp"
