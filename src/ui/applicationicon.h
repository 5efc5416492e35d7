// Tolvane's application icon, drawn here rather than loaded: a dark blue
// tile with a white "T" and two arcs sending outwards, in the sizes the
// title bar, the task bar and the About box ask for.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace tolvane {

QPixmap ApplicationIconPixmap(int size);
QIcon ApplicationIcon();

}  // namespace tolvane
