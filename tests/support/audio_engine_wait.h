#pragma once

// The engine tests wait with the shared helper.
#include "support/common_wait.h"
