#pragma once
// The theme lives in the paint-only library now; this path keeps older includes building.
#include "ui/theme.h"
