// Fixture for the include-rule check: a component's own test may use test
// support, so this include must not be reported.
#include "testing/forwarding_context.h"
