#pragma once
// An upward include through a path relative to this file.
#include "../ui/tray.h"
