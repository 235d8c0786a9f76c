#pragma once
// The tool's version, from the build (CMake's project version): the window's title, the
// command line's --version and every --json document show it, and the packages carry it.
const char* ToolVersion();
