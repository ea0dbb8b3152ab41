// The plug-in's two exported entry points.

#include "plugin-kit/KitHost.hpp"
#include "plugins/panacea/CPanaceaSerialMatrixZiridoer.hpp"

ZIRIDO_DEFINE_PLUGIN(zirido::CPanaceaSerialMatrixZiridoer)
