#pragma once
// A lower module that reaches up: the check must refuse it.
#include "base/port.h"
#include "ui/tray.h"
