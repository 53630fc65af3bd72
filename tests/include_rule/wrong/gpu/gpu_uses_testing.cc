// Fixture for the include-rule check: component code using test support.
#include "testing/forwarding_context.h"
