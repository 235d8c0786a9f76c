#include "shared/Version.h"

// Only this file is built with the version, so a new version rebuilds one file.
const char* ToolVersion() { return CORVEL_VERSION; }
