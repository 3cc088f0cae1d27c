#pragma once
// The Tab order of a window as its layout reads: rows from top to bottom,
// left to right within a row; a group's controls take the group's place, in
// the same order within it. A control is in a row when its vertical middle
// lies within the height of the row's topmost control (the first from the
// left among equals). A control added anywhere takes its place by the same
// rule; hidden controls keep out of it until they show and the order is
// made again.

#include <QList>

class QWidget;

// The controls that take the focus by Tab, in the layout's order.
QList<QWidget*> ControlsByLayout(QWidget& window);
// Chains them in that order.
void OrderTabsByLayout(QWidget& window);
