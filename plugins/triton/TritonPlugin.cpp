// The plug-in's two exported entry points, for the model row named by the build.

#include "plugin-kit/KitHost.hpp"
#include "plugins/triton/CTritonSerialMatrixZiridoer.hpp"

#ifndef ZIRIDO_TRITON_MODEL
#error "the build names the Triton model row, e.g. ZIRIDO_TRITON_MODEL=\"32x32\""
#endif

namespace {
constexpr std::size_t kBuiltModel = zirido::triton::modelIndex(ZIRIDO_TRITON_MODEL);
static_assert(kBuiltModel < zirido::triton::kModels.size(), "ZIRIDO_TRITON_MODEL names no row of the model table");
}  // namespace

ZIRIDO_DEFINE_PLUGIN(zirido::CTritonSerialMatrixZiridoer, zirido::triton::kModels[kBuiltModel])
