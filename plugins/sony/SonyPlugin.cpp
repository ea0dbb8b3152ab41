// The plug-in's two exported entry points.

#include "plugin-kit/KitHost.hpp"
#include "plugins/sony/CSonySerialMatrixZiridoer.hpp"

ZIRIDO_DEFINE_PLUGIN(zirido::CSonySerialMatrixZiridoer)
