#pragma once

// The shared fixture; kept under this name for the unit tests' includes.
#include "../support/temp_dir.hpp"
