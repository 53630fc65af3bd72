// Fixture for the include-rule check: a benchmark that includes a test's file.
#include "tests/host/helper.h"
