// The plug-in's two exported entry points.

#include "plugin-kit/KitHost.hpp"
#include "plugins/evertz/CEvertzSerialMatrixZiridoer.hpp"

ZIRIDO_DEFINE_PLUGIN(zirido::CEvertzSerialMatrixZiridoer)
