// The plug-in's two exported entry points.

#include "plugin-kit/KitHost.hpp"
#include "plugins/k2000/CK2000SerialMatrixZiridoer.hpp"

ZIRIDO_DEFINE_PLUGIN(zirido::CK2000SerialMatrixZiridoer)
