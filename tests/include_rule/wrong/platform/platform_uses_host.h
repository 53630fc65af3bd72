// Fixture for the include-rule check: the platform layer reaching up.
#include "host/frame_loop.h"
