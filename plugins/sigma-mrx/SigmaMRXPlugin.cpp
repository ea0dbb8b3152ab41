// The plug-in's three exported entry points: its driver derives from SerialMatrixZiridoer.

#include "plugin-kit/SerialMatrixZiridoer.hpp"
#include "plugins/sigma-mrx/SigmaMRXSerialMatrixZiridoer.hpp"

ZIRIDO_DEFINE_SERIAL_PLUGIN(zirido::SigmaMRXSerialMatrixZiridoer)
