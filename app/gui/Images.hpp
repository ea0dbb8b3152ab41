#pragma once
// The window's images, drawn by the program at whatever size and pixel ratio they are shown,
// so they stay sharp at 1x and 2x. Looked up by the names the router core uses.

#include <QIcon>
#include <string>

namespace zirido::gui {

// "NSStatusAvailable", "NSStatusUnavailable", "LockedIcon", "RouterLockedIcon"; an empty icon for
// other names.
QIcon imageNamed(const std::string& name);

QIcon statusAvailableIcon();
QIcon statusUnavailableIcon();
QIcon padlockIcon();
// The padlock of an output locked at the router: the same shape in red, not the operator's.
QIcon routerPadlockIcon();
// The program's own icon: a small crosspoint matrix.
QIcon applicationIcon();

}  // namespace zirido::gui
