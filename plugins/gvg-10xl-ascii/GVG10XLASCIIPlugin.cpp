// The plug-in's two exported entry points.

#include "plugin-kit/KitHost.hpp"
#include "plugins/gvg-10xl-ascii/GVG10XLASCIISerialMatrixZiridoer.hpp"

ZIRIDO_DEFINE_PLUGIN(zirido::GVG10XLASCIISerialMatrixZiridoer)
