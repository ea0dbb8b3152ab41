// The plug-in's two exported entry points.

#include "plugin-kit/KitHost.hpp"
#include "plugins/knox/KnoxSerialMatrixZiridoer.hpp"

ZIRIDO_DEFINE_PLUGIN(zirido::KnoxSerialMatrixZiridoer)
