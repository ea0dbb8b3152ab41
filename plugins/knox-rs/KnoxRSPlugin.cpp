// The plug-in's two exported entry points.

#include "plugin-kit/KitHost.hpp"
#include "plugins/knox-rs/KnoxRSSerialMatrixZiridoer.hpp"

ZIRIDO_DEFINE_PLUGIN(zirido::KnoxRSSerialMatrixZiridoer)
