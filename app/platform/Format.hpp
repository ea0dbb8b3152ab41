#pragma once
// The formatter lives with the plug-in kit, below both the application and the plug-ins, so
// that a plug-in builds from the kit alone; the application keeps including it from here.

#include "plugin-kit/Format.hpp"
