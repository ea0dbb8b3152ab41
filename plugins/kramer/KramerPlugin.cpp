// The plug-in's two exported entry points.

#include "plugin-kit/KitHost.hpp"
#include "plugins/kramer/CKramerSerialMatrixZiridoer.hpp"

ZIRIDO_DEFINE_PLUGIN(zirido::CKramerSerialMatrixZiridoer)
